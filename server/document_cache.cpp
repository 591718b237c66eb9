#include "server/document_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/regular_file.h"
#include "server/map_document.h"

namespace orvel::server {
namespace {

// The file as the cache keeps it: a small one read whole (its descriptor is
// then closed), a larger one open. A small file that reads shorter than its
// status says (cut meanwhile) keeps its descriptor, and the reply fails as
// it would without the cache.
std::shared_ptr<CachedFile> KeptFile(platform::UniqueFd fd, const struct stat& info) {
  auto file = std::make_shared<CachedFile>();
  file->info = info;
  const auto size = static_cast<uint64_t>(info.st_size);
  if (size <= DocumentCache::kHeldFileSize) {
    file->bytes.resize(static_cast<size_t>(size));
    if (platform::ReadAt(fd.Get(), file->bytes.data(), file->bytes.size(), 0) == file->bytes.size()) {
      file->held_in_memory = true;
      return file;
    }
    file->bytes.clear();
  }
  file->fd = std::move(fd);
  return file;
}

// True when the file `document` names may change without a report in the
// folder that holds the name: the name is a symbolic link (its target's
// folder is not watched), or the file has other names (it can be written
// through them).
bool ChangesUnreported(const std::string& document, const struct stat& info) {
  if (info.st_nlink != 1) return true;
  struct stat own {};
  return ::lstat(document.c_str(), &own) != 0 || S_ISLNK(own.st_mode);
}

}  // namespace

DocumentCache::DocumentCache(platform::EventLoop& loop, Options options) : loop_(loop) { Reset(options); }

void DocumentCache::Reset(Options options) {
  options_ = options;
  watch_.reset();
  entries_ = OpenFileCache(options.limits);
  withheld_read_ = false;
}

platform::FolderWatch& DocumentCache::Watch() {
  if (!watch_) {
    watch_ = std::make_unique<platform::FolderWatch>(loop_, options_.use_inotify, options_.max_watched_folders);
    watch_->OnChange = [this](const platform::FolderChange& change) { OnChange(change); };
  }
  return *watch_;
}

DocumentCache::Found DocumentCache::Open(std::string_view doc_root, std::string& document,
                                         std::string_view default_doc) {
  const uint64_t turn = loop_.Turn();
  if (const CachedDocument* hit = entries_.Find(document, default_doc, turn)) {
    // The document is the key itself or its folder's default document.
    if (hit->document != document) document.assign(hit->document);
    return Found{true, hit->file};
  }
  // A name holding NUL names nothing and cannot be watched; a default
  // document in a subfolder would depend on a folder the drop rule does not
  // consider.
  const bool keep = !platform::HoldsNul(document) && default_doc.find('/') == std::string_view::npos &&
                    platform::PathIsAtOrUnder(document, doc_root);
  std::string key;
  bool watched = false;
  if (keep) {
    key = document;
    // Watched before the names are tried, so a change after this is reported.
    watched = WatchFoldersOf(doc_root, key);
  }
  OpenedDocument opened;
  ApplyDefaultDocumentAndOpen(document, default_doc, opened);
  if (!opened.settled) return Found{};
  Found found{true, nullptr};
  if (opened.file) {
    const bool unreported = keep && watched && ChangesUnreported(document, opened.info);
    found.file = KeptFile(std::move(opened.file), opened.info);
    if (unreported) watched = false;
  }
  if (keep)
    entries_.Insert(key, CachedDocument{document, std::string(default_doc), found.file, watched, turn});
  return found;
}

bool DocumentCache::WatchFoldersOf(std::string_view doc_root, std::string_view key) {
  // The folders from the root down to the key's own name (without a trailing
  // "/"), as far as they exist: a missing one is reported when it is created
  // in the last one that exists, and the key itself may be a folder whose
  // default document counts.
  using Outcome = platform::FolderWatch::Outcome;
  std::string_view name = key;
  if (name.size() > doc_root.size() && name.ends_with('/')) name.remove_suffix(1);
  folder_.assign(doc_root);
  platform::FolderWatch& watch = Watch();
  Outcome outcome = watch.Watch(folder_);
  size_t at = doc_root.size();
  while (outcome == Outcome::kWatched && at < name.size()) {
    size_t next = name.find('/', at + 1);
    if (next == std::string_view::npos) next = name.size();
    folder_.assign(name.substr(0, next));
    outcome = watch.Watch(folder_);
    at = next;
  }
  return outcome != Outcome::kUnwatchable;
}

bool DocumentCache::IsWithheld(const struct stat& info, const std::vector<std::string>& withheld) {
  if (withheld.empty()) return false;
  if (!withheld_read_ || (!withheld_watched_ && withheld_turn_ != loop_.Turn()) || withheld != withheld_paths_)
    ReadWithheldIdentities(withheld);
  for (const auto& [device, inode] : withheld_ids_)
    if (device == info.st_dev && inode == info.st_ino) return true;
  return false;
}

void DocumentCache::ReadWithheldIdentities(const std::vector<std::string>& withheld) {
  withheld_paths_ = withheld;
  withheld_ids_.clear();
  withheld_watched_ = true;
  for (const std::string& path : withheld) {
    // The folder is watched before the file is looked up, so a change after
    // the look-up is reported. A replaced file is a new inode.
    const size_t slash = path.rfind('/');
    folder_.assign(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
    if (Watch().Watch(folder_) != platform::FolderWatch::Outcome::kWatched) withheld_watched_ = false;
    // A symbolic link's target may be replaced in a folder that is not
    // watched (the settings write replaces the file a link names): its
    // identity is then looked up every turn.
    struct stat own {};
    if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) withheld_watched_ = false;
    struct stat found {};
    if (::stat(path.c_str(), &found) == 0) withheld_ids_.emplace_back(found.st_dev, found.st_ino);
  }
  withheld_read_ = true;
  withheld_turn_ = loop_.Turn();
}

bool DocumentCache::ConcernsWithheld(std::string_view changed) const {
  for (const std::string& path : withheld_paths_)
    if (platform::PathIsAtOrUnder(path, changed)) return true;
  return false;
}

void DocumentCache::OnChange(const platform::FolderChange& change) {
  std::string changed(change.folder);
  if (!change.name.empty()) changed.append("/").append(change.name);
  // A change to a withheld file's name (or a folder on its way) may give an
  // entry's file that identity: everything is looked up anew.
  if (change.kind == platform::FolderChange::kOverflow || ConcernsWithheld(changed)) {
    entries_.Clear();
    withheld_read_ = false;
  } else if (change.kind == platform::FolderChange::kFolderGone) {
    entries_.DropUnder(change.folder);
  } else {
    entries_.DropChanged(change.folder, change.name);
  }
  // A folder renamed away or replaced: its path (and those under it) may
  // name another folder from now on, to be watched anew.
  if (change.kind != platform::FolderChange::kOverflow) watch_->Forget(changed);
}

}  // namespace orvel::server
