#include "shell/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/temp_dir.h"

namespace orvel::shell {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

std::vector<std::string> WarningTexts(const Settings& settings) {
  std::vector<std::string> texts;
  for (const SettingsWarning& warning : settings.warnings) texts.push_back(warning.text);
  return texts;
}

struct ReadCase {
  const char* label;
  std::optional<std::string> file;  // nullopt: no main.ini
  int32_t port;
  bool auto_hide;
  // The warnings, less the path of main.ini and ": " before each.
  std::vector<std::string> warnings = {};
};

TEST(SettingsTest, ReadAppliesTheIntegerAndBooleanRules) {
  const ReadCase cases[] = {
      {"no file", std::nullopt, 80, false},
      {"empty section", "[Main]\r\n", 80, false},
      {"plain values", "[Main]\r\nPort=8080\r\nAutoHide=1\r\n", 8080, true},
      {"hex port with 0x", "[Main]\nPort=0x1F90\n", 8080, false},
      {"hex port with $", "[Main]\nPort=$1F90\n", 8080, false},
      {"negative port passed on", "[Main]\nPort=-5\n", -5, false},
      {"port not a number", "[Main]\nPort=abc\n", 80, false, {"Port=abc is not a number; port 80 is used"}},
      {"a comment after the port", "[Main]\nPort=8917 ; web\n", 80, false,
       {"Port=8917 ; web is not a number; port 80 is used"}},
      {"port empty", "[Main]\nPort=\n", 80, false, {"Port= is not a number; port 80 is used"}},
      {"byte-order mark before the section", "\xEF\xBB\xBF[Main]\r\nPort=8917\r\n", 8917, false},
      {"port surrounded by blanks", "[Main]\nPort =  8081 \n", 8081, false},
      {"AutoHide 2 is true", "[Main]\nAutoHide=2\n", 80, true},
      {"AutoHide 0 is false", "[Main]\nAutoHide=0\n", 80, false},
      {"AutoHide true is not a number", "[Main]\nAutoHide=true\n", 80, false,
       {"AutoHide=true is not a number; 0 is used"}},
      {"other section ignored", "[Other]\nPort=1\nAutoHide=1\n", 80, false},
  };
  for (const ReadCase& c : cases) {
    TempDir dir;
    platform::Profile profile(MainIniPath(dir.Path() + "/"));
    if (c.file) WriteFile(profile.Path(), *c.file);
    Settings settings = ReadSettings(profile);
    EXPECT_EQ(settings.port, c.port) << c.label;
    EXPECT_EQ(settings.auto_hide, c.auto_hide) << c.label;
    std::vector<std::string> expected;
    for (const std::string& warning : c.warnings) expected.push_back(profile.Path() + ": " + warning);
    EXPECT_EQ(WarningTexts(settings), expected) << c.label;
  }
}

// A file that is there but cannot be read gives the defaults, as a missing
// one does, and one line with the reason; a missing one says nothing. (A
// file of mode 000 read by an ordinary user: tests/e2e/settings_file_test.cpp.)
TEST(SettingsTest, AFileThatCannotBeReadGivesTheDefaultsAndOneLine) {
  struct Case {
    const char* label;
    // Puts something at the path main.ini of the folder, or nothing.
    std::function<void(const TempDir&)> make;
    // The reason named, or "" for no line.
    std::string reason;
  };
  const Case cases[] = {
      {"no file", [](const TempDir&) {}, ""},
      {"a folder", [](const TempDir& dir) { std::filesystem::create_directory(dir.File("main.ini")); },
       "Is a directory"},
      // Nobody writes to it: a read that waited for a writer would hang here.
      {"a FIFO", [](const TempDir& dir) { ASSERT_EQ(::mkfifo(dir.File("main.ini").c_str(), 0644), 0); },
       "Not a regular file"},
      // The first byte of /proc/self/mem, at address 0, cannot be read.
      {"an I/O error",
       [](const TempDir& dir) { std::filesystem::create_symlink("/proc/self/mem", dir.File("main.ini")); },
       "Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    c.make(dir);
    platform::Profile profile(MainIniPath(dir.Path() + "/"));
    const Settings settings = ReadSettings(profile);
    EXPECT_EQ(settings.port, kDefaultPort);
    EXPECT_EQ(settings.auto_hide, kDefaultAutoHide);
    std::vector<std::string> expected;
    if (!c.reason.empty()) expected.push_back(profile.Path() + ": cannot be read (" + c.reason + "); the defaults are used");
    EXPECT_EQ(WarningTexts(settings), expected);
  }
}

TEST(SettingsTest, WriteCreatesTheFileAndReadsBack) {
  TempDir dir;
  platform::Profile profile(MainIniPath(dir.Path() + "/"));
  WriteSettings(profile, "80", false);
  EXPECT_EQ(ReadFile(profile.Path()), "[Main]\r\nPort=80\r\nAutoHide=0\r\n");

  WriteFile(profile.Path(), "[Main]\nAutoHide=2\nPort=1\n");
  Settings read = ReadSettings(profile);
  WriteSettings(profile, std::to_string(read.port), read.auto_hide);
  EXPECT_EQ(ReadFile(profile.Path()), "[Main]\nAutoHide=1\nPort=1\n");
}

TEST(SettingsTest, FailedPortWriteStopsBeforeAutoHide) {
  TempDir dir;
  // A folder where main.ini should be makes every write fail, even for root.
  std::filesystem::create_directory(dir.File("main.ini"));
  platform::Profile profile(MainIniPath(dir.Path() + "/"));
  EXPECT_THROW(WriteSettings(profile, "80", true), std::system_error);
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("main.ini")));
}

struct PortBoxCase {
  const char* label;
  std::string text;
  int32_t expected;
};

TEST(SettingsTest, PortBoxSkipsOnlyLeadingBlanks) {
  const PortBoxCase cases[] = {
      {"plain", "8081", 8081},
      {"leading blank", " 8081", 8081},
      {"leading tab", "\t8081", 8081},
      {"leading blanks mixed", " \t 8081", 8081},
      {"trailing blank", "8081 ", 80},
      {"letters", "abc", 80},
      {"empty", "", 80},
      {"blanks only", "   ", 80},
      {"hex", " $1F90", 8080},
      {"negative", "-1", -1},
  };
  for (const PortBoxCase& c : cases) {
    EXPECT_EQ(PortBoxValue(c.text), c.expected) << c.label;
  }
}

TEST(SettingsTest, MainIniLiesInTheAppFolder) {
  EXPECT_EQ(MainIniPath("/srv/app/"), "/srv/app/main.ini");
  EXPECT_EQ(MainIniPath("/"), "/main.ini");
}

}  // namespace
}  // namespace orvel::shell
