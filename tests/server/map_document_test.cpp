/*
 * Follows a request path on its way to a file: escapes are decoded, the result is placed under the
 * document root and checked against it, and a folder is replaced by its default document. The
 * decoding and mapping tests are tables of text and touch no files. The later tests build a small
 * tree in a temporary folder, with links, FIFOs and folders in awkward places. There the variant
 * that asks for status serves as the reference for the variant that opens the file.
 */
#include "server/map_document.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/ordinary_user.h"
#include "tests/support/temp_dir.h"

namespace orvel::server {
namespace {

using namespace std::string_literals;

// The expected text is a std::string because a decoded path may hold NUL bytes, which a plain C
// string would cut off.
struct DecodeCase {
  const char* label;
  std::string input;
  std::string expected;
};

TEST(DecodeFilePathTest, DecodesEscapesAndPlus) {
  // A percent sign takes up to two following characters. Leading blanks are skipped, hex digits
  // are read up to the first other character, and no digit gives NUL. So "% 41" takes " 4", yields
  // byte 4 and leaves "1" as text, while "%%41" takes "%4" and yields NUL and "1". The s suffix
  // keeps bytes after a NUL, and split literals keep the "1" out of the escape before it.
  const DecodeCase cases[] = {
      {"plain", "/a/b.htm", "/a/b.htm"},
      {"upper hex", "%4A", "J"},
      {"lower hex", "%4a", "J"},
      {"blank escape", "a%20b", "a b"},
      {"plus is a blank", "a+b", "a b"},
      {"encoded plus stays", "%2B", "+"},
      {"utf-8 bytes", "caf%C3%A9", "caf\xC3\xA9"},
      {"invalid utf-8 kept", "%FF%C3", "\xFF\xC3"},
      {"leading blank skipped", "% 41", "\x04" "1"},
      {"reading stops at a non-digit", "%4G!", "\x04!"},
      {"no digit gives NUL", "%G4x", "\0x"s},
      {"two blanks give NUL", "%  x", "\0x"s},
      {"percent after percent", "%%41", "\0" "1"s},
      {"one char left", "a%4", "a\x04"},
      {"percent at end", "a%", "a\0"s},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(DecodeFilePath(c.input), c.expected) << c.label;
  }
}

// The document is the expected path even when it lies outside the root.
struct MapCase {
  const char* label;
  std::string path;
  std::string document;
  bool outside;
};

TEST(MapDocumentPathTest, MapsUnderRootAndChecksIt) {
  const std::string doc_dir = "/srv/app";
  // What counts is where the path ends up after decoding, not how it got there, so "/../app/x" is
  // inside again. "/sub/..%2F..%2F..%2Fetc/passwd" climbs over sub, app and srv and lands on
  // /etc/passwd. "/srv/app2/x" begins with the text of the root, so the check has to end at a
  // slash. In "/..b" the two dots climb and the b joins the parent's name, giving "/srvb".
  const MapCase cases[] = {
      {"root", "/", "/srv/app", false},
      {"file", "/index.htm", "/srv/app/index.htm", false},
      {"folder with slash", "/sub/", "/srv/app/sub/", false},
      {"climb and back", "/a/../b.htm", "/srv/app/b.htm", false},
      {"climb to the root itself", "/sub/..", "/srv/app", false},
      {"plus", "/my+file.htm", "/srv/app/my file.htm", false},
      {"escaped blank", "/my%20file.htm", "/srv/app/my file.htm", false},
      {"utf-8 name", "/caf%C3%A9.htm", "/srv/app/caf\xC3\xA9.htm", false},
      {"no leading slash", "x.htm", "/srv/app/x.htm", false},
      {"plain climb", "/../x.htm", "/srv/x.htm", true},
      {"backslash climb", "/..\\x.htm", "/srv/x.htm", true},
      {"lower encoded dots", "/%2e%2e/x.htm", "/srv/x.htm", true},
      {"upper encoded dots", "/%2E%2E/x.htm", "/srv/x.htm", true},
      {"encoded slash", "/..%2Fx.htm", "/srv/x.htm", true},
      {"lower encoded slash", "/..%2fx.htm", "/srv/x.htm", true},
      {"encoded backslash", "/..%5Cx.htm", "/srv/x.htm", true},
      {"all encoded", "/%2e%2e%5cx.htm", "/srv/x.htm", true},
      {"deep climb", "/sub/..%2F..%2F..%2Fetc/passwd", "/etc/passwd", true},
      {"parent of root", "/..", "/srv", true},
      {"sibling with shared prefix", "/../app2/x", "/srv/app2/x", true},
      {"sibling differing in case", "/../APP/x", "/srv/APP/x", true},
      {"climb out and back in", "/../app/x", "/srv/app/x", false},
      {"dotted name climbs into a sibling", "/..b", "/srvb", true},
  };
  for (const MapCase& c : cases) {
    const MappedDocument mapped = MapDocumentPath(doc_dir, c.path);
    // Document is filled in for paths outside the root as well, so a caller must look at
    // OutsideRoot before using it.
    EXPECT_EQ(mapped.Document, c.document) << c.label;
    EXPECT_EQ(mapped.OutsideRoot, c.outside) << c.label;
  }
}

TEST(MapDocumentPathTest, FileSystemRootAsDocDir) {
  // At the top of the file system ".." has nowhere to climb, so no path can lie outside this root.
  const MappedDocument mapped = MapDocumentPath("", "/../etc/passwd");
  EXPECT_EQ(mapped.Document, "/etc/passwd");
  EXPECT_FALSE(mapped.OutsideRoot);
}

// A document root holding a folder with an index, one without, a plain file,
// a FIFO and a folder whose "index.htm" is itself a folder.
class DefaultDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.File("sub").c_str(), 0755), 0);
    test::WriteFile(dir_.File("sub/index.htm"), "index");
    ASSERT_EQ(::mkdir(dir_.File("empty").c_str(), 0755), 0);
    test::WriteFile(dir_.File("file.txt"), "text");
    ASSERT_EQ(::symlink(dir_.File("sub").c_str(), dir_.File("link").c_str()), 0);
    // The target "gone" is never created, so this link leads nowhere.
    ASSERT_EQ(::symlink(dir_.File("gone").c_str(), dir_.File("dangling").c_str()), 0);
    ASSERT_EQ(::mkdir(dir_.File("fifo").c_str(), 0755), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, so a lookup that simply
    // opens the index would hang here.
    ASSERT_EQ(::mkfifo(dir_.File("fifo/index.htm").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(dir_.File("odd").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir_.File("odd/index.htm").c_str(), 0755), 0);
  }

  test::TempDir dir_;
};

