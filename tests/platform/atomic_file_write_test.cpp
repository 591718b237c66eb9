/*
 * Checks that WriteFileAtomically either puts the whole new content in place or reports the failed
 * step and leaves the folder as it was. Folder snapshots taken around the calls reveal leftover
 * temporary files. The name tests cover the other half of the contract: IsTemporaryNameOf and
 * TemporaryNameOwner recognise names of the form ".name.tmp<process id>-<counter>", and an inotify
 * watch confirms that the writer really uses that form. Umask and file size limit belong to the
 * whole process, so scoped objects set them for a short time only.
 */
#include "platform/atomic_file_write.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/folder_snapshot.h"
#include "tests/support/temp_dir.h"

namespace orvel::platform {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Uses lstat so that a link is not followed to its target's bits. The mask also keeps the set-id
// and sticky bits. If the call fails, the zeroed structure gives 0 and the test is marked as
// failed.
mode_t PermissionBits(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Sets the process's umask for the life of the object.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, which is the only way it offers to learn the old one; the
  // destructor needs it.
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

TEST(AtomicFileWriteTest, NewContentTakesTheOldFilesBitsOrTheUmasksAndReplacesALink) {
  // With 027 a new file gets 0666 less 027, which is 0640. The existing file's 0604 would shrink
  // to 0600 under this mask, so finding 0604 afterwards shows that its bits were carried over
  // unmasked.
  ScopedUmask umask(027);
  TempDir dir;
  WriteFile(dir.File("kept"), "old content, longer than the new");
  ASSERT_EQ(::chmod(dir.File("kept").c_str(), 0604), 0);
  WriteFile(dir.File("target"), "the link's target");
  // Unlike the 0640 expected at the link's name, so bits taken from the link's target would show
  // up.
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
    // The length 9 is given because the content holds a zero byte; without it the string would end
    // after "new".
    EXPECT_EQ(WriteFileAtomically(dir.File(c.name), std::string("new\0bytes", 9)), std::nullopt) << c.label;
    EXPECT_EQ(ReadFile(dir.File(c.name)), std::string("new\0bytes", 9)) << c.label;
    EXPECT_FALSE(std::filesystem::is_symlink(dir.File(c.name))) << c.label;
    EXPECT_EQ(PermissionBits(dir.File(c.name)), c.expected_bits) << c.label;
  }
  EXPECT_EQ(ReadFile(dir.File("target")), "the link's target");
  EXPECT_EQ(WriteFileAtomically(dir.File("new"), ""), std::nullopt);
  EXPECT_EQ(ReadFile(dir.File("new")), "");
  // The four are kept, target, link and new.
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
  // The cases fail at different steps. When a folder stands in the file's place, the failure comes
  // only at the replacing step, after the temporary file has been made, so an unchanged folder
  // there shows that the file was removed again.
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
      // Stays empty except in the write case, where the 64 bytes of content meet a limit of 32.
      // The inner block ends the limit before the folder is read again and before the next case
      // prepares its files.
      std::optional<test::ScopedFileSizeLimit> limit;
      if (c.step == FileWriteStep::kWrite) limit.emplace(content.size() / 2);
      failure = WriteFileAtomically(dir.File(c.name), content);
    }
    // Stops the test here when the write succeeded, since the lines below read through the
    // optional.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->step, c.step);
    EXPECT_EQ(failure->error, std::make_error_code(c.error));
    EXPECT_EQ(test::FolderSnapshot(dir.Path()), before);
  }
}

// The two expectations are separate because a name can have the temporary form while its number
// could not be a process id; such a name is temporary but has no owner.
struct TemporaryNameCase {
  const char* label;
  std::string candidate;
  bool is_temporary;
  std::optional<pid_t> owner;
};

