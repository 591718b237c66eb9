/*
 * Exercises Profile on real files in temporary folders: lookups in small settings texts, writes
 * compared byte for byte, and writes that must fail. A typical test places a file, calls
 * ReadString, WriteString or ReadError on its path, then looks at the folder again through helpers
 * that bypass Profile. Failing writes go through ExpectFailedWriteChangesNothing, which checks
 * both the error code and that the folder is unchanged. The tests around links, inodes and
 * permission bits matter because a write replaces the file by a rename instead of changing it in
 * place.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "tests/support/file_size_limit.h"
#include "tests/support/folder_snapshot.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/temp_dir.h"

namespace orvel::platform {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

struct ReadCase {
  const char* label;
  std::string file;
  std::string section;
  std::string key;
  std::string expected;
};

TEST(ProfileTest, ReadStringFindsTrimmedValuesOrFallsBack) {
  const ReadCase cases[] = {
      {"plain", "[Main]\nPort=8080\n", "Main", "Port", "8080"},
      {"blanks around name and value", "[Main]\n  Port \t=  8080 \t\n", "Main", "Port", "8080"},
      {"section and key ignore case, CR LF", "[mAIN]\r\nPORT=1\r\n", "Main", "port", "1"},
      {"blanks around the section name", "  [ Main ]  \nPort=1\n", "Main", "Port", "1"},
      {"value keeps later equals signs", "[Main]\nX=a=b\n", "Main", "X", "a=b"},
      {"empty value is not the fallback", "[Main]\nPort=\n", "Main", "Port", ""},
      {"first of two entries", "[Main]\nPort=1\nPort=2\n", "Main", "Port", "1"},
      {"last line without line end", "[Main]\nPort=1", "Main", "Port", "1"},
      {"missing key", "[Main]\nAutoHide=1\n", "Main", "Port", "fallback"},
      {"key of another section", "[Other]\nPort=1\n[Main]\n", "Main", "Port", "fallback"},
      {"key before any section", "Port=1\n[Main]\n", "Main", "Port", "fallback"},
      {"commented-out key", "[Main]\n;Port=1\n", "Main", "Port", "fallback"},
      {"garbage lines skipped", "[Main]\nnonsense\n[broken\nPort=3\n", "Main", "Port", "3"},
      {"byte-order mark before the first section", "\xEF\xBB\xBF[Main]\r\nPort=8917\r\n", "Main", "Port", "8917"},
      {"byte-order mark only at the very start", "[Other]\n\xEF\xBB\xBF[Main]\nPort=1\n", "Main", "Port",
       "fallback"},
  };
  TempDir dir;
  // One Profile serves every row while the file under it is replaced, so the test also requires
  // that ReadString sees the present contents and not those of an earlier row.
  Profile profile(dir.File("main.ini"));
  for (const ReadCase& c : cases) {
    WriteFile(profile.Path(), c.file);
    EXPECT_EQ(profile.ReadString(c.section, c.key, "fallback"), c.expected) << c.label;
  }
}

TEST(ProfileTest, ReadOfMissingOrUnreadableFileGivesFallback) {
  TempDir dir;
  EXPECT_EQ(Profile(dir.File("missing.ini")).ReadString("Main", "Port", "fb"), "fb");
  EXPECT_EQ(Profile(dir.Path()).ReadString("Main", "Port", "fb"), "fb");  // a folder
  EXPECT_EQ(Profile(dir.File("missing.ini")).ReadInteger("Main", "Port", 80), 80);
  EXPECT_TRUE(Profile(dir.File("missing.ini")).ReadBool("Main", "AutoHide", true));
}

// One write: before and after are the complete file, so a changed line end, comment or blank
// elsewhere shows up as a difference.
struct WriteCase {
  const char* label;
  std::optional<std::string> before;  // nullopt: no file yet
  std::string section;
  std::string key;
  std::string value;
  std::string after;
};

TEST(ProfileTest, WriteChangesOnlyWhatItMust) {
  // Line ends follow the file: an [Other] section whose last line X=1 has no line end gains an LF
  // there, and the new lines end in LF too. A file with no line end to copy, empty or a lone
  // byte-order mark, gets CR LF.
  const WriteCase cases[] = {
      {"creates the file with CR LF", std::nullopt, "Main", "Port", "80", "[Main]\r\nPort=80\r\n"},
      {"empty file gets CR LF", "", "Main", "Port", "80", "[Main]\r\nPort=80\r\n"},
      {"replace keeps other lines byte for byte",
       "; settings\n[Main]\n; the port\nPort=8080\ngarbage\n\nAutoHide=0\n", "Main", "Port", "81",
       "; settings\n[Main]\n; the port\nPort=81\ngarbage\n\nAutoHide=0\n"},
      {"replace ignores case and keeps key spelling and blanks", "[main]\r\n  PORT = 8080  \r\n", "Main",
       "Port", "81", "[main]\r\n  PORT = 81\r\n"},
      {"replace an empty value", "[Main]\nPort=\n", "Main", "Port", "80", "[Main]\nPort=80\n"},
      {"replace only the first entry of the first section", "[Main]\nPort=1\nPort=2\n[Main]\nPort=3\n",
       "Main", "Port", "9", "[Main]\nPort=9\nPort=2\n[Main]\nPort=3\n"},
      {"append key after the section's last non-blank line", "[Main]\nPort=1\n\n[Other]\nX=1\n", "Main",
       "AutoHide", "1", "[Main]\nPort=1\nAutoHide=1\n\n[Other]\nX=1\n"},
      {"append key to a section holding nothing", "[Main]\n[Other]\n", "Main", "Port", "80",
       "[Main]\nPort=80\n[Other]\n"},
      {"append key after a last line without line end", "[Main]\r\nPort=1", "Main", "AutoHide", "0",
       "[Main]\r\nPort=1\r\nAutoHide=0\r\n"},
      {"commented-out key is not replaced", "[Main]\n;Port=1\n", "Main", "Port", "80",
       "[Main]\n;Port=1\nPort=80\n"},
      {"append section, CR LF kept", "[Other]\r\nPort=1\r\n", "Main", "Port", "80",
       "[Other]\r\nPort=1\r\n[Main]\r\nPort=80\r\n"},
      {"append section after a last line without line end", "[Other]\nX=1", "Main", "Port", "80",
       "[Other]\nX=1\n[Main]\nPort=80\n"},
      {"keys before any section are not the section's", "Port=1\n", "Main", "Port", "80",
       "Port=1\n[Main]\nPort=80\n"},
      {"byte-order mark kept, its section found", "\xEF\xBB\xBF[Main]\r\nPort=1\r\n", "Main", "Port", "80",
       "\xEF\xBB\xBF[Main]\r\nPort=80\r\n"},
      {"file of a byte-order mark only", "\xEF\xBB\xBF", "Main", "Port", "80", "\xEF\xBB\xBF[Main]\r\nPort=80\r\n"},
  };
  for (const WriteCase& c : cases) {
    // A fresh folder for each row, so that a row without a file really starts with none and the
    // count below sees this row's files alone.
    TempDir dir;
    Profile profile(dir.File("main.ini"));
    if (c.before) WriteFile(profile.Path(), *c.before);
    profile.WriteString(c.section, c.key, c.value);
    EXPECT_EQ(ReadFile(profile.Path()), c.after) << c.label;
    // Reads back through the same Profile: the new value must win even where an older entry of the
    // key remains, as Port=9 does before Port=2.
    EXPECT_EQ(profile.ReadString(c.section, c.key, "fallback"), c.value) << c.label;
    EXPECT_EQ(test::FolderSnapshot(dir.Path()).size(), 1u) << c.label << ": a temporary file was left";
  }
}

TEST(ProfileTest, AWriteThatChangesNothingLeavesTheFileItself) {
  TempDir dir;
  Profile profile(dir.File("main.ini"));
  WriteFile(profile.Path(), "[Main]\nPort=8917\n");
  // A hard link shares the inode; a rewrite by rename would leave it behind
  // with the old contents.
  ASSERT_EQ(::link(profile.Path().c_str(), dir.File("link.txt").c_str()), 0);
  struct stat before {};
  ASSERT_EQ(::stat(profile.Path().c_str(), &before), 0);
  // Section and key differ from the file in case, yet must match the entry. A miss would append a
  // second section, and a replacement file would show as another inode number.
  profile.WriteString("main", "PORT", "8917");
  struct stat after {};
  ASSERT_EQ(::stat(profile.Path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
}

TEST(ProfileTest, WriteKeepsPermissionBitsAndSymbolicLinks) {
  TempDir dir;
  WriteFile(dir.File("real.ini"), "[Main]\nPort=1\n");
  ASSERT_EQ(::chmod(dir.File("real.ini").c_str(), 0640), 0);
  // The target is relative, so it resolves against the folder of the link, not the working
  // directory of the test.
  std::filesystem::create_symlink("real.ini", dir.File("main.ini"));

  Profile(dir.File("main.ini")).WriteString("Main", "Port", "2");

  // A rename onto main.ini itself would turn the link into an ordinary file and leave real.ini at
  // Port=1; the write has to land on the link's target.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("main.ini")));
  EXPECT_EQ(ReadFile(dir.File("real.ini")), "[Main]\nPort=2\n");
  struct stat info {};
  ASSERT_EQ(::stat(dir.File("real.ini").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST(ProfileTest, WriteRejectsLineBreaks) {
  TempDir dir;
  Profile profile(dir.File("main.ini"));
  // Written as it stands, this value would end the Port line and start a section [Other]; a break
  // in the section name would split the header the same way.
  EXPECT_THROW(profile.WriteString("Main", "Port", "80\r\n[Other]"), std::invalid_argument);
  EXPECT_THROW(profile.WriteString("Main\n", "Port", "80"), std::invalid_argument);
  EXPECT_FALSE(test::FileExists(profile.Path()));
}

// Runs `write` and expects it to throw a system error of `expected` while
// nothing under the folder changes.
void ExpectFailedWriteChangesNothing(const TempDir& dir, const std::function<void()>& write,
                                     std::errc expected, const char* label) {
  // Taken before the call, so a leftover temporary file counts as a change as much as altered
  // contents do.
  std::map<std::string, std::string> before = test::FolderSnapshot(dir.Path());
  try {
    write();
    ADD_FAILURE() << label << ": no error";
  } catch (const std::system_error& error) {
    // Equality of two error_code values needs the same category as well as the same number, so the
    // exception has to carry a generic category code; a system category code with the same errno
    // value would not match.
    EXPECT_EQ(error.code(), std::make_error_code(expected)) << label << ": " << error.what();
  }
  EXPECT_EQ(test::FolderSnapshot(dir.Path()), before) << label;
}

// These failures are built so that they happen when running as root too, for
// whom permission bits stop nothing.
TEST(ProfileTest, FailedWriteLeavesEverythingAsItWas) {
  {
    TempDir dir;
    WriteFile(dir.File("plain"), "not a folder");
    Profile profile(dir.File("plain") + "/main.ini");
    ExpectFailedWriteChangesNothing(
        dir, [&] { profile.WriteString("Main", "Port", "80"); }, std::errc::not_a_directory,
        "folder is a file");
  }
  {
    TempDir dir;
    std::filesystem::create_directory(dir.File("main.ini"));
    Profile profile(dir.File("main.ini"));
    ExpectFailedWriteChangesNothing(
        dir, [&] { profile.WriteString("Main", "Port", "80"); }, std::errc::is_a_directory,
        "file is a folder");
  }
  {
    TempDir dir;
    Profile profile(dir.File("missing/main.ini"));
    ExpectFailedWriteChangesNothing(
        dir, [&] { profile.WriteString("Main", "Port", "80"); },
        std::errc::no_such_file_or_directory, "folder missing");
  }
}

TEST(ProfileTest, WriteThatRunsOutOfSpaceLeavesTheFileAsItWas) {
  TempDir dir;
  Profile profile(dir.File("main.ini"));
  WriteFile(profile.Path(), "; a comment long enough to pass the limit\r\n[Main]\r\nPort=8080\r\n");
  // Set only after the 62-byte file is in place, as that file itself exceeds 16 bytes. The new
  // text, two bytes shorter, still passes the limit, so the write cannot finish and must leave no
  // partial output behind.
  test::ScopedFileSizeLimit limit(16);
  ExpectFailedWriteChangesNothing(
      dir, [&] { profile.WriteString("Main", "Port", "81"); }, std::errc::file_too_large,
      "file size limit");
}

TEST(ProfileTest, PermissionBitsRefuseTheWrite) {
  {
    TempDir dir;
    Profile profile(dir.File("main.ini"));
    WriteFile(profile.Path(), "[Main]\nPort=8080\n");
    // The file itself stays writable here. With 0555 on the folder no new name can be made beside
    // it, which stops a replacement by rename.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0555), 0);
    // Root ignores these bits, hence the ordinary user. Declared after dir, this object is
    // destroyed before it.
    const test::AsOrdinaryUser ordinary(dir.Path());
    ExpectFailedWriteChangesNothing(
        dir, [&] { profile.WriteString("Main", "Port", "81"); }, std::errc::permission_denied,
        "read-only folder");
  }
  {
    TempDir dir;
    Profile profile(dir.File("main.ini"));
    WriteFile(profile.Path(), "[Main]\nPort=8080\n");
    // The reverse case: a rename needs write access to the folder alone and would succeed over a
    // 0444 file, so the refusal has to come from the file's own bits.
    ASSERT_EQ(::chmod(profile.Path().c_str(), 0444), 0);
    const test::AsOrdinaryUser ordinary(dir.Path());
    ExpectFailedWriteChangesNothing(
        dir, [&] { profile.WriteString("Main", "Port", "81"); }, std::errc::permission_denied,
        "read-only file");
  }
}

TEST(ProfileTest, OnlyTheFirstMebibyteIsRead) {
  TempDir dir;
  Profile profile(dir.File("main.ini"));
  std::string head = "[Main]\nPort=1\n";
  // The head is 14 bytes, so the filler is the bound less 15. Head, filler and one line end then
  // come to exactly the bound, and the semicolons make the filler a single comment line.
  std::string filler(kMaxProfileBytes - head.size() - 1, ';');
  // The last byte within the bound ends the filler line; AutoHide lies beyond it.
  WriteFile(profile.Path(), head + filler + "\nAutoHide=1\n");
  EXPECT_EQ(profile.ReadString("Main", "Port", "fb"), "1");
  EXPECT_EQ(profile.ReadString("Main", "AutoHide", "fb"), "fb");
  // Writing back just the part that was read would cut off the AutoHide line, so the write is
  // refused although Port lies within the bound.
  ExpectFailedWriteChangesNothing(
      dir, [&] { profile.WriteString("Main", "Port", "2"); }, std::errc::file_too_large,
      "file over the bound");

  // A file of exactly the bound is read and written whole.
  WriteFile(profile.Path(), head + filler + "\n");
  // One digit replaces another, so the file keeps its size and the read below still reaches all of
  // it.
  profile.WriteString("Main", "Port", "2");
  EXPECT_EQ(profile.ReadString("Main", "Port", "fb"), "2");
}

// A rename gives the new content to one name only: the other links of the
// file would keep the old settings as ordinary files.
TEST(ProfileTest, AFileWithOtherLinksIsNotRewritten) {
  struct Case {
    const char* label;
    // Makes main.ini (holding "[Main]\nPort=8917\n") a file of two names.
    std::function<void(const TempDir&)> link;
  };
  const Case cases[] = {
      {"a second name beside it",
       [](const TempDir& dir) { ASSERT_EQ(::link(dir.File("main.ini").c_str(), dir.File("site.ini").c_str()), 0); }},
      {"a second name in a subfolder",
       [](const TempDir& dir) {
         std::filesystem::create_directory(dir.File("conf"));
         ASSERT_EQ(::link(dir.File("main.ini").c_str(), dir.File("conf/site.ini").c_str()), 0);
       }},
      {"a symbolic link to a file of two names",
       [](const TempDir& dir) {
         // The file moves to real.ini first, so that main.ini can become a link to it. The second
         // name belongs to the target, and the link count that matters is the target's, not that
         // of the symbolic link.
         std::filesystem::rename(dir.File("main.ini"), dir.File("real.ini"));
         ASSERT_EQ(::link(dir.File("real.ini").c_str(), dir.File("copy.ini").c_str()), 0);
         std::filesystem::create_symlink("real.ini", dir.File("main.ini"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    Profile profile(dir.File("main.ini"));
    WriteFile(profile.Path(), "[Main]\nPort=8917\n");
    c.link(dir);
    ExpectFailedWriteChangesNothing(
        dir, [&] { profile.WriteString("Main", "Port", "80"); }, std::errc::too_many_links, c.label);
    // A second attempt, this time with a new key instead of a changed value, must be refused too,
    // and its message is checked for the cause and the way out.
    try {
      profile.WriteString("Main", "AutoHide", "1");
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
      const std::string what = error.what();
      // Matching from .ini on lets one pattern fit both main.ini and real.ini, whichever name the
      // message gives.
      EXPECT_NE(what.find(".ini (2 links: "), std::string::npos) << what;
      EXPECT_NE(what.find("old settings"), std::string::npos) << what;
      EXPECT_NE(what.find("remove the other links"), std::string::npos) << what;
    }
    // A write that changes nothing is no rewrite.
    EXPECT_NO_THROW(profile.WriteString("Main", "Port", "8917"));
  }

  // Once the other name is gone, the file is written.
  TempDir dir;
  Profile profile(dir.File("main.ini"));
  WriteFile(profile.Path(), "[Main]\nPort=8917\n");
  // The link count goes to 2 and back to 1, so a refusal has to rest on the present count.
  ASSERT_EQ(::link(profile.Path().c_str(), dir.File("site.ini").c_str()), 0);
  ASSERT_EQ(::unlink(dir.File("site.ini").c_str()), 0);
  profile.WriteString("Main", "Port", "80");
  EXPECT_EQ(ReadFile(profile.Path()), "[Main]\nPort=80\n");
}

TEST(ProfileTest, ReadErrorTellsWhyAReadFindsNothing) {
  struct Case {
    const char* label;
    // Puts something at the path main.ini of the folder, or nothing.
    std::function<void(const TempDir&)> make;
    // Left as {} where the read must succeed: a default error_code has the value 0 and tests as
    // false.
    std::error_code expected;
  };
  const auto error = [](std::errc code) { return std::make_error_code(code); };
  const Case cases[] = {
      {"a settings file", [](const TempDir& dir) { WriteFile(dir.File("main.ini"), "[Main]\nPort=1\n"); }, {}},
      {"an empty file", [](const TempDir& dir) { WriteFile(dir.File("main.ini"), ""); }, {}},
      {"a symbolic link to a file",
       [](const TempDir& dir) {
         WriteFile(dir.File("real.ini"), "[Main]\n");
         std::filesystem::create_symlink("real.ini", dir.File("main.ini"));
       },
       {}},
      {"no file", [](const TempDir&) {}, error(std::errc::no_such_file_or_directory)},
      {"a symbolic link to nothing",
       [](const TempDir& dir) { std::filesystem::create_symlink("gone.ini", dir.File("main.ini")); },
       error(std::errc::no_such_file_or_directory)},
      {"a folder", [](const TempDir& dir) { std::filesystem::create_directory(dir.File("main.ini")); },
       error(std::errc::is_a_directory)},
      // Nobody writes to it: a read that waited for a writer would hang here.
      {"a FIFO", [](const TempDir& dir) { ASSERT_EQ(::mkfifo(dir.File("main.ini").c_str(), 0644), 0); },
       error(std::errc::invalid_argument)},
      // A regular file of the proc file system whose first byte, at address 0
      // of the process, cannot be read: a real I/O error, for root too.
      {"a file whose read fails",
       [](const TempDir& dir) { std::filesystem::create_symlink("/proc/self/mem", dir.File("main.ini")); },
       error(std::errc::io_error)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    c.make(dir);
    const Profile profile(dir.File("main.ini"));
    EXPECT_EQ(profile.ReadError(), c.expected) << profile.ReadError().message();
    // ReadValue takes no fallback, so each failure that ReadError names must come out as no value.
    if (c.expected) {
      EXPECT_EQ(profile.ReadValue("Main", "Port"), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace orvel::platform
