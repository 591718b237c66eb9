/*
 * Checks how a file name or extension is turned into a content type. A table is filled by its
 * first lookup, from default rows or from the chosen source, and while loading on demand is on,
 * the first unknown extension replaces the rows with the system table. Tests that need the rows to
 * stay put therefore turn that loading off first. The system table is a file in a temporary
 * folder, so the machine's own table has no part in the results. A last group covers the fixed
 * lookup, which needs no table, and the stamp that tells when a kept answer is out of date.
 */
#include "server/mime_types_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace orvel::server {
namespace {

// The table's answer for an unknown extension. FixedContentType has a different one,
// "application/binary".
constexpr const char* kOctetStream = "application/octet-stream";

// A small system table: blanks and tabs between words, comment lines, a line
// ending in CR LF, a type without "/" and a type without extensions.
constexpr const char* kSystemTypes =
    "# A system table for the tests: text/x-comment cmt\n"
    "text/html\t\t\thtml htm shtml\n"
    "application/javascript\t\tjs mjs\n"
    "image/svg+xml svg svgz\n"
    "application/gzip gz\n"
    "text/plain txt # a comment anywhere drops the line\n"
    "nodash ext1\n"
    "application/x-empty\n"
    "\n"
    "text/css css\r\n";

// Gives each test a fresh table that is still empty and points at the small system file.
class MimeTypesListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteFile(system_file_, kSystemTypes);
    list_.SetOSTypesFile(system_file_);
  }

  // Looks the names up in order on one table. With loading on demand on, an unknown name changes
  // the answers for the names after it.
  void ExpectTypes(const std::vector<std::pair<std::string, std::string>>& rows) {
    for (const auto& [name, type] : rows) EXPECT_EQ(list_.ContentTypeOfFile(name), type) << name;
  }

  test::TempDir dir_;
  // Built from dir_, so it has to be declared after it.
  std::string system_file_ = dir_.File("mime.types");
  MimeTypeTable list_;
};

TEST_F(MimeTypesListTest, DefaultRowsAnswerWithoutTheSystemTable) {
  // The system file knows .js, so the octet-stream answer for "app.js" below shows that it was not
  // read.
  list_.SetLoadOSonDemand(false);
  ExpectTypes({
      {"index.HTM", "text/html"},
      {"/srv/app/page.html", "text/html"},
      {"pic.JPEG", "image/jpeg"},
      {"x.wmlscriptc", "application/vnd.wap.wmlscriptc"},
      {"a.tar.png", "image/png"},
      {"disk.iso", kOctetStream},
      {"app.js", kOctetStream},
      {"README", kOctetStream},
      {"/srv/app.d/readme", kOctetStream},
  });
  // The unknown lookups above left the default rows in force.
  EXPECT_EQ(list_.ContentTypeOfExt(".gif"), "image/gif");
  EXPECT_EQ(list_.Extensions().size(), 26u);
  EXPECT_FALSE(list_.LoadOSonDemand());
}

TEST_F(MimeTypesListTest, ExtensionIsTheTextAfterTheLastDotOfTheName) {
  list_.SetLoadOSonDemand(false);
  // This lookup loads the default rows, so the rows added next join a filled table.
  list_.ContentTypeOfExt(".htm");
  list_.AddMimeType(".gz", "application/gzip");
  // This row and the next are decoys. The first would win if the extension began at the first dot,
  // the second if dots in folder names counted.
  list_.AddMimeType(".tar.gz", "application/x-wrong");
  list_.AddMimeType(".d/readme", "application/x-wrong");
  list_.AddMimeType(".", "application/x-dot");
  ExpectTypes({
      {"a.tar.gz", "application/gzip"},
      {"/srv/app.d/readme", kOctetStream},
      {"name.", "application/x-dot"},
  });
}

TEST_F(MimeTypesListTest, FirstUnknownExtensionSwitchesToTheSystemTableOnce) {
  // An unknown extension and a name without one both set off the switch.
  for (const std::string trigger : {"app.js", "README"}) {
    MimeTypeTable list;
    list.SetOSTypesFile(system_file_);
    EXPECT_EQ(list.ContentTypeOfFile("a.htm"), "text/html") << trigger;
    EXPECT_TRUE(list.LoadOSonDemand()) << trigger;
    list.ContentTypeOfFile(trigger);
    EXPECT_FALSE(list.LoadOSonDemand()) << trigger;
    // The system table replaces the default rows and is not merged with them: .gif was a default
    // row and is now unknown.
    EXPECT_EQ(list.ContentTypeOfExt(".gif"), kOctetStream) << trigger;
  }

  // The first name is itself the trigger and already gets its answer from the system table. The
  // misses at the end come from dropped lines: a "#" drops its whole line, and "nodash" has no
  // slash.
  ExpectTypes({{"app.js", "application/javascript"},
               {"a.gif", kOctetStream},
               {"a.htm", "text/html"},
               {"a.shtml", "text/html"},
               {"a.svgz", "image/svg+xml"},
               {"a.css", "text/css"},
               {"a.txt", kOctetStream},
               {"a.cmt", kOctetStream},
               {"a.ext1", kOctetStream}});

  // Once read, the system table is not read again.
  test::WriteFile(system_file_, "text/x-new new\n");
  // The switch turned loading on demand off, so this miss does not go back to the file.
  EXPECT_EQ(list_.ContentTypeOfExt(".new"), kOctetStream);
}

