/*
 * Checks how an app folder gets its first files, for the system service and for a single user. The
 * text of SeededMainIni is pinned down first; the later tests then take its result as the expected
 * main.ini, so they follow a change of the seeded settings by themselves. The folder tests work on
 * real files in temporary folders.
 */
#include "shell/app_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/temp_dir.h"

namespace orvel::shell {
namespace {

using test::FileExists;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

TEST(SeededMainIniTest, NamesThePortAndADatabaseBesideTheFolder) {
  EXPECT_EQ(SeededMainIni("/var/lib/orvel-server"),
            "[Main]\r\nPort=8917\r\nAutoHide=0\r\n[Database]\r\n"
            "ConnectionString=Driver=SQLite3;Database=/var/lib/orvel-server/main.db\r\n");
  EXPECT_NE(SeededMainIni("/").find("Database=/main.db\r\n"), std::string::npos) << "no double slash";
}

// The system service's folder: systemd makes it empty, and the first start
// seeds it; a folder that holds anything is the user's and stays as it is.
TEST(SeedEmptyAppFolderTest, OnlyAnEmptyOrMissingFolderIsSeeded) {
  TempDir state;
  const std::string www = state.File("www");
  struct SeedCase {
    const char* label;
    bool make_folder;
    const char* existing_file;  // put into the folder first, or null
    bool seeded;
  };
  const SeedCase cases[] = {
      {"empty, as StateDirectory= makes it", true, nullptr, true},
      {"missing in a folder that exists", false, nullptr, true},
      {"holds a site without main.ini", true, "index.htm", false},
      {"holds only a hidden file", true, ".keep", false},
  };
  for (const SeedCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, files left by the case before would make the folder count as occupied.
    std::filesystem::remove_all(www);
    if (c.make_folder) std::filesystem::create_directory(www);
    if (c.existing_file != nullptr) WriteFile(www + "/" + c.existing_file, "mine");
    EXPECT_EQ(SeedEmptyAppFolder(www + "/"), c.seeded);
    if (c.seeded) {
      // The database goes beside www, not into it: the ini names the parent of the seeded folder.
      EXPECT_EQ(ReadFile(www + "/main.ini"), SeededMainIni(state.Path()));
      EXPECT_NE(ReadFile(www + "/index.htm").find("Orvel Server is running"), std::string::npos);
    } else {
      // A case that is not seeded must name a file, since adding a null pointer to a string is
      // undefined.
      EXPECT_EQ(ReadFile(www + "/" + c.existing_file), "mine");
      EXPECT_FALSE(FileExists(www + "/main.ini"));
    }
  }
  // Only the last folder of the path is created; a missing parent is an error.
  EXPECT_THROW(SeedEmptyAppFolder(state.File("no/such/www/")), std::system_error);
}

// The per-user folder and the service's get their files from one place; the
// per-user one listens on this computer only.
TEST(PrepareUserAppFolderTest, MakesTheFolderSeededAsTheServicesAndLeavesAnExistingOne) {
  TempDir home;
  const std::string data = home.File(".local/share/orvel-server");
  EXPECT_TRUE(PrepareUserAppFolder(data + "/www/"));
  const std::string ini = ReadFile(data + "/www/main.ini");
  EXPECT_NE(ini.find("\r\nAddress=localhost\r\n"), std::string::npos) << ini;
  EXPECT_EQ(SeededMainIni(data).find("Address"), std::string::npos) << "the service listens on every address";
  std::string without_address;
  // Splits at CRLF and steps over its two characters. The text must end in CRLF: a last line
  // without it would give npos, and npos + 2 wraps to 1.
  for (size_t at = 0, end; at < ini.size(); at = end + 2) {
    end = ini.find("\r\n", at);
    const std::string line = ini.substr(at, end - at);
    if (!line.starts_with(";") && !line.starts_with("Address=")) without_address += line + "\r\n";
  }
  EXPECT_EQ(without_address, SeededMainIni(data));
  struct stat info {};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "new data folders are the user's alone";
  // A second seeding would put back port 8917, so Port=1 surviving shows that the file was left
  // alone.
  WriteFile(data + "/www/main.ini", "[Main]\r\nPort=1\r\n");
  EXPECT_FALSE(PrepareUserAppFolder(data + "/www/"));
  EXPECT_EQ(ReadFile(data + "/www/main.ini"), "[Main]\r\nPort=1\r\n");
}

}  // namespace
}  // namespace orvel::shell
