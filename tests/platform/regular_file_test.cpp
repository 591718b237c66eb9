/*
 * Checks the file helpers against a folder that holds a file, a folder, a FIFO and two symbolic
 * links. One table requires OpenFile, StatFile, IsRegularFile and IsFolder to agree on the kind of
 * each name; the other tests look at the errno and descriptor that opening leaves behind.
 */
#include "platform/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/support/ordinary_user.h"
#include "tests/support/temp_dir.h"

namespace orvel::platform {
namespace {

// A folder with one of each kind of name the readers meet.
class RegularFileTest : public ::testing::Test {
 protected:
  // Runs anew for each test, so a file added by one test is not seen by another.
  RegularFileTest() {
    test::WriteFile(dir_.File("file.txt"), "text");
    ::mkdir(dir_.File("folder").c_str(), 0755);
    ::mkfifo(dir_.File("fifo").c_str(), 0600);
    ::symlink(dir_.File("file.txt").c_str(), dir_.File("link").c_str());
    ::symlink(dir_.File("gone").c_str(), dir_.File("dangling").c_str());
  }
  test::TempDir dir_;
};

TEST_F(RegularFileTest, OpeningAndStatusTellTheSameKind) {
  struct Case {
    std::string name;
    FileKind kind;
  };
  const Case cases[] = {
      {"file.txt", FileKind::RegularFile},
      {"link", FileKind::RegularFile},
      {"folder", FileKind::Folder},
      {"fifo", FileKind::Other},
      {"missing", FileKind::Missing},
      {"dangling", FileKind::Missing},
      {"file.txt/below", FileKind::NotAFolderOnTheWay},
      // The system would stop reading the name at the NUL and find file.txt.
      {std::string("file.txt\0.html", 14), FileKind::Missing},
  };
  for (const Case& c : cases) {
    // Joined as std::string, which keeps the NUL inside the 14-byte name: 8 bytes of file.txt, the
    // NUL, 5 of .html.
    const std::string path = dir_.Path() + "/" + c.name;
    FoundFile opened = OpenFile(path, O_RDONLY);
    EXPECT_EQ(opened.kind, c.kind) << c.name;
    EXPECT_EQ(opened.fd.Valid(), c.kind == FileKind::RegularFile) << c.name;
    EXPECT_EQ(StatFile(path).kind, c.kind) << c.name;
    EXPECT_EQ(IsRegularFile(path), c.kind == FileKind::RegularFile) << c.name;
    EXPECT_EQ(IsFolder(path), c.kind == FileKind::Folder) << c.name;
  }
}

TEST_F(RegularFileTest, OpenRegularFileRefusesEverythingElse) {
  struct stat info {};
  UniqueFd fd = OpenRegularFile(dir_.File("file.txt"), info);
  ASSERT_TRUE(fd.Valid());
  EXPECT_EQ(info.st_size, 4);
  EXPECT_EQ(::fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // Cleared so that the EINVAL can only come from this call.
  errno = 0;
  EXPECT_FALSE(OpenRegularFile(dir_.File("fifo"), info).Valid());
  EXPECT_EQ(errno, EINVAL) << "a FIFO is refused without blocking";
  EXPECT_FALSE(OpenRegularFile(dir_.File("folder"), info).Valid());
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(OpenRegularFile(dir_.File("missing"), info).Valid());
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(RegularFileTest, AFileThatCannotBeOpenedIsAnErrorNotAMissingName) {
  test::WriteFile(dir_.File("locked.txt"), "locked");
  ASSERT_EQ(::chmod(dir_.File("locked.txt").c_str(), 0), 0);
  // Mode 0 does not stop root from opening the file, so the test gives up that right first.
  const test::AsOrdinaryUser ordinary(dir_.Path());
  const FoundFile opened = OpenFile(dir_.File("locked.txt"), O_RDONLY);
  EXPECT_EQ(opened.kind, FileKind::Error);
  EXPECT_EQ(opened.error, EACCES);
  // Status needs search permission on the folder, not read permission on the file, so the kind is
  // still known.
  EXPECT_EQ(StatFile(dir_.File("locked.txt")).kind, FileKind::RegularFile);
}

}  // namespace
}  // namespace orvel::platform