TEST_F(MimeTypesListTest, UnreadableSystemTableKeepsTheDefaults) {
  const std::string folder = dir_.File("folder");
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // A plain open of a FIFO would wait for a writer, so this path also checks that the load doesn't
  // hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& path : {dir_.File("missing"), folder, fifo}) {
    MimeTypeTable list;
    list.SetOSTypesFile(path);
    EXPECT_EQ(list.ContentTypeOfFile("app.js"), kOctetStream) << path;
    EXPECT_EQ(list.ContentTypeOfFile("a.gif"), "image/gif") << path;
    // The attempt counts even though it failed: the flag goes off, and later misses don't try the
    // file again.
    EXPECT_FALSE(list.LoadOSonDemand()) << path;
    // An explicit load reports the failure and leaves the rows in place.
    EXPECT_FALSE(list.LoadFromOS()) << path;
    EXPECT_EQ(list.ContentTypeOfFile("a.gif"), "image/gif") << path;
  }
}

TEST_F(MimeTypesListTest, SettingDefaultTypes) {
  list_.SetLoadOSonDemand(false);
  list_.ContentTypeOfExt(".htm");
  // Setting rows equal to the current ones is no change, so the loaded table is kept.
  list_.SetDefaultTypes(std::vector<std::string>(list_.DefaultTypes()));
  EXPECT_TRUE(list_.Loaded());

  const std::string long_type = "a/" + std::string(120, 'b');
  // Three of these rows survive: .foo, .up and .long. Dropped are the rows with no extension, no
  // "=", no leading dot or no slash in the type. What is kept is put in lower case.
  list_.SetDefaultTypes({".foo=text/x-foo", "=text/x-none", "noequals", ".UP=Text/X-Up", "bare=text/x-bare",
                         ".bad=nodash", ".long=" + long_type});
  // New rows empty the table at once, but they are loaded only by the next lookup.
  EXPECT_FALSE(list_.Loaded());
  EXPECT_TRUE(list_.Extensions().empty());
  EXPECT_EQ(list_.ContentTypeOfExt(".foo"), "text/x-foo");
  EXPECT_EQ(list_.ContentTypeOfExt(".up"), "text/x-up");
  // The type has 2 + 120 = 122 characters and is cut to its first 99.
  EXPECT_EQ(list_.ContentTypeOfExt(".long"), long_type.substr(0, 99));
  EXPECT_EQ(list_.ContentTypeOfExt(".htm"), kOctetStream);
  EXPECT_EQ(list_.Extensions().size(), 3u);

  // No rows at all: nothing is loaded, and every lookup tries again.
  list_.SetDefaultTypes({});
  EXPECT_EQ(list_.ContentTypeOfExt(".foo"), kOctetStream);
  EXPECT_FALSE(list_.Loaded());
}

TEST_F(MimeTypesListTest, AddMimeTypeRecordsAndRepoints) {
  list_.SetLoadOSonDemand(false);
  list_.ContentTypeOfExt(".htm");
  struct Case {
    const char* ext;
    const char* type;
    bool changed;
  };
  // The rows run in order on one table, and the result says whether it changed. An extension
  // without a dot or a type without a slash is refused. ".NEW" is stored in lower case, so adding
  // ".new" after it changes nothing.
  const Case cases[] = {
      {".htm", "text/html", false},
      {".HTM", "TEXT/HTML", false},
      {"htm", "text/x-new", false},
      {".htm", "plain", false},
      {".htm", "text/x-new", true},
      {".NEW", "Text/New", true},
      {".new", "text/new", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list_.AddMimeType(c.ext, c.type), c.changed) << c.ext << " " << c.type;
  }
  EXPECT_EQ(list_.ContentTypeOfExt(".htm"), "text/x-new");
  // Repointing .htm leaves .html alone, though both had the same type before.
  EXPECT_EQ(list_.ContentTypeOfExt(".html"), "text/html");
  EXPECT_EQ(list_.ContentTypeOfExt(".new"), "text/new");
  EXPECT_TRUE(list_.AddMimeType(".htm", "text/html"));
  EXPECT_EQ(list_.ContentTypeOfExt(".htm"), "text/html");
}