TEST_F(DefaultDocumentTest, AppendsTheDefaultDocumentOfAFolder) {
  struct Case {
    const char* label;
    std::string document;
    std::string expected;
  };
  // The default document is added just when the result is a regular file. Otherwise the path stays
  // as it was, and a missing slash is not added either: "/empty" stays "/empty".
  const Case cases[] = {
      {"folder with slash", "/sub/", "/sub/index.htm"},
      {"folder without slash", "/sub", "/sub/index.htm"},
      {"linked folder", "/link/", "/link/index.htm"},
      {"folder without index", "/empty/", "/empty/"},
      {"folder without index, no slash", "/empty", "/empty"},
      {"file", "/file.txt", "/file.txt"},
      {"missing", "/missing", "/missing"},
      {"index is a FIFO", "/fifo", "/fifo"},
      {"index is a folder", "/odd/", "/odd/"},
  };
  for (const Case& c : cases) {
    std::string document = dir_.Path() + c.document;
    ApplyDefaultDocument(document, "index.htm");
    EXPECT_EQ(document, dir_.Path() + c.expected) << c.label;
  }
}

// Opening instead of asking for status must not change where the rule
// lands, whichever name is tried first; the file it lands on is left open.
TEST_F(DefaultDocumentTest, OpeningLandsWhereAskingForStatusDoes) {
  // Folders with a dot in their names look like files, so a guess from the name would try the
  // wrong path first.
  ASSERT_EQ(::mkdir(dir_.File("dotted.d").c_str(), 0755), 0);
  test::WriteFile(dir_.File("dotted.d/index.htm"), "dotted");
  ASSERT_EQ(::mkdir(dir_.File("empty.d").c_str(), 0755), 0);
  // The last entry adds nothing to the path and so names the temporary folder itself, which has no
  // index.htm.
  const char* const documents[] = {
      "/sub/",      "/sub",       "/link/",          "/link",     "/empty/",     "/empty",
      "/file.txt",  "/file.txt/", "/missing",        "/missing/", "/gone/x.htm", "/dangling",
      "/fifo",      "/fifo/",     "/fifo/index.htm", "/odd",      "/odd/",       "/dotted.d",
      "/dotted.d/", "/empty.d",   "/file.txt/x",     "",
  };
  for (const char* name : documents) {
    std::string expected = dir_.Path() + name;
    ApplyDefaultDocument(expected, "index.htm");
    std::string document = dir_.Path() + name;
    OpenedDocument opened;
    ApplyDefaultDocumentAndOpen(document, "index.htm", opened);
    EXPECT_EQ(document, expected) << name;
    // Settled means that opening was enough to decide the rule, which holds for missing files and
    // plain folders too.
    EXPECT_TRUE(opened.settled) << name;
    ASSERT_EQ(opened.file.Valid(), IsRegularFile(expected)) << name;
    if (opened.file.Valid()) {
      struct stat info {};
      ASSERT_EQ(::stat(expected.c_str(), &info), 0) << name;
      // The inode number shows that the open file is the very one the expected path names, not
      // just one of equal size.
      EXPECT_EQ(opened.info.st_ino, info.st_ino) << name;
      EXPECT_EQ(opened.info.st_size, info.st_size) << name;
    }
  }
}