TEST(AtomicFileWriteTest, TemporaryNamesAreToldFromAllOthers) {
  const std::string long_name(250, 'n');
  // The largest process id accepted is 2147483647, the top of a signed 32-bit number; one more
  // gives no owner. The counter is judged by its digits alone: 184467440737095516150 is ten times
  // the largest 64-bit value and still passes.
  const TemporaryNameCase cases[] = {
      {"plain", ".main.ini.tmp4242-0", true, 4242},
      {"a long counter", ".main.ini.tmp1-184467440737095516150", true, 1},
      {"the largest process id", ".main.ini.tmp2147483647-3", true, 2147483647},
      // Digits the writer never writes: withheld as temporary names, but no
      // process made them.
      {"a process id past the largest", ".main.ini.tmp2147483648-3", true, std::nullopt},
      {"a leading zero", ".main.ini.tmp04242-0", true, std::nullopt},
      {"process id 0", ".main.ini.tmp0-0", true, std::nullopt},
      // Near misses.
      {"no leading dot", "main.ini.tmp4242-0", false, std::nullopt},
      {"two leading dots", "..main.ini.tmp4242-0", false, std::nullopt},
      {"no dash", ".main.ini.tmp4242", false, std::nullopt},
      {"no process id", ".main.ini.tmp-0", false, std::nullopt},
      {"no counter", ".main.ini.tmp4242-", false, std::nullopt},
      {"a third number", ".main.ini.tmp4242-0-1", false, std::nullopt},
      {"something after the counter", ".main.ini.tmp4242-0.bak", false, std::nullopt},
      {"a sign", ".main.ini.tmp+4242-0", false, std::nullopt},
      {"a blank", ".main.ini.tmp 4242-0", false, std::nullopt},
      {"hexadecimal", ".main.ini.tmp0x10-0", false, std::nullopt},
      {"another letter case of the name", ".MAIN.INI.tmp4242-0", false, std::nullopt},
      {"another letter case of .tmp", ".main.ini.TMP4242-0", false, std::nullopt},
      {"no dot before tmp", ".main.initmp4242-0", false, std::nullopt},
      {"another file's name", ".site.ini.tmp4242-0", false, std::nullopt},
      {"the name with more before it", ".old-main.ini.tmp4242-0", false, std::nullopt},
      {"the file itself", "main.ini", false, std::nullopt},
      {"a hidden copy", ".main.ini", false, std::nullopt},
      {"empty", "", false, std::nullopt},
  };
  for (const TemporaryNameCase& c : cases) {
    EXPECT_EQ(IsTemporaryNameOf(c.candidate, "main.ini"), c.is_temporary) << c.label;
    EXPECT_EQ(TemporaryNameOwner(c.candidate, "main.ini"), c.owner) << c.label;
  }
  // A long name is cut to its first 200 bytes.
  EXPECT_TRUE(IsTemporaryNameOf("." + long_name.substr(0, 200) + ".tmp7-1", long_name));
  // Uncut, the 250 bytes with the dot and ".tmp7-1" would make 258, past the usual limit of 255
  // bytes for a file name; cut to 200 they make 208. The cut has to be exact, so both the full
  // name and one of 199 bytes are refused.
  EXPECT_EQ(TemporaryNameOwner("." + long_name.substr(0, 200) + ".tmp7-1", long_name), 7);
  EXPECT_FALSE(IsTemporaryNameOf("." + long_name + ".tmp7-1", long_name));
  EXPECT_FALSE(IsTemporaryNameOf("." + long_name.substr(0, 199) + ".tmp7-1", long_name));
}

// The names the writer makes are the ones the rule above recognises, with
// the writer's own process id: whoever cleans up or withholds them by the
// rule finds every one.
TEST(AtomicFileWriteTest, TheWriterNamesItsTemporaryFilesByTheRule) {
  TempDir dir;
  // Non-blocking, so that the read loop below ends with an error once the queue is empty instead
  // of waiting for more events.
  const platform::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  // Has to be in place before the first write. Only creation is watched: renaming a temporary file
  // to its final name is reported as a move, so the final names do not appear in the list.
  ASSERT_GE(::inotify_add_watch(watch.Get(), dir.Path().c_str(), IN_CREATE), 0);
  const std::string long_name(250, 'n');
  // main.ini is written twice, first as a new file and then over an existing one, and the two
  // temporary names must differ.
  for (const std::string& name : {std::string("main.ini"), std::string("main.ini"), long_name}) {
    ASSERT_EQ(WriteFileAtomically(dir.File(name), "[Main]\r\n"), std::nullopt) << name;
  }
  // Every event was queued before the writes returned.
  std::vector<std::string> created;
  // Events are read in place through a pointer to inotify_event, so the buffer needs that type's
  // alignment.
  alignas(inotify_event) char buffer[16 * 1024];
  ssize_t got = 0;
  while ((got = ::read(watch.Get(), buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      created.emplace_back(event->name);
      // Events vary in size: len counts the name with its padding of zero bytes, so the next event
      // starts after the fixed part plus len.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ASSERT_EQ(created.size(), 3u);
  for (std::size_t i = 0; i < created.size(); ++i) {
    // Events arrive in the order of the writes, so the first two belong to main.ini and the third
    // to the long name.
    const std::string name = i < 2 ? "main.ini" : long_name;
    EXPECT_TRUE(IsTemporaryNameOf(created[i], name)) << created[i];
    EXPECT_EQ(TemporaryNameOwner(created[i], name), ::getpid()) << created[i];
  }
  EXPECT_NE(created[0], created[1]) << "each write takes a name of its own";
}

}  // namespace
}  // namespace orvel::platform
