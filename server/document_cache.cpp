#include "server/document_cache.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/atomic_file_write.h"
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

// True when the file `document` names may change without a report from the
// folder that holds the name or from the file's own watch: the name is a
// symbolic link (its target's folder is not watched), or the file has other
// names (a link made elsewhere is not seen in the folders watched).
bool ChangesUnreported(const std::string& document, const struct stat& info) {
  if (info.st_nlink != 1) return true;
  struct stat own {};
  return ::lstat(document.c_str(), &own) != 0 || S_ISLNK(own.st_mode);
}

// The paths of the folders an entry of `key` depends on, from the root (the
// first `root_size` bytes) down to the key's own name, in that order, for
// each of which `visit` is called until it returns false.
template <class Visit>
void ForEachFolderOf(std::string_view key, size_t root_size, std::string& folder, Visit visit) {
  std::string_view name = key;
  if (name.size() > root_size && name.ends_with('/')) name.remove_suffix(1);
  folder.assign(key.substr(0, root_size));
  if (!visit(folder)) return;
  for (size_t at = root_size; at < name.size();) {
    size_t next = name.find('/', at + 1);
    if (next == std::string_view::npos) next = name.size();
    folder.assign(name.substr(0, next));
    if (!visit(folder)) return;
    at = next;
  }
}

// The descriptor limit's share for the cache, or `wanted` when it is lower.
size_t DescriptorBound(size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  return std::min(wanted, static_cast<size_t>(limit.rlim_cur) / DocumentCache::kShareOfDescriptorLimit);
}

}  // namespace

DocumentCache::DocumentCache(platform::EventLoop& loop, Options options) : loop_(loop) { Reset(options); }

DocumentCache::~DocumentCache() {
  // The entries go without giving anything back: the watch goes with them.
  entries_.OnErase = nullptr;
}

void DocumentCache::Reset(Options options) {
  options_ = options;
  options_.limits.max_descriptors = DescriptorBound(options_.limits.max_descriptors);
  ForgetEverything();
  entries_ = OpenFileCache(options_.limits);
  entries_.OnErase = [this](std::string_view key, const CachedDocument& document) {
    ReleaseHold(key, document.document, document.hold);
  };
  root_path_.clear();
  root_found_ = false;
}

void DocumentCache::ForgetEverything() {
  // The watch goes first: its end takes every watch with it, so the entries
  // have nothing to give back.
  watch_.reset();
  entries_.Clear();
  withheld_folders_.clear();
  withheld_read_ = false;
}

platform::FolderWatch& DocumentCache::Watch() {
  if (!watch_) {
    watch_ = std::make_unique<platform::FolderWatch>(loop_, options_.use_inotify, options_.max_watches);
    watch_->OnChange = [this](const platform::FolderChange& change) { OnChange(change); };
  }
  return *watch_;
}

void DocumentCache::CheckRoot(std::string_view doc_root) {
  const uint64_t turn = loop_.Turn();
  if (turn == root_checked_turn_ && doc_root == root_path_) return;
  root_checked_turn_ = turn;
  if (doc_root != root_path_) {
    ForgetEverything();
    root_path_.assign(doc_root);
    root_found_ = false;
  }
  // The watches below the root hear nothing of the folders above it, nor of
  // a link on the way to it: the root's identity tells whether its path
  // still names the same folder.
  struct stat info {};
  const bool found = ::stat(root_path_.empty() ? "/" : root_path_.c_str(), &info) == 0;
  const std::pair<dev_t, ino_t> identity{info.st_dev, info.st_ino};
  if (found && root_found_ && identity == root_identity_) return;
  if (root_found_ || !found) ForgetEverything();
  root_found_ = found;
  root_identity_ = identity;
}

