#pragma once
// The server's open-file cache: what the default-document rule finds for a
// mapped document path, and the file it opens, kept between requests, so a
// file served again costs no file system call at all (a small file's bytes
// are kept; a larger file's descriptor is). It also keeps the identities of
// the withheld files, so checking a reply against them asks nothing of the
// system either.
//
// Nothing is served stale, by these rules:
// - The document root's own identity (device and inode, following links) is
//   looked up once in every loop turn that serves a file, before the first
//   request of the turn is answered. When the root path names another folder
//   (a link on the way to it switched, a folder above it renamed), every
//   entry, every watch and the withheld identities are forgotten.
// - Below the root, every folder from the root down to a kept name's folder
//   is watched (platform::FolderWatch), and so is each kept file itself, so
//   a file renamed over, written in place or through another of its names,
//   deleted or created, given another link, and a folder replaced, are
//   reported; the reports, handled before any request of the same loop
//   turn, drop every entry they may concern.
// - Names whose file may change without a report are kept only for the loop
//   turn in which they were found: where a folder or file cannot be watched
//   (no inotify, the watch bound), a name reached through a symbolic link
//   (the last name or a folder on the way: its target's folders are not
//   watched), and a file with several hard links.
// Watches are given back when the entries that rely on them go.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/event_loop.h"
#include "platform/folder_watch.h"
#include "server/open_file_cache.h"

namespace orvel::server {

class DocumentCache {
 public:
  // A file up to this size is kept as its bytes; it is the size up to which
  // a reply copies a file into the send queue rather than send it with
  // sendfile (HttpConnection::kCopiedFilePiece).
  static constexpr uint64_t kHeldFileSize = 16384;
  // The cache holds at most this share of the process's descriptor limit,
  // so connections keep the rest.
  static constexpr size_t kShareOfDescriptorLimit = 8;

  struct Options {
    bool use_inotify = true;
    size_t max_watches = platform::FolderWatch::kMaxWatches;
    OpenFileCache::Limits limits = OpenFileCache::kDefaultLimits;
  };

  // The folder watch (and its inotify instance) begins with the first use.
  explicit DocumentCache(platform::EventLoop& loop) : DocumentCache(loop, Options{}) {}
  DocumentCache(platform::EventLoop& loop, Options options);
  ~DocumentCache();

  // What Open found: whether the rule settled what `document` is, and the
  // regular file it names (none when it names no file).
  struct Found {
    bool settled = false;
    std::shared_ptr<const CachedFile> file;
  };
  // Applies the default-document rule to `document`, a mapped path at or
  // under `doc_root` (see ApplyDefaultDocumentAndOpen), from the cache when
  // it holds a valid entry, else from the file system, keeping what it found.
  // Unsettled outcomes (a name that exists but cannot be opened) are not
  // kept.
  Found Open(std::string_view doc_root, std::string& document, std::string_view default_doc);

  // True when the file of `info` is one of `withheld` (paths, following
  // links), by device and inode, or `document` bears the name of an
  // unfinished rewrite of one of them or of a link's target
  // (platform::IsTemporaryNameOf), which holds the same contents. The identities are looked up again only after a change
  // reported for one of those names, when the list differs from the last
  // one, when the document root names another folder, or every turn where
  // their folders cannot be watched or one of them is a symbolic link.
  bool IsWithheld(std::string_view document, const struct stat& info, const std::vector<std::string>& withheld);

  // Closes every descriptor the cache holds (their entries go; replies
  // under way keep theirs), for an open that failed for lack of them.
  // Returns how many entries went.
  size_t GiveBackDescriptors();

  // Forgets everything and watches anew, with or without inotify (for tests
  // of the unwatched path).
  void Reset(Options options);

  const OpenFileCache& Entries() const { return entries_; }
  // The folder watch's count of the system's watches held (0 before the
  // first use).
  size_t WatchCount() const { return watch_ ? watch_->WatchCount() : 0; }

 private:
  // Which of the folders an entry depends on it holds watches of.
  struct Chain {
    uint32_t watched_folders = 0;
    // False when one that exists could not be watched.
    bool complete = true;
    // True when one below the root was a symbolic link.
    bool through_link = false;
  };

  platform::FolderWatch& Watch();
  // Forgets every entry, watch and withheld identity when `doc_root` names
  // another folder than it did in the last turn that asked.
  void CheckRoot(std::string_view doc_root);
  void ForgetEverything();
  void OnChange(const platform::FolderChange& change);
  // Watches the folders `key` depends on, from `doc_root` down, taking a use
  // of each, as far as they exist.
  Chain WatchFoldersOf(std::string_view doc_root, std::string_view key);
  // Gives back the first `count` folders of that chain.
  void ReleaseFoldersOf(size_t root_size, std::string_view key, uint32_t count);
  void ReleaseHold(std::string_view key, std::string_view document, const CachedDocument::WatchHold& hold);
  void ReadWithheldIdentities(const std::vector<std::string>& withheld);
  bool ConcernsWithheld(std::string_view changed) const;

  platform::EventLoop& loop_;
  Options options_;
  std::unique_ptr<platform::FolderWatch> watch_;
  OpenFileCache entries_;

  // The document root as last looked up, its identity, and the turn.
  std::string root_path_;
  std::pair<dev_t, ino_t> root_identity_{};
  bool root_found_ = false;
  uint64_t root_checked_turn_ = 0;

  std::vector<std::string> withheld_paths_;
  std::vector<std::pair<dev_t, ino_t>> withheld_ids_;
  // The last names of the withheld files and of what their links name, whose
  // temporary names are withheld too.
  std::vector<std::string> withheld_names_;
  // The folders of the withheld files whose watches the cache holds a use of.
  std::vector<std::string> withheld_folders_;
  bool withheld_read_ = false;
  bool withheld_watched_ = false;
  uint64_t withheld_turn_ = 0;
  // A folder path built while watching, kept between calls.
  std::string folder_;
};

}  // namespace orvel::server
