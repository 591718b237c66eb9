#include "shell/settings_leftovers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/folder_snapshot.h"
#include "tests/support/temp_dir.h"

namespace orvel::shell {
namespace {

using test::TempDir;
using test::WriteFile;

// The id of a process that has ended and been reaped: no process has it
// until the system hands it out again, which takes a full round of ids.
pid_t EndedProcessId() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return child;
}

TEST(SettingsLeftoversTest, OnlyTemporaryFilesOfMainIniWhoseWriterIsGoneAreRemoved) {
  TempDir dir;
  const std::string gone = std::to_string(EndedProcessId());
  const std::string running = std::to_string(::getpid());
  const std::string leftover = ".main.ini.tmp" + gone + "-0";
  const std::string second_leftover = ".main.ini.tmp" + gone + "-17";
  WriteFile(dir.File(leftover), "[Database]\r\nConnectionString=Pwd=secret\r\n");
  WriteFile(dir.File(second_leftover), "[Main]\r\n");
  // Kept: the file of a process that runs (this one), which may be writing
  // it now; names of another form; what is no regular file.
  const std::vector<std::string> kept = {
      ".main.ini.tmp" + running + "-0",
      ".main.ini.tmp0" + gone + "-0",
      "main.ini.tmp" + gone + "-0",
      ".main.ini.tmp" + gone + "-0.bak",
      ".site.ini.tmp" + gone + "-0",
      ".main.ini.tmp" + gone,
      "main.ini",
      "index.htm",
  };
  for (const std::string& name : kept) WriteFile(dir.File(name), name);
  std::filesystem::create_directory(dir.File(".main.ini.tmp" + gone + "-1"));
  WriteFile(dir.File("target.txt"), "a link's target");
  std::filesystem::create_symlink("target.txt", dir.File(".main.ini.tmp" + gone + "-2"));
  std::map<std::string, std::string> expected = test::FolderSnapshot(dir.Path());
  expected.erase(dir.File(leftover));
  expected.erase(dir.File(second_leftover));

  std::vector<SettingsLeftover> removed = RemoveSettingsLeftovers(dir.Path() + "/");

  EXPECT_EQ(test::FolderSnapshot(dir.Path()), expected);
  ASSERT_EQ(removed.size(), 2u);
  std::sort(removed.begin(), removed.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  EXPECT_EQ(removed[0].path, dir.File(leftover));
  EXPECT_EQ(removed[1].path, dir.File(second_leftover));
  for (const SettingsLeftover& one : removed) {
    EXPECT_EQ(std::to_string(one.writer), gone);
    EXPECT_FALSE(one.error) << one.error.message();
  }
  EXPECT_EQ(SettingsLeftoverLine(removed[0]),
            "removed " + dir.File(leftover) + ", left by a settings write of process " + gone + " that did not finish");
  // Nothing is left to find the second time.
  EXPECT_TRUE(RemoveSettingsLeftovers(dir.Path() + "/").empty());
}

TEST(SettingsLeftoversTest, AFolderThatCannotBeListedGivesNothingAndAFailedRemovalIsNamed) {
  TempDir dir;
  EXPECT_TRUE(RemoveSettingsLeftovers(dir.File("missing/")).empty());
  const SettingsLeftover failed{.path = "/srv/site/.main.ini.tmp42-0",
                                .writer = 42,
                                .error = std::make_error_code(std::errc::permission_denied)};
  EXPECT_EQ(SettingsLeftoverLine(failed),
            "cannot remove /srv/site/.main.ini.tmp42-0, left by a settings write of process 42 that did not finish "
            "(Permission denied)");
}

}  // namespace
}  // namespace orvel::shell
