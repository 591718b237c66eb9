#include "platform/folder_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/regular_file.h"

namespace orvel::platform {
namespace {

// Every change to an entry of a folder that could change what a name in it
// opens, and the folder's own end.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Every change to a file's content or status (its link count among them),
// whichever name it was made through, and its own end.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kWatchEnds = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;
// The changes that more writes of the same change may follow: a creation
// (opened for writing, or a link about to be filled) and a write before the
// file is closed.
constexpr uint32_t kIncompleteChanges = IN_CREATE | IN_MODIFY;
// The changes that end one: whatever of them came, the entry is whole.
constexpr uint32_t kCompletingChanges = IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ATTRIB;

// Room for many events per read; each takes a header and its name.
constexpr size_t kReadBufferSize = 16 * 1024;

// The user's limit of inotify watches, or 0 when it cannot be read.
size_t UserWatchLimit() {
  const UniqueFd fd(::open("/proc/sys/fs/inotify/max_user_watches", O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  char text[32];
  const size_t got = ReadAt(fd.Get(), text, sizeof text, 0);
  size_t limit = 0;
  std::from_chars(text, text + got, limit);
  return limit;
}

// The folder part and the name part of a path ("/a/b" -> "/a", "b").
std::pair<std::string_view, std::string_view> SplitName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

FolderWatch::FolderWatch(EventLoop& loop, bool use_inotify, size_t max_watches)
    : LoopHandle(loop), limit_(max_watches) {
  if (const size_t user_limit = UserWatchLimit(); user_limit > 0)
    limit_ = std::min(limit_, std::max<size_t>(user_limit / kShareOfUserLimit, 1));
  if (use_inotify) inotify_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_) return;
  WatchFd(inotify_.Get(), kReadable);
  SetFirstInTurn(true);
}

FolderWatch::~FolderWatch() {
  SetFirstInTurn(false);
  UnwatchFd();
}

FolderWatch::Outcome FolderWatch::Watch(const std::string& folder) { return Add(folder, kFolderEvents, false); }

FolderWatch::Outcome FolderWatch::WatchFile(const std::string& path) { return Add(path, kFileEvents, true); }

FolderWatch::Outcome FolderWatch::Add(const std::string& path, uint32_t mask, bool file) {
  if (auto found = paths_.find(path); found != paths_.end()) {
    if (found->second.file != file) return Outcome::kMissing;
    ++found->second.uses;
    return Outcome::kWatched;
  }
  if (!inotify_ || watches_.size() >= limit_) return Outcome::kUnwatchable;
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return errno == ENOENT || errno == ENOTDIR ? Outcome::kMissing : Outcome::kUnwatchable;
  // Only a regular file is watched as a file.
  struct stat info {};
  if (file && (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))) return Outcome::kMissing;
  // Masks are added to, never replaced, so a second path of the same folder
  // or file cannot narrow what the first one relies on.
  const int watch = ::inotify_add_watch(inotify_.Get(), path.c_str(), mask | IN_MASK_ADD);
  if (watch < 0) return errno == ENOENT || errno == ENOTDIR ? Outcome::kMissing : Outcome::kUnwatchable;
  watches_[watch].push_back(path);
  // Whether the path was a link is told before its watch serves, so a link
  // made in its place afterwards is reported as a change of the name.
  paths_.emplace(path, Watched{watch, 1, file, S_ISLNK(own.st_mode)});
  return Outcome::kWatched;
}

void FolderWatch::Release(std::string_view path) {
  auto found = paths_.find(path);
  if (found == paths_.end()) return;
  if (--found->second.uses == 0) Remove(found);
}

bool FolderWatch::NamedByLink(std::string_view path) const {
  auto found = paths_.find(path);
  return found != paths_.end() && found->second.link;
}

void FolderWatch::Remove(std::map<std::string, Watched, std::less<>>::iterator path) {
  const int watch = path->second.watch;
  auto shared = watches_.find(watch);
  if (shared != watches_.end()) {
    std::erase(shared->second, path->first);
    if (shared->second.empty()) {
      watches_.erase(shared);
      ::inotify_rm_watch(inotify_.Get(), watch);
    }
  }
  paths_.erase(path);
}

void FolderWatch::Forget(std::string_view folder) {
  for (auto it = paths_.lower_bound(folder); it != paths_.end() && it->first.starts_with(folder);) {
    if (PathIsAtOrUnder(it->first, folder))
      Remove(it++);
    else
      ++it;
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
  if (found == watches_.end()) return;  // released or forgotten meanwhile
  // The handler may release or forget watches, so it sees a copy.
  const std::vector<std::string> paths = found->second;
  const bool file = paths_.find(paths.front())->second.file;
  const bool gone = (mask & kWatchEnds) != 0;
  if (gone) DropWatch(watch);
  if (!OnChange) return;
  // One event may carry several changes; a completing one counts.
  const bool complete = (mask & kCompletingChanges) != 0 || (mask & kIncompleteChanges) == 0;
  for (const std::string& path : paths) {
    if (file) {
      const auto [folder, own_name] = SplitName(path);
      OnChange(FolderChange{FolderChange::kEntry, folder, own_name, complete});
    } else {
      OnChange(FolderChange{gone ? FolderChange::kFolderGone : FolderChange::kEntry, path, name, complete});
    }
  }
}

}  // namespace orvel::platform
