#pragma once
// Watches folders for changes to their entries with inotify(7), on the event
// loop. Each folder is watched by the path it was asked for; a change is
// reported as the watched path and the name of the entry that changed, or as
// the watched folder itself going away, or as "anything may have changed"
// when the system dropped events. The watch goes first in every loop turn
// (LoopHandle::SetFirstInTurn), so its reports arrive before any request of
// the same turn is handled.
//
// Where inotify cannot serve (inotify_init fails, or the system's watch limit
// is reached) Watch says so, and the caller must not rely on reports for
// that folder.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_loop.h"
#include "platform/unique_fd.h"

namespace orvel::platform {

// What one report says.
struct FolderChange {
  enum Kind : uint8_t {
    // The entry `name` of `folder` was created, deleted, renamed from or to,
    // written, or had its attributes changed.
    kEntry,
    // `folder` itself was deleted or renamed, or its file system unmounted;
    // it is no longer watched.
    kFolderGone,
    // Events were lost (the queue overflowed): anything may have changed.
    kOverflow,
  };
  Kind kind;
  std::string_view folder;
  std::string_view name;
};

class FolderWatch : public LoopHandle {
 public:
  // At most this many folders are watched at once; Watch refuses more.
  static constexpr size_t kMaxWatchedFolders = 8192;

  // Without inotify (`use_inotify` false, or inotify_init failing) nothing is
  // ever watched; no more than `max_folders` are watched at once.
  explicit FolderWatch(EventLoop& loop, bool use_inotify = true, size_t max_folders = kMaxWatchedFolders);
  ~FolderWatch() override;

  bool Available() const { return inotify_.Valid(); }

  // Watches `folder` (a path without a trailing "/"; symbolic links on it are
  // followed). Outcomes: kWatched (now or already); kMissing when it is no
  // folder or does not exist (ENOENT, ENOTDIR); kUnwatchable otherwise (no
  // inotify, the watch limit, no permission).
  enum class Outcome : uint8_t { kWatched, kMissing, kUnwatchable };
  Outcome Watch(const std::string& folder);
  bool Watching(std::string_view folder) const { return paths_.find(folder) != paths_.end(); }
  // Stops watching `folder` and every watched folder under it (their paths
  // may name other folders from now on).
  void Forget(std::string_view folder);

  // Reads and reports the changes the system has queued, without blocking.
  void ReadChanges();

  // Called for each change, in the order the system reported them.
  std::function<void(const FolderChange& change)> OnChange;

 private:
  void OnIo(uint32_t ready) override;
  void Report(int watch, uint32_t mask, std::string_view name);
  void DropWatch(int watch);

  UniqueFd inotify_;
  size_t max_folders_;
  // Watched paths and their inotify watch; several paths reaching one folder
  // through links share a watch.
  std::map<std::string, int, std::less<>> paths_;
  std::map<int, std::vector<std::string>> watches_;
};

}  // namespace orvel::platform
