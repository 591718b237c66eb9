#include "platform/atomic_file_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "tests/support/file_size_limit.h"
#include "tests/support/folder_snapshot.h"
#include "tests/support/temp_dir.h"

namespace orvel::platform {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

mode_t PermissionBits(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Sets the process's umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

TEST(AtomicFileWriteTest, NewContentTakesTheOldFilesBitsOrTheUmasksAndReplacesALink) {
  ScopedUmask umask(027);
  TempDir dir;
  WriteFile(dir.File("kept"), "old content, longer than the new");
  ASSERT_EQ(::chmod(dir.File("kept").c_str(), 0604), 0);
  WriteFile(dir.File("target"), "the link's target");
  ASSERT_EQ(::chmod(dir.File("target").c_str(), 0600), 0);
  std::filesystem::create_symlink("target", dir.File("link"));
  struct Case {
    const char* label;
    const char* name;
    mode_t expected_bits;
  };
  const Case cases[] = {
      {"new file: 0666 less the umask", "new", 0640},
      {"existing file: its own bits", "kept", 0604},
      {"symbolic link: replaced by a new file", "link", 0640},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteFileAtomically(dir.File(c.name), std::string("new\0bytes", 9)), std::nullopt) << c.label;
    EXPECT_EQ(ReadFile(dir.File(c.name)), std::string("new\0bytes", 9)) << c.label;
    EXPECT_FALSE(std::filesystem::is_symlink(dir.File(c.name))) << c.label;
    EXPECT_EQ(PermissionBits(dir.File(c.name)), c.expected_bits) << c.label;
  }
  EXPECT_EQ(ReadFile(dir.File("target")), "the link's target");
  EXPECT_EQ(WriteFileAtomically(dir.File("new"), ""), std::nullopt);
  EXPECT_EQ(ReadFile(dir.File("new")), "");
  EXPECT_EQ(test::FolderSnapshot(dir.Path()).size(), 4u) << "a temporary file was left";
}

// Each failure is built so that it happens for root too, whom permission bits
// do not stop; each leaves the folder exactly as it was.
TEST(AtomicFileWriteTest, AFailedStepLeavesTheFolderAsItWas) {
  struct FailureCase {
    const char* label;
    std::function<void(const TempDir&)> prepare;
    std::string name;
    FileWriteStep step;
    std::errc error;
  };
  const FailureCase cases[] = {
      {"folder missing", [](const TempDir&) {}, "missing/page.html", FileWriteStep::kCreate,
       std::errc::no_such_file_or_directory},
      {"folder is a file", [](const TempDir& dir) { WriteFile(dir.File("plain"), "x"); }, "plain/page.html",
       FileWriteStep::kCreate, std::errc::not_a_directory},
      {"a folder in the file's place",
       [](const TempDir& dir) { std::filesystem::create_directory(dir.File("page.html")); }, "page.html",
       FileWriteStep::kReplace, std::errc::is_a_directory},
      {"disk full (a file size limit below the content)",
       [](const TempDir& dir) { WriteFile(dir.File("page.html"), "old page\r\n"); }, "page.html",
       FileWriteStep::kWrite, std::errc::file_too_large},
  };
  const std::string content(64, 'n');
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    c.prepare(dir);
    const std::map<std::string, std::string> before = test::FolderSnapshot(dir.Path());
    std::optional<FileWriteFailure> failure;
    {
      std::optional<test::ScopedFileSizeLimit> limit;
      if (c.step == FileWriteStep::kWrite) limit.emplace(content.size() / 2);
      failure = WriteFileAtomically(dir.File(c.name), content);
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->step, c.step);
    EXPECT_EQ(failure->error, std::make_error_code(c.error));
    EXPECT_EQ(test::FolderSnapshot(dir.Path()), before);
  }
}

}  // namespace
}  // namespace orvel::platform