DocumentCache::Found DocumentCache::Open(std::string_view doc_root, std::string& document,
                                         std::string_view default_doc) {
  CheckRoot(doc_root);
  const uint64_t turn = loop_.Turn();
  if (const CachedDocument* hit = entries_.Find(document, default_doc, turn)) {
    // The document is the key itself or its folder's default document.
    if (hit->document != document) document.assign(hit->document);
    return Found{true, hit->file};
  }
  // A name holding NUL names nothing and cannot be watched; a default
  // document in a subfolder would depend on a folder the drop rule does not
  // consider.
  const bool keep = root_found_ && !platform::HoldsNul(document) && default_doc.find('/') == std::string_view::npos &&
                    platform::PathIsAtOrUnder(document, doc_root);
  std::string key;
  Chain chain;
  if (keep) {
    key = document;
    // Watched before the names are tried, so a change after this is reported.
    chain = WatchFoldersOf(doc_root, key);
  }
  bool watched = keep && chain.complete && !chain.through_link;
  OpenedDocument opened;
  ApplyDefaultDocumentAndOpen(document, default_doc, opened);
  Found found{opened.settled, nullptr};
  bool file_watched = false;
  if (opened.settled && opened.file) {
    if (watched && ChangesUnreported(document, opened.info)) watched = false;
    if (watched) {
      // The file's own watch begins before its status and bytes are taken,
      // so whatever is written to it afterwards is reported.
      file_watched = Watch().WatchFile(document) == platform::FolderWatch::Outcome::kWatched;
      watched = file_watched && ::fstat(opened.file.Get(), &opened.info) == 0;
    }
    found.file = KeptFile(std::move(opened.file), opened.info);
  }
  CachedDocument::WatchHold hold{static_cast<uint32_t>(doc_root.size()), chain.watched_folders, file_watched};
  if (!watched || !opened.settled) {
    // Nothing to hold the watches for: the entry serves in this turn only,
    // or is not kept at all.
    ReleaseHold(key, document, hold);
    hold = {};
  }
  if (keep && opened.settled &&
      !entries_.Insert(key, CachedDocument{document, std::string(default_doc), found.file, watched, turn, hold}))
    ReleaseHold(key, document, hold);
  return found;
}

DocumentCache::Chain DocumentCache::WatchFoldersOf(std::string_view doc_root, std::string_view key) {
  // The folders from the root down to the key's own name (without a trailing
  // "/"), as far as they exist: a missing one is reported when it is created
  // in the last one that exists, and the key itself may be a folder whose
  // default document counts.
  using Outcome = platform::FolderWatch::Outcome;
  platform::FolderWatch& watch = Watch();
  Chain chain;
  ForEachFolderOf(key, doc_root.size(), folder_, [&](const std::string& folder) {
    switch (watch.Watch(folder)) {
      case Outcome::kWatched:
        ++chain.watched_folders;
        if (chain.watched_folders > 1 && watch.NamedByLink(folder)) chain.through_link = true;
        return true;
      case Outcome::kMissing:
        return false;
      case Outcome::kUnwatchable:
        chain.complete = false;
        return false;
    }
    return false;
  });
  return chain;
}

void DocumentCache::ReleaseFoldersOf(size_t root_size, std::string_view key, uint32_t count) {
  if (!watch_ || count == 0) return;
  ForEachFolderOf(key, root_size, folder_, [&](const std::string& folder) {
    watch_->Release(folder);
    return --count > 0;
  });
}

void DocumentCache::ReleaseHold(std::string_view key, std::string_view document, const CachedDocument::WatchHold& hold) {
  if (!watch_) return;
  ReleaseFoldersOf(hold.root_size, key, hold.folders);
  if (hold.file) watch_->Release(document);
}

size_t DocumentCache::GiveBackDescriptors() { return entries_.DropDescriptors(); }

bool DocumentCache::IsWithheld(std::string_view document, const struct stat& info,
                               const std::vector<std::string>& withheld) {
  if (withheld.empty()) return false;
  CheckRoot(root_path_);
  if (!withheld_read_ || (!withheld_watched_ && withheld_turn_ != loop_.Turn()) || withheld != withheld_paths_)
    ReadWithheldIdentities(withheld);
  for (const auto& [device, inode] : withheld_ids_)
    if (device == info.st_dev && inode == info.st_ino) return true;
  const std::string_view name = document.substr(document.rfind('/') + 1);
  for (const std::string& withheld_name : withheld_names_)
    if (platform::IsTemporaryNameOf(name, withheld_name)) return true;
  return false;
}

void DocumentCache::ReadWithheldIdentities(const std::vector<std::string>& withheld) {
  if (watch_)
    for (const std::string& folder : withheld_folders_) watch_->Release(folder);
  withheld_folders_.clear();
  withheld_paths_ = withheld;
  withheld_ids_.clear();
  withheld_names_.clear();
  withheld_watched_ = true;
  for (const std::string& path : withheld) {
    // The folder is watched before the file is looked up, so a change after
    // the look-up is reported. A replaced file is a new inode.
    const size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (Watch().Watch(folder) == platform::FolderWatch::Outcome::kWatched) {
      withheld_folders_.push_back(std::move(folder));
    } else {
      withheld_watched_ = false;
    }
    // A symbolic link's target may be replaced in a folder that is not
    // watched (the settings write replaces the file a link names): its
    // identity is then looked up every turn.
    struct stat own {};
    if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) withheld_watched_ = false;
    struct stat found {};
    if (::stat(path.c_str(), &found) == 0) withheld_ids_.emplace_back(found.st_dev, found.st_ino);
    // A rewrite names its temporary file after the file it replaces: the
    // link's target when the name is a link.
    withheld_names_.push_back(path.substr(path.rfind('/') + 1));
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      const std::string_view target(real);
      withheld_names_.emplace_back(target.substr(target.rfind('/') + 1));
      std::free(real);
    }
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