TEST_F(MimeTypesListTest, FillsFromEachSource) {
  const std::string key_file = dir_.File("types.ini");
  test::WriteFile(key_file, ".foo=text/x-foo\r\n.bar=text/x-bar\n");
  // One line ends in CR LF and one in LF. The lookup of "x.BAR" and the .foo row share this file.
  struct Case {
    const char* label;
    MimeTypeSource source;
    std::string file;
    bool loaded;
    const char* js_type;
  };
  // A missing mime types file still leaves a loaded table, while a missing key file leaves it
  // unloaded. The last row names a missing file on purpose: the system source must not look at it.
  const Case cases[] = {
      {"mime file", MimeTypeSource::kMimeTypesFile, system_file_, true, "application/javascript"},
      {"missing mime file", MimeTypeSource::kMimeTypesFile, dir_.File("missing"), true, kOctetStream},
      {"key file", MimeTypeSource::kKeyFile, key_file, true, kOctetStream},
      {"missing key file", MimeTypeSource::kKeyFile, dir_.File("missing"), false, kOctetStream},
      {"system", MimeTypeSource::kSystemTable, dir_.File("missing"), true, "application/javascript"},
  };
  for (const Case& c : cases) {
    MimeTypeTable list;
    list.SetOSTypesFile(system_file_);
    list.SetMimeTypeSrc(c.source);
    list.SetMimeTypesFile(c.file);
    // Without this, the miss on .js could bring in the system table, which knows that extension.
    if (c.source == MimeTypeSource::kKeyFile) list.SetLoadOSonDemand(false);
    EXPECT_EQ(list.ContentTypeOfExt(".js"), c.js_type) << c.label;
    EXPECT_EQ(list.Loaded(), c.loaded) << c.label;
    EXPECT_FALSE(list.LoadOSonDemand()) << c.label;
  }

  MimeTypeTable list;
  list.SetMimeTypeSrc(MimeTypeSource::kKeyFile);
  list.SetMimeTypesFile(key_file);
  list.SetLoadOSonDemand(false);
  EXPECT_EQ(list.ContentTypeOfFile("x.BAR"), "text/x-bar");
  // A key file stands alone: the default row for .htm is not added to it.
  EXPECT_EQ(list.ContentTypeOfFile("x.htm"), kOctetStream);
}

TEST(FixedContentTypeTest, KnowsTheFirstTwentyOneRows) {
  // The extension rule is the table's: the last dot of the name counts, a dot in a folder does
  // not, and case is ignored.
  const std::pair<const char*, const char*> cases[] = {
      {"index.HTM", "text/html"},
      {"/srv/app/logo.png", "image/png"},
      {"a.tar.gif", "image/gif"},
      {"page.xhtml", "application/xhtml+xml"},
      {"archive.zip", "application/binary"},
      {"disk.iso", "application/binary"},
      {"README", "application/binary"},
      {"/srv/app.htm/readme", "application/binary"},
      {"name.", "application/binary"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(FixedContentType(name), type) << name;
}

// The stamp tells a kept lookup whether it still holds: it moves with every
// change a lookup depends on, not with a lookup of a loaded table, and no two
// tables share one.
TEST_F(MimeTypesListTest, TheStampMovesWithEveryChangeAndOnlyThen) {
  list_.SetLoadOSonDemand(false);
  MimeTypeTable other;
  EXPECT_NE(other.Stamp(), list_.Stamp());
  list_.ContentTypeOfFile("a.html");  // the first lookup fills the table
  ASSERT_TRUE(list_.Loaded());
  // Taken after the first lookup, because filling the table is itself a change.
  uint64_t stamp = list_.Stamp();
  list_.ContentTypeOfFile("a.html");
  // With loading on demand off, even an unknown extension leaves the table and its stamp as they
  // are.
  list_.ContentTypeOfFile("a.unknown");
  EXPECT_EQ(list_.Stamp(), stamp);
  // SetOSTypesFile gets the path it already had from SetUp, so the stamp has to move even when a
  // setter repeats its value.
  const std::function<void()> changes[] = {
      [&] { list_.AddMimeType(".new", "text/x-new"); },
      [&] { list_.SetUnknownType("application/x-other"); },
      [&] { list_.SetMimeTypeSrc(MimeTypeSource::kSystemTable); },
      [&] { list_.SetOSTypesFile(system_file_); },
      [&] { list_.SetMimeTypesFile(system_file_); },
      [&] { list_.SetLoadOSonDemand(true); },
      [&] { list_.LoadFromOS(); },
      [&] { list_.SetDefaultTypes({".a=text/a"}); },
  };
  for (const auto& change : changes) {
    change();
    EXPECT_NE(list_.Stamp(), stamp);
    // Each change is measured against the stamp just before it, so one that moves nothing can't
    // hide behind an earlier one.
    stamp = list_.Stamp();
  }
}

}  // namespace
}  // namespace orvel::server
