#include "platform/folder_watch.h"

#include <sys/inotify.h>

#include <cerrno>
#include <cstring>

#include "platform/regular_file.h"

namespace orvel::platform {
namespace {

// Every change to an entry of a folder that could change what a name in it
// opens, and the folder's own end.
constexpr uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kFolderEnds = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

// Room for many events per read; each takes a header and its name.
constexpr size_t kReadBufferSize = 16 * 1024;

}  // namespace

FolderWatch::FolderWatch(EventLoop& loop, bool use_inotify, size_t max_folders)
    : LoopHandle(loop), max_folders_(max_folders) {
  if (use_inotify) inotify_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_) return;
  WatchFd(inotify_.Get(), kReadable);
  SetFirstInTurn(true);
}

FolderWatch::~FolderWatch() {
  SetFirstInTurn(false);
  UnwatchFd();
}

FolderWatch::Outcome FolderWatch::Watch(const std::string& folder) {
  if (paths_.find(folder) != paths_.end()) return Outcome::kWatched;
  if (!inotify_ || paths_.size() >= max_folders_) return Outcome::kUnwatchable;
  const int watch = ::inotify_add_watch(inotify_.Get(), folder.c_str(), kWatchedEvents);
  if (watch < 0) return errno == ENOENT || errno == ENOTDIR ? Outcome::kMissing : Outcome::kUnwatchable;
  paths_.emplace(folder, watch);
  watches_[watch].push_back(folder);
  return Outcome::kWatched;
}

void FolderWatch::Forget(std::string_view folder) {
  for (auto it = paths_.lower_bound(folder); it != paths_.end() && it->first.starts_with(folder);) {
    if (!PathIsAtOrUnder(it->first, folder)) {
      ++it;
      continue;
    }
    const int watch = it->second;
    auto shared = watches_.find(watch);
    if (shared != watches_.end()) {
      std::erase(shared->second, it->first);
      if (shared->second.empty()) {
        watches_.erase(shared);
        ::inotify_rm_watch(inotify_.Get(), watch);
      }
    }
    it = paths_.erase(it);
  }
}

void FolderWatch::DropWatch(int watch) {
  auto found = watches_.find(watch);
  if (found == watches_.end()) return;
  for (const std::string& path : found->second) paths_.erase(path);
  watches_.erase(found);
  // A folder renamed away stays watched by the system; one deleted is
  // unwatched already, and the call then fails harmlessly.
  ::inotify_rm_watch(inotify_.Get(), watch);
}

void FolderWatch::OnIo(uint32_t) { ReadChanges(); }

void FolderWatch::ReadChanges() {
  if (!inotify_) return;
  alignas(inotify_event) char buffer[kReadBufferSize];
  for (;;) {
    const ssize_t got = ::read(inotify_.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // EAGAIN: all read
    for (ssize_t at = 0; at < got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      Report(event.wd, event.mask, event.len > 0 ? std::string_view(name, ::strnlen(name, event.len)) : "");
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
}

void FolderWatch::Report(int watch, uint32_t mask, std::string_view name) {
  if (mask & IN_Q_OVERFLOW) {
    if (OnChange) OnChange(FolderChange{FolderChange::kOverflow, {}, {}});
    return;
  }
  auto found = watches_.find(watch);
  if (found == watches_.end()) return;  // forgotten meanwhile
  // The handler may forget watches, so it sees a copy of the paths.
  const std::vector<std::string> paths = found->second;
  const bool gone = (mask & kFolderEnds) != 0;
  if (gone) DropWatch(watch);
  if (!OnChange) return;
  for (const std::string& path : paths)
    OnChange(FolderChange{gone ? FolderChange::kFolderGone : FolderChange::kEntry, path, name});
}

}  // namespace orvel::platform
