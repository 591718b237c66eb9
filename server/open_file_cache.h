#pragma once
// What the default-document rule found for mapped document paths, kept
// between requests: the document it settled on and that file (its status,
// and its bytes when small, else its open descriptor), or that there is no
// file. Pure bookkeeping: the cache opens nothing and watches nothing; its
// owner (DocumentCache) fills it and tells it what changed.
//
// Validity: an entry filled while every folder it depends on was watched
// stays until a change drops it; any other entry serves only within the
// loop turn in which it was filled.
//
// Bounds: entries, bytes (names and file contents) and open descriptors are
// each limited; inserting beyond a limit evicts the least recently used
// entries first, so a flood of distinct paths cannot grow memory without
// bound. Entries that found no file have a small bound of their own and make
// room only among themselves: a flood of missing names evicts older missing
// names, never a file. A file makes room by evicting missing names first.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace orvel::server {

// One file as the cache holds it. A small file is held as its bytes (and no
// descriptor); a larger one as its open descriptor, shared by the entry and
// every reply under way, so a reply keeps the file it started with when the
// entry is dropped.
// A CachedFile is only ever served under the one document name it was found
// for.
struct CachedFile {
  struct stat info {};
  platform::UniqueFd fd;
  std::string bytes;
  bool held_in_memory = false;
  // The content type a table gave this file's name, while the table's stamp
  // (MimeTypeTable::Stamp) stays what it was; kept by the replies that use
  // it, so it is not part of what the file is.
  struct ContentTypeMemo {
    uint64_t table_stamp = 0;
    std::string type;
  };
  mutable ContentTypeMemo content_type;
};

// What one mapped document path was found to be.
struct CachedDocument {
  // The document the rule settled on: the path itself or its folder's
  // default document.
  std::string document;
  // The default document name the rule was applied with.
  std::string default_doc;
  // The regular file the document names; none when it names no file.
  std::shared_ptr<const CachedFile> file;
  // Watched entries live until a change drops them; the others serve only
  // within `filled_turn`.
  bool watched = false;
  uint64_t filled_turn = 0;
  // What a watched entry holds of the folder watch, for its owner to give
  // back when the entry goes: how many folders of its chain (from the
  // document root, whose path is the key's first `root_size` bytes, down to
  // the key's own name) and whether the watch of its document's file.
  struct WatchHold {
    uint32_t root_size = 0;
    uint32_t folders = 0;
    bool file = false;
  };
  WatchHold hold;
};

// The bounds of an OpenFileCache.
struct OpenFileCacheLimits {
  size_t max_entries;
  size_t max_bytes;
  size_t max_descriptors;
  // Of max_entries, at most this many entries that found no file.
  size_t max_missing = 512;
};

class OpenFileCache {
 public:
  using Limits = OpenFileCacheLimits;
  // A few thousand paths, a few MiB of small files, and few enough open
  // descriptors to leave most of the process's limit to connections.
  static constexpr Limits kDefaultLimits{4096, 8 * 1024 * 1024, 256};

  explicit OpenFileCache(Limits limits = kDefaultLimits) : limits_(limits) {}

  // The entry for `key` when it serves in `turn` and was filled for
  // `default_doc`, else nullptr. A hit becomes the most recently used.
  const CachedDocument* Find(std::string_view key, std::string_view default_doc, uint64_t turn);
  // Keeps `document` for `key` (replacing an entry of that key), evicting
  // the least recently used entries while a limit is exceeded. An entry that
  // alone exceeds the byte limit is not kept: false.
  bool Insert(std::string_view key, CachedDocument document);

  // Drops every entry that may change with the entry `name` of `folder`
  // (folder/name, called "changed" here): entries whose key is changed or
  // lies under it (and so their documents, which lie at or under their key),
  // and the entries of `folder` itself ("folder" and "folder/"), whose
  // default document changed may be. An empty name stands for the folder
  // itself. Entries may depend on nothing else: the default document name
  // holds no "/" (DocumentCache keeps no entry otherwise).
  void DropChanged(std::string_view folder, std::string_view name);
  // Drops every entry at or under `folder`.
  void DropUnder(std::string_view folder);
  // Drops every entry that holds an open descriptor; returns how many.
  size_t DropDescriptors();
  void Clear();

  // Called for every entry that leaves the cache, whatever the reason, just
  // before it goes.
  std::function<void(std::string_view key, const CachedDocument& document)> OnErase;

  size_t Size() const { return entries_.size(); }
  size_t Bytes() const { return bytes_; }
  size_t Descriptors() const { return descriptors_; }
  // Entries that found no file.
  size_t Missing() const { return recent_missing_.size(); }

 private:
  struct Entry;
  using Map = std::map<std::string, Entry, std::less<>>;
  struct Entry {
    CachedDocument document;
    std::list<Map::iterator>::iterator recent;
  };

  static size_t CostOf(std::string_view key, const CachedDocument& document);
  static bool HoldsDescriptor(const CachedDocument& document);
  // The recency list an entry is on: files' or missing names'.
  std::list<Map::iterator>& RecentOf(const CachedDocument& document) {
    return document.file ? recent_ : recent_missing_;
  }
  void Erase(Map::iterator entry);
  // Makes room for an entry costing `cost`; false when a missing name finds
  // none among the missing names.
  bool EvictFor(size_t cost, bool descriptor, bool missing);

  Limits limits_;
  Map entries_;
  // Most recently used first: the entries with a file, and those without.
  std::list<Map::iterator> recent_;
  std::list<Map::iterator> recent_missing_;
  size_t bytes_ = 0;
  size_t descriptors_ = 0;
};

}  // namespace orvel::server