TEST_F(DefaultDocumentTest, AFileThatCannotBeOpenedLeavesTheRuleToStatus) {
  test::WriteFile(dir_.File("locked.txt"), "locked");
  ASSERT_EQ(::chmod(dir_.File("locked.txt").c_str(), 0), 0);
  // Root may open a file whatever its mode bits say, so the open has to be tried as an ordinary
  // user to fail.
  const test::AsOrdinaryUser ordinary(dir_.Path());
  std::string document = dir_.File("locked.txt");
  OpenedDocument opened;
  ApplyDefaultDocumentAndOpen(document, "index.htm", opened);
  EXPECT_EQ(document, dir_.File("locked.txt"));
  // Not settled tells the caller that the failed open decided nothing and that the rule still has
  // to be applied by status.
  EXPECT_FALSE(opened.settled);
  EXPECT_FALSE(opened.file.Valid());
}

TEST_F(DefaultDocumentTest, TellsFilesFromFolders) {
  struct Case {
    const char* name;
    bool regular;
    bool directory;
  };
  // Both checks follow links, so "/link" is a folder. They are not opposites: a FIFO, a dangling
  // link and a missing name are neither a file nor a folder.
  const Case cases[] = {
      {"/file.txt", true, false},
      {"/sub", false, true},
      {"/sub/", false, true},
      {"/link", false, true},
      {"/link/index.htm", true, false},
      {"/dangling", false, false},
      {"/fifo/index.htm", false, false},
      {"/missing", false, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.Path() + c.name;
    EXPECT_EQ(IsRegularFile(path), c.regular) << c.name;
    EXPECT_EQ(PathIsDirectory(path), c.directory) << c.name;
  }
}

}  // namespace
}  // namespace orvel::server
