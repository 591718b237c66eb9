/*
 * Keeps documents in an ordered map, with two recency lists of iterators into it, one for entries
 * with a file and one for those without. Insert has EvictFor make room before it adds an entry.
 * Single removals go through Erase, which keeps the map, the lists and both counters in step;
 * Clear resets them all together.
 */
#include "server/open_file_cache.h"

#include <utility>

#include "platform/regular_file.h"

namespace orvel::server {
namespace {

// What an entry costs beyond its texts: the map node, the list node and the
// shared file's control block, roughly.
constexpr size_t kEntryOverhead = 256;

}  // namespace

// Erase computes this again to give the bytes back, so what it counts must not change while the
// entry is held.
size_t OpenFileCache::CostOf(std::string_view key, const CachedDocument& document) {
  size_t cost = kEntryOverhead + key.size() + document.document.size() + document.default_doc.size();
  if (document.file) cost += document.file->bytes.size();
  return cost;
}

bool OpenFileCache::HoldsDescriptor(const CachedDocument& document) {
  return document.file && document.file->fd.Valid();
}

const CachedDocument* OpenFileCache::Find(std::string_view key, std::string_view default_doc, uint64_t turn) {
  auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  const CachedDocument& document = found->second.document;
  // An entry filled for another default document is a miss but is left in place, for Insert to
  // replace.
  if (document.default_doc != default_doc) return nullptr;
  if (!document.watched && document.filled_turn != turn) {
    Erase(found);
    return nullptr;
  }
  std::list<Map::iterator>& recent = RecentOf(document);
  // Splicing moves the list node without invalidating the iterator the entry stores.
  recent.splice(recent.begin(), recent, found->second.recent);
  return &document;
}

bool OpenFileCache::Insert(std::string_view key, CachedDocument document) {
  // The old entry goes first, so a refused insert leaves the key with no entry at all.
  auto old = entries_.find(key);
  if (old != entries_.end()) Erase(old);
  const size_t cost = CostOf(key, document);
  if (cost > limits_.max_bytes || limits_.max_entries == 0) return false;
  const bool descriptor = HoldsDescriptor(document);
  if (descriptor && limits_.max_descriptors == 0) return false;
  if (!EvictFor(cost, descriptor, !document.file)) return false;
  auto [entry, inserted] = entries_.emplace(std::string(key), Entry{std::move(document), {}});
  std::list<Map::iterator>& recent = RecentOf(entry->second.document);
  recent.push_front(entry);
  entry->second.recent = recent.begin();
  bytes_ += cost;
  if (descriptor) ++descriptors_;
  return true;
}

bool OpenFileCache::EvictFor(size_t cost, bool descriptor, bool missing) {
  const auto full = [&] { return entries_.size() >= limits_.max_entries || bytes_ + cost > limits_.max_bytes; };
  if (missing) {
    if (limits_.max_missing == 0) return false;
    while (!recent_missing_.empty() && (full() || recent_missing_.size() >= limits_.max_missing))
      Erase(recent_missing_.back());
    // Still full here means entries with files take the room, and a missing name never evicts
    // those.
    return !full();
  }
  while (!recent_missing_.empty() && full()) Erase(recent_missing_.back());
  while (!recent_.empty() && full()) Erase(recent_.back());
  if (!descriptor) return true;
  // Only entries holding a descriptor make room for another descriptor.
  for (auto it = recent_.end(); descriptors_ >= limits_.max_descriptors && it != recent_.begin();) {
    --it;
    if (!HoldsDescriptor((*it)->second.document)) continue;
    const Map::iterator victim = *it;
    // Steps off the victim before its node is erased; the next --it then lands on the entry used
    // just more recently.
    it = std::next(it);
    Erase(victim);
  }
  return true;
}

void OpenFileCache::Erase(Map::iterator entry) {
  // The callback runs while the key, document and counters are intact, and must not remove this
  // entry, whose iterator is used below.
  if (OnErase) OnErase(entry->first, entry->second.document);
  bytes_ -= CostOf(entry->first, entry->second.document);
  if (HoldsDescriptor(entry->second.document)) --descriptors_;
  RecentOf(entry->second.document).erase(entry->second.recent);
  entries_.erase(entry);
}

void OpenFileCache::DropUnder(std::string_view folder) {
  // Keys sharing a prefix are contiguous in the map, so the first without it ends the scan.
  for (auto it = entries_.lower_bound(folder); it != entries_.end() && it->first.starts_with(folder);) {
    // Keys such as "folder.bak" sort among those under "folder/" and stay.
    if (platform::PathIsAtOrUnder(it->first, folder))
      Erase(it++);
    else
      ++it;
  }
}

void OpenFileCache::DropChanged(std::string_view folder, std::string_view name) {
  if (name.empty()) {
    DropUnder(folder);
    return;
  }
  std::string changed;
  changed.reserve(folder.size() + 1 + name.size());
  changed.append(folder).append("/").append(name);
  DropUnder(changed);
  // For folder "/a" and name "b" this drops the entries "/a" and "/a/".
  for (const std::string_view own : {folder, std::string_view(changed).substr(0, folder.size() + 1)}) {
    auto entry = entries_.find(own);
    if (entry != entries_.end()) Erase(entry);
  }
}

size_t OpenFileCache::DropDescriptors() {
  size_t dropped = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (HoldsDescriptor(it->second.document)) {
      Erase(it++);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

void OpenFileCache::Clear() {
  // Every callback runs before anything is cleared, so none may change the map being walked.
  if (OnErase)
    for (const auto& [key, entry] : entries_) OnErase(key, entry.document);
  entries_.clear();
  recent_.clear();
  recent_missing_.clear();
  bytes_ = 0;
  descriptors_ = 0;
}

}  // namespace orvel::server
