#pragma once
// The server's open-file cache: what the default-document rule finds for a
// mapped document path, and the file it opens, kept between requests, so a
// file served again costs no file system call at all (a small file's bytes
// are kept; a larger file's descriptor is). It also keeps the identities of
// the withheld files, so checking a reply against them asks nothing of the
// system either.
//
// A file renamed over, written in place, deleted or created, and a folder
// (or a symbolic link to one) replaced, is never served stale: every folder
// from the document root down to a cached name's folder is watched
// (platform::FolderWatch), and the watch's reports, handled before any
// request of the same loop turn, drop every entry they may concern. Where a
// folder cannot be watched (no inotify, the watch limit), and for names whose
// file may change without a report in a watched folder (a symbolic link as
// the last name, a file with several hard links), an entry serves only
// within the loop turn in which it was filled.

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
  // sendfile (THttpConnection::kCopiedFilePiece).
  static constexpr uint64_t kHeldFileSize = 16384;

  struct Options {
    bool use_inotify = true;
    size_t max_watched_folders = platform::FolderWatch::kMaxWatchedFolders;
    OpenFileCache::Limits limits = OpenFileCache::kDefaultLimits;
  };

  // The folder watch (and its inotify instance) begins with the first use.
  explicit DocumentCache(platform::EventLoop& loop) : DocumentCache(loop, Options{}) {}
  DocumentCache(platform::EventLoop& loop, Options options);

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
  // links), by device and inode. The identities are looked up again only
  // after a change reported for one of those names, when the list differs
  // from the last one, or every turn where their folders cannot be watched
  // or one of them is a symbolic link.
  bool IsWithheld(const struct stat& info, const std::vector<std::string>& withheld);

  // Forgets everything and watches anew, with or without inotify (for tests
  // of the unwatched path).
  void Reset(Options options);

  const OpenFileCache& Entries() const { return entries_; }

 private:
  platform::FolderWatch& Watch();
  void OnChange(const platform::FolderChange& change);
  // Watches the folders `key` depends on, from `doc_root` down; false when
  // one that exists cannot be watched.
  bool WatchFoldersOf(std::string_view doc_root, std::string_view key);
  void ReadWithheldIdentities(const std::vector<std::string>& withheld);
  bool ConcernsWithheld(std::string_view changed) const;

  platform::EventLoop& loop_;
  Options options_;
  std::unique_ptr<platform::FolderWatch> watch_;
  OpenFileCache entries_;

  std::vector<std::string> withheld_paths_;
  std::vector<std::pair<dev_t, ino_t>> withheld_ids_;
  bool withheld_read_ = false;
  bool withheld_watched_ = false;
  uint64_t withheld_turn_ = 0;
  // A folder path built while watching, kept between calls.
  std::string folder_;
};

}  // namespace orvel::server
