#pragma once
// Watches folders and files for changes with inotify(7), on the event loop.
// Each is watched by the path it was asked for; a change is reported as a
// folder path and the name of the entry that changed, or as a watched folder
// itself going away, or as "anything may have changed" when the system
// dropped events. The watch goes first in every loop turn
// (LoopHandle::SetFirstInTurn), so its reports arrive before any request of
// the same turn is handled.
//
// Watches are counted uses: each Watch or WatchFile takes one use of its
// path, Release gives it back, and a path's watch ends with its last use, so
// the system's watches are held only as long as somebody relies on them.
// Their number is bounded (Limit): every program of a user shares that
// user's inotify watches, so this one takes at most a share of them.
//
// Where inotify cannot serve (inotify_init fails, or the bound or the
// system's limit is reached) Watch says so, and the caller must not rely on
// reports for that path.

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
    // written, or had its attributes (its link count among them) changed.
    // A watched file's own changes, made through any of its names, are
    // reported this way too, as its name in its folder.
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
  // For kEntry: false when more of the same change may follow (the entry was
  // created, or written while it is still open for writing); true when it is
  // whole as far as the system can tell (closed after writing, renamed to or
  // from the name, deleted, its status changed). A file copied in several
  // writes thus reports incomplete changes until its last close.
  bool complete = true;
};

class FolderWatch : public LoopHandle {
 public:
  // At most this many watches are held at once...
  static constexpr size_t kMaxWatches = 4096;
  // ...and at most this share of the user's limit
  // (/proc/sys/fs/inotify/max_user_watches), one eighth, so other programs
  // of the same user still find watches.
  static constexpr size_t kShareOfUserLimit = 8;

  // Without inotify (`use_inotify` false, or inotify_init failing) nothing is
  // ever watched; no more than `max_watches` (and the share of the user's
  // limit) are held at once.
  explicit FolderWatch(EventLoop& loop, bool use_inotify = true, size_t max_watches = kMaxWatches);
  ~FolderWatch() override;

  bool Available() const { return inotify_.Valid(); }
  // The bound in force, and the number of the system's watches held.
  size_t Limit() const { return limit_; }
  size_t WatchCount() const { return watches_.size(); }

  // Watches the entries of `folder` (a path without a trailing "/"; symbolic
  // links on it are followed) and takes one use of it. Outcomes: kWatched;
  // kMissing when it is no folder or does not exist (ENOENT, ENOTDIR), no
  // use taken; kUnwatchable otherwise (no inotify, the bound, the system's
  // limit, no permission), no use taken.
  enum class Outcome : uint8_t { kWatched, kMissing, kUnwatchable };
  Outcome Watch(const std::string& folder);
  // Watches the file `path` itself, following symbolic links: what is
  // written to it, its status and its link count, through any of its names.
  // Changes are reported as the entry of its name in its folder. Takes one
  // use; outcomes as for Watch (kMissing when it is no regular file).
  Outcome WatchFile(const std::string& path);
  // Gives back one use of `path`; its watch ends with the last use. A path
  // that is not watched (forgotten or gone meanwhile) is ignored.
  void Release(std::string_view path);
  bool Watching(std::string_view path) const { return paths_.find(path) != paths_.end(); }
  // True when `path` was a symbolic link when its watch began (the folder
  // it names then depends on the link's target, which is not watched).
  bool NamedByLink(std::string_view path) const;
  // Stops watching `folder` and every watched path under it, whatever their
  // uses (their paths may name other folders and files from now on).
  void Forget(std::string_view folder);

  // Reads and reports the changes the system has queued, without blocking.
  void ReadChanges();

  // Called for each change, in the order the system reported them.
  std::function<void(const FolderChange& change)> OnChange;

 private:
  struct Watched {
    int watch;
    size_t uses;
    bool file;
    bool link;
  };

  Outcome Add(const std::string& path, uint32_t mask, bool file);
  void Remove(std::map<std::string, Watched, std::less<>>::iterator path);
  void OnIo(uint32_t ready) override;
  void Report(int watch, uint32_t mask, std::string_view name);
  void DropWatch(int watch);

  UniqueFd inotify_;
  size_t limit_;
  // Watched paths; several paths reaching one folder or file (through links)
  // share the system's watch.
  std::map<std::string, Watched, std::less<>> paths_;
  std::map<int, std::vector<std::string>> watches_;
};

}  // namespace orvel::platform
