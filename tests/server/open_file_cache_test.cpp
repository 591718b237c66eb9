// The open-file cache's bookkeeping without any file: which change drops
// which entries, the bounds and their eviction order, and the validity of
// entries that are not watched.

#include "server/open_file_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::server {
namespace {

// Used both to fill entries and to look them up, since Find gives nothing when the two differ.
constexpr std::string_view kDefault = "index.html";
// Entries and lookups share this turn unless a test moves it on, so that an unwatched entry can
// still be found.
constexpr uint64_t kTurn = 7;

// An entry that settled on `document` (no file when empty: the name names
// none), watched unless said otherwise.
CachedDocument Entry(std::string_view document, bool watched = true, uint64_t turn = kTurn) {
  // The null file is what makes the cache count this as a missing name, even though document is
  // usually set.
  return CachedDocument{std::string(document), std::string(kDefault), nullptr, watched, turn, {}};
}

// An entry whose contents are in memory: it costs bytes but no descriptor.
CachedDocument EntryWithBytes(std::string_view document, size_t size) {
  auto file = std::make_shared<CachedFile>();
  file->bytes.assign(size, 'x');
  file->held_in_memory = true;
  CachedDocument entry = Entry(document);
  entry.file = std::move(file);
  return entry;
}

CachedDocument EntryWithDescriptor(std::string_view document) {
  auto file = std::make_shared<CachedFile>();
  // A real descriptor, so that the last test can ask the system whether it is still open;
  // O_CLOEXEC sets the flag which that test reads back.
  file->fd.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  CachedDocument entry = Entry(document);
  entry.file = std::move(file);
  return entry;
}

// Looking up is not neutral: a hit makes the entry the most recently used. After a call the
// entries found rank in the order of keys, and a later insert in the same test may evict by that
// order.
std::vector<std::string> Kept(OpenFileCache& cache, const std::vector<std::string>& keys) {
  std::vector<std::string> kept;
  for (const std::string& key : keys)
    if (cache.Find(key, kDefault, kTurn) != nullptr) kept.push_back(key);
  return kept;
}

// The entries every row starts with: files, folders with and without a
// default document, missing names, and names that share a prefix with
// others without lying under them.
struct Key {
  std::string key;
  std::string document;
};
// "/r/dd/z.html" and "/r/d.old/x.html" show whether whole segments are compared: a bare prefix
// test would drop both when only "/r/d" changes. "/r/d" and "/r/d/" are separate keys that lead to
// the same document.
const std::vector<Key> kEntries = {
    {"/r/a.html", "/r/a.html"},
    {"/r/a.html.bak", "/r/a.html.bak"},
    {"/r/d", "/r/d/index.html"},
    {"/r/d/", "/r/d/index.html"},
    {"/r/d/x.html", "/r/d/x.html"},
    {"/r/d/e/y.html", "/r/d/e/y.html"},
    {"/r/dd/z.html", "/r/dd/z.html"},
    {"/r/d.old/x.html", "/r/d.old/x.html"},
    {"/r/missing/deep.html", "/r/missing/deep.html"},
    {"/r/empty/", "/r/empty/"},
    {"/r", "/r/index.html"},
};

std::vector<std::string> AllKeys() {
  std::vector<std::string> keys;
  for (const Key& entry : kEntries) keys.push_back(entry.key);
  return keys;
}

// Turns a list of dropped keys into the survivors, in the order of kEntries, which is also the
// order Kept gives for AllKeys.
std::vector<std::string> Without(std::vector<std::string> dropped) {
  std::vector<std::string> kept;
  for (const std::string& key : AllKeys())
    if (std::find(dropped.begin(), dropped.end(), key) == dropped.end()) kept.push_back(key);
  return kept;
}

TEST(OpenFileCacheTest, AChangeDropsTheEntriesThatDependOnTheNameItNames) {
  struct Case {
    const char* label;
    std::string_view folder;
    // The name inside folder that changed; empty means the folder itself.
    std::string_view name;
    std::vector<std::string> dropped;
  };
  // A change drops the entries at or under folder/name and also the folder's own entries, whose
  // default document may be affected. For "/r" and "a.html" these are "/r/a.html" and "/r", while
  // "/r/a.html.bak" stays. With an empty name nothing above the folder goes: "/r" survives a
  // change to "/r/d" itself.
  const Case cases[] = {
      {"a file written, deleted or renamed over", "/r", "a.html", {"/r/a.html", "/r"}},
      {"a file in a folder: the folder's own entries too", "/r/d", "x.html", {"/r/d/x.html", "/r/d", "/r/d/"}},
      {"a default document created or removed", "/r/d", "index.html", {"/r/d", "/r/d/"}},
      {"a folder replaced: everything under it",
       "/r",
       "d",
       {"/r/d", "/r/d/", "/r/d/x.html", "/r/d/e/y.html", "/r"}},
      {"a deeper folder replaced", "/r/d", "e", {"/r/d/e/y.html", "/r/d", "/r/d/"}},
      {"a missing folder created", "/r", "missing", {"/r/missing/deep.html", "/r"}},
      {"a folder's attributes (no name): all under it",
       "/r/d",
       "",
       {"/r/d", "/r/d/", "/r/d/x.html", "/r/d/e/y.html"}},
      {"a name no entry depends on", "/r/dd", "other.html", {}},
      {"outside every entry", "/elsewhere", "a.html", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OpenFileCache cache;
    // Each row needs a full cache, because entries dropped by one row would be absent for the
    // next.
    for (const Key& entry : kEntries) cache.Insert(entry.key, Entry(entry.document));
    cache.DropChanged(c.folder, c.name);
    // Comparing the survivors, not just the dropped keys, also catches an entry that went without
    // need.
    EXPECT_EQ(Kept(cache, AllKeys()), Without(c.dropped));
  }
}

TEST(OpenFileCacheTest, AFolderGoneDropsEverythingAtOrUnderIt) {
  struct Case {
    std::string_view folder;
    std::vector<std::string> dropped;
  };
  // Unlike DropChanged with a parent and a name, this leaves the parent's own entry: "/r" stays
  // when "/r/d" goes.
  const Case cases[] = {
      {"/r/d", {"/r/d", "/r/d/", "/r/d/x.html", "/r/d/e/y.html"}},
      {"/r", AllKeys()},
      {"/r/d/e", {"/r/d/e/y.html"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    OpenFileCache cache;
    for (const Key& entry : kEntries) cache.Insert(entry.key, Entry(entry.document));
    cache.DropUnder(c.folder);
    EXPECT_EQ(Kept(cache, AllKeys()), Without(c.dropped));
  }
}

TEST(OpenFileCacheTest, UnwatchedEntriesServeOnlyInTheTurnTheyWereFilledIn) {
  OpenFileCache cache;
  cache.Insert("/r/watched.html", Entry("/r/watched.html", true, kTurn));
  cache.Insert("/r/unwatched.html", Entry("/r/unwatched.html", false, kTurn));
  EXPECT_NE(cache.Find("/r/watched.html", kDefault, kTurn), nullptr);
  EXPECT_NE(cache.Find("/r/unwatched.html", kDefault, kTurn), nullptr);
  EXPECT_NE(cache.Find("/r/watched.html", kDefault, kTurn + 1), nullptr);
  // This failed lookup is also what removes the entry, so it has to come before the two checks
  // below.
  EXPECT_EQ(cache.Find("/r/unwatched.html", kDefault, kTurn + 1), nullptr);
  // A stale entry is gone, not merely hidden.
  EXPECT_EQ(cache.Find("/r/unwatched.html", kDefault, kTurn), nullptr);
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(OpenFileCacheTest, AnEntryServesOnlyTheDefaultDocumentItWasFilledFor) {
  OpenFileCache cache;
  cache.Insert("/r/d/", Entry("/r/d/index.html"));
  // A different default document only makes the lookup fail; the entry stays, and the next line
  // still finds it.
  EXPECT_EQ(cache.Find("/r/d/", "index.htm", kTurn), nullptr);
  EXPECT_NE(cache.Find("/r/d/", kDefault, kTurn), nullptr);
}

TEST(OpenFileCacheTest, TheLeastRecentlyUsedEntryGoesWhenTheEntryLimitIsReached) {
  // The limits are entries, bytes and descriptors, in that order. Only the first can be reached
  // here.
  OpenFileCache cache({3, 1 << 20, 8});
  cache.Insert("/r/1", Entry("/r/1"));
  cache.Insert("/r/2", Entry("/r/2"));
  cache.Insert("/r/3", Entry("/r/3"));
  ASSERT_NE(cache.Find("/r/1", kDefault, kTurn), nullptr);  // now the most recent
  // The lookup moved "/r/1" ahead, so "/r/2" is now the oldest and makes room.
  cache.Insert("/r/4", Entry("/r/4"));
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(Kept(cache, {"/r/1", "/r/2", "/r/3", "/r/4"}), (std::vector<std::string>{"/r/1", "/r/3", "/r/4"}));
}

TEST(OpenFileCacheTest, BytesStayWithinTheirLimitAndAnEntryTooLargeIsNotKept) {
  constexpr size_t kLimit = 64 * 1024;
  OpenFileCache cache({1000, kLimit, 8});
  // Twenty files of 10000 bytes come to 200000, far over the 65536 allowed. By contents alone at
  // most six fit; expecting at least five leaves room for whatever else the cache counts.
  for (int i = 0; i < 20; ++i) cache.Insert("/r/" + std::to_string(i), EntryWithBytes("/r/x", 10000));
  EXPECT_LE(cache.Bytes(), kLimit);
  EXPECT_GE(cache.Size(), 5u);
  // The newest ones are kept.
  EXPECT_NE(cache.Find("/r/19", kDefault, kTurn), nullptr);
  EXPECT_EQ(cache.Find("/r/0", kDefault, kTurn), nullptr);
  // The contents alone use up the whole limit, so this entry is refused rather than emptying the
  // cache for itself.
  cache.Insert("/r/huge", EntryWithBytes("/r/huge", kLimit));
  EXPECT_EQ(cache.Find("/r/huge", kDefault, kTurn), nullptr);
  EXPECT_LE(cache.Bytes(), kLimit);
}

TEST(OpenFileCacheTest, OnlyEntriesHoldingADescriptorMakeRoomForAnother) {
  OpenFileCache cache({100, 1 << 20, 2});
  cache.Insert("/r/a", EntryWithDescriptor("/r/a"));
  cache.Insert("/r/missing", Entry("/r/missing"));
  cache.Insert("/r/b", EntryWithDescriptor("/r/b"));
  // The third descriptor against a limit of two: "/r/a", the oldest holder, goes. Removing
  // "/r/missing" would free no descriptor, so it stays.
  cache.Insert("/r/c", EntryWithDescriptor("/r/c"));
  EXPECT_EQ(cache.Descriptors(), 2u);
  EXPECT_EQ(Kept(cache, {"/r/a", "/r/missing", "/r/b", "/r/c"}),
            (std::vector<std::string>{"/r/missing", "/r/b", "/r/c"}));
}

TEST(OpenFileCacheTest, AFloodOfDistinctMissingPathsStaysWithinTheBounds) {
  const OpenFileCache::Limits limits = OpenFileCache::kDefaultLimits;
  OpenFileCache cache;
  for (size_t i = 0; i < 3 * limits.max_entries; ++i) {
    // Each key is new and over 200 characters long, and no entry has a file, so names alone must
    // not outgrow either bound.
    const std::string key = "/r/" + std::string(200, 'm') + std::to_string(i);
    cache.Insert(key, Entry(key));
  }
  EXPECT_LE(cache.Size(), limits.max_entries);
  EXPECT_LE(cache.Bytes(), limits.max_bytes);
}

TEST(OpenFileCacheTest, MissingNamesMakeRoomOnlyAmongThemselves) {
  // Four places in all, of which missing names may take two.
  OpenFileCache::Limits limits{4, 1 << 20, 8};
  limits.max_missing = 2;
  OpenFileCache cache(limits);
  cache.Insert("/r/a", EntryWithBytes("/r/a", 10));
  cache.Insert("/r/b", EntryWithBytes("/r/b", 10));
  // The first two names fill the share for missing names; from m2 on each one pushes out the
  // oldest of them, which leaves m8 and m9 and never touches the files.
  for (int i = 0; i < 10; ++i) cache.Insert("/r/m" + std::to_string(i), Entry("/r/m" + std::to_string(i)));
  EXPECT_EQ(cache.Missing(), 2u);
  EXPECT_EQ(Kept(cache, {"/r/a", "/r/b", "/r/m7", "/r/m8", "/r/m9"}),
            (std::vector<std::string>{"/r/a", "/r/b", "/r/m8", "/r/m9"}));
  // A file makes room by evicting missing names first, and the least
  // recently used file only when none is left.
  cache.Insert("/r/c", EntryWithBytes("/r/c", 10));
  cache.Insert("/r/d", EntryWithBytes("/r/d", 10));
  EXPECT_EQ(cache.Missing(), 0u);
  EXPECT_EQ(Kept(cache, {"/r/a", "/r/b", "/r/c", "/r/d"}), (std::vector<std::string>{"/r/a", "/r/b", "/r/c", "/r/d"}));
  // With every place taken by files, a missing name is not kept.
  EXPECT_FALSE(cache.Insert("/r/m", Entry("/r/m")));
  EXPECT_EQ(Kept(cache, {"/r/a", "/r/b", "/r/c", "/r/d"}).size(), 4u);
  // The Kept call above touched a, b, c and d in that order, so a is the least recently used and
  // goes to make room for e.
  cache.Insert("/r/e", EntryWithBytes("/r/e", 10));
  EXPECT_EQ(Kept(cache, {"/r/a", "/r/b", "/r/c", "/r/d", "/r/e"}),
            (std::vector<std::string>{"/r/b", "/r/c", "/r/d", "/r/e"}));
}

TEST(OpenFileCacheTest, ADroppedFileStaysOpenForTheReplyThatHoldsIt) {
  OpenFileCache cache;
  cache.Insert("/r/big.bin", EntryWithDescriptor("/r/big.bin"));
  const CachedDocument* entry = cache.Find("/r/big.bin", kDefault, kTurn);
  ASSERT_NE(entry, nullptr);
  // A second owner, taken before the drop: entry is a plain pointer and keeps nothing alive.
  std::shared_ptr<const CachedFile> held = entry->file;
  cache.DropChanged("/r", "big.bin");
  // The count covers only what the cache holds, so it falls to zero while the descriptor is still
  // open.
  EXPECT_EQ(cache.Descriptors(), 0u);
  ASSERT_TRUE(held->fd.Valid());
  // F_GETFD fails with -1 on a closed descriptor, so reading the flag back shows that this one is
  // open.
  EXPECT_EQ(::fcntl(held->fd.Get(), F_GETFD), FD_CLOEXEC);
}

}  // namespace
}  // namespace orvel::server
