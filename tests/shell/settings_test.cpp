/*
 * Checks how the text of main.ini becomes a port, an address and an auto-hide flag with a list of
 * warnings, how the values are written back, and how the port box is read. The large table hands
 * text straight to SettingsFromText, while the file tests go through a Profile in a temporary
 * folder. A bad entry does not stop the reading: the settings still come back filled, and a
 * warning says what is used. Each warning also carries a flag that tells whether the problem
 * affects the start.
 */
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

// Drops the affects_start flags, for a test that compares the wording alone.
std::vector<std::string> WarningTexts(const Settings& settings) {
  std::vector<std::string> texts;
  for (const SettingsWarning& warning : settings.warnings) texts.push_back(warning.text);
  return texts;
}

// One main.ini text, the values it gives and the lines it reports.
struct CheckCase {
  const char* label;
  std::string text;
  // Signed and wider than a real port, because numbers such as 70000 and -5 are kept as they were
  // read.
  int32_t port;
  std::string address;
  // The warnings, less "<path>:" before each; `start` is affects_start.
  std::vector<std::pair<std::string, bool>> warnings = {};
  // Stands last with a default, so most cases can leave it out. A case that sets it has to write
  // the empty warnings list before it.
  bool auto_hide = false;
};

// Every problem is named once, with its line, key, value and what is used;
// the values stay what the reading rules make of the file.
TEST(SettingsTest, EachProblemOfTheFileIsOneLineAndTheValuesKeepTheirRules) {
  // Ends the warnings of problems that cost the file its port, and those warnings all affect the
  // start.
  const std::string used_80 = "; port 80 is used";
  // Shared by the port and address cases. A ; or # after a value does not end it: "8932 ; my port"
  // is taken whole, is no number, and gives port 80 instead of 8932.
  const std::string comment = " holds a comment after its value, and comments stand on lines of their own in main.ini, "
                              "so the value is ";
  const CheckCase cases[] = {
      {"no problem", "[Main]\r\nPort=8080\r\nAutoHide=1\r\n", 8080, "*", {}, true},
      {"empty file", "", 80, "*"},
      {"names in any case, blanks around", "\xEF\xBB\xBF[main]\nport =  0x1F90 \nAUTOHIDE=2\n", 8080, "*", {}, true},
      {"hex port with $", "[Main]\nPort=$1F90\n", 8080, "*"},
      {"comments of both kinds pass", "; mine\n# also mine\n[Main]\n#Port=1\n; Port=2\nPort=8081\n", 8081, "*"},
      {"misspelt section", "[Mian]\nPort=8932\n", 80, "*",
       {{"1: [Mian] is no known section (did you mean [Main]?); its keys are ignored: Port=8932 (port 80 is used)",
         true}}},
      {"unknown section far from any", "[Logging]\nLevel=3\n", 80, "*",
       {{"1: [Logging] is no known section (known: [Main], [Database]); its keys are ignored: Level=3", false}}},
      {"misspelt key", "[Main]\nProt=8932\n", 80, "*",
       {{"2: Prot=8932 is no known key of [Main] and is ignored (did you mean Port?)" + used_80, true}}},
      {"unknown key far from any", "[Main]\nColour=blue\n", 80, "*",
       {{"2: Colour=blue is no known key of [Main] and is ignored", false}}},
      {"comment after the port", "[Main]\nPort=8932 ; my port\n", 80, "*",
       {{"2: Port=8932 ; my port" + comment + "not a number" + used_80, true}}},
      {"comment after the port without blanks", "[Main]\nPort=8932;web\n", 80, "*",
       {{"2: Port=8932;web" + comment + "not a number" + used_80, true}}},
      {"port not a number", "[Main]\nPort=abc\n", 80, "*", {{"2: Port=abc is not a number" + used_80, true}}},
      {"port empty", "[Main]\nPort=\n", 80, "*", {{"2: Port= is not a number" + used_80, true}}},
      {"port above 65535", "[Main]\nPort=70000\n", 70000, "*",
       {{"2: Port=70000 is outside 1-65535; port 70000 is tried, and the start fails", true}}},
      {"negative port passed on", "[Main]\nPort=-5\n", -5, "*",
       {{"2: Port=-5 is outside 1-65535; port -5 is tried, and the start fails", true}}},
      {"port 0: a free port, no mistake", "[Main]\nPort=0\n", 0, "*"},
      {"AutoHide not a number", "[Main]\nAutoHide=true\n", 80, "*",
       {{"2: AutoHide=true is not a number; 0 is used", false}}},
      {"negative time limit", "[Main]\nPluginTimeLimit=-1\n", 80, "*",
       {{"2: PluginTimeLimit=-1 is negative; 60 s is used", false}}},
      {"IPv4 address", "[Main]\nAddress=127.0.0.1\n", 80, "127.0.0.1"},
      {"IPv6 address", "[Main]\nAddress=::1\n", 80, "::1"},
      {"IPv6 address in brackets", "[Main]\nAddress=[::1]\n", 80, "[::1]"},
      {"localhost", "[Main]\nAddress=LocalHost\n", 80, "LocalHost"},
      {"every address written out", "[Main]\nAddress=*\n", 80, "*"},
      {"empty address", "[Main]\nAddress=\n", 80, "*"},
      {"host name is no address", "[Main]\nAddress=example.org\n", 80, "localhost",
       {{"2: Address=example.org is not an address (a numeric IPv4 or IPv6 address, localhost or *); "
         "localhost (127.0.0.1 and ::1) is used",
         true}}},
      {"comment after the address", "[Main]\nAddress=192.168.1.5 # lan\n", 80, "localhost",
       {{"2: Address=192.168.1.5 # lan" + comment +
             "not an address (a numeric IPv4 or IPv6 address, localhost or *); localhost (127.0.0.1 and ::1) is used",
         true}}},
      {"key before any section", "Port=8080\n[Main]\n", 80, "*",
       {{"1: Port=8080 stands before any section and is ignored (it belongs under [Main])" + used_80, true}}},
      {"key that comes again", "[Main]\nPort=8080\nPort=9090\n", 8080, "*",
       {{"3: Port=9090 comes again and is ignored; line 2 counts: port 8080 is used", true}}},
      {"section that comes again", "[Main]\nPort=8080\n[Database]\n[Main]\nPort=9090\n", 8080, "*",
       {{"4: [Main] comes again; only the first [Main] is read; its keys are ignored: Port=9090 (port 8080 is used)",
         true}}},
      {"line that is no entry", "[Main]\nPort 8080\n", 80, "*",
       {{"2: \"Port 8080\" is no [section], key=value or ;comment line; it is ignored", false}}},
      {"misspelt database key hides its value", "[Database]\nConectionString=Driver=PostgreSQL;PWD=secret\n", 80, "*",
       {{"2: ConectionString=(value not shown) is no known key of [Database] and is ignored (did you mean "
         "ConnectionString?); the built-in database main.mdb is used",
         true}}},
      {"database key in the wrong section", "[Main]\nConnectionString=Driver=SQLite3;Database=x.db\n", 80, "*",
       {{"2: ConnectionString=(value not shown) is no known key of [Main] and is ignored (it belongs under "
         "[Database]); the built-in database main.mdb is used",
         true}}},
      {"a password in any value is not shown", "[Main]\nUser=me;Password=secret\n", 80, "*",
       {{"2: User=(value not shown) is no known key of [Main] and is ignored", false}}},
      {"several problems in line order", "[Main]\nPrt=1\nPort=x\n[Mian]\n", 80, "*",
       {{"2: Prt=1 is no known key of [Main] and is ignored (did you mean Port?)" + used_80, true},
        {"3: Port=x is not a number" + used_80, true},
        {"4: [Mian] is no known section (did you mean [Main]?)", false}}},
  };
  // Serves only as the start of each warning; the text that is read comes from the case.
  const std::string path = "/srv/www/main.ini";
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Settings settings = SettingsFromText(path, c.text);
    // Two rules meet here. Text that is no number gives 80, but a number outside the range is
    // kept, so that 70000 is tried and the start fails instead of the server quietly taking
    // another port.
    EXPECT_EQ(settings.port, c.port);
    // An address that cannot be used narrows to localhost and does not widen to *, so a mistyped
    // address does not open the server to the network. An empty value counts as not set and gives
    // *.
    EXPECT_EQ(settings.address, c.address);
    EXPECT_EQ(settings.auto_hide, c.auto_hide);
    std::vector<SettingsWarning> expected;
    // The flag follows the effect and not the kind of problem: [Mian] above Port=8932 affects the
    // start because a port is lost, while [Mian] with no keys under it does not.
    for (const auto& [text, start] : c.warnings) expected.push_back({.text = path + ":" + text, .affects_start = start});
    // Comparing whole lists also fails on an extra warning, a missing one or a changed order.
    EXPECT_EQ(settings.warnings, expected);
  }
}

// A stray huge or binary file makes a bounded report: each quote is cut, and
// past 20 problems one line counts the rest.
TEST(SettingsTest, TheReportOfAFileThatIsNoSettingsFileIsBounded) {
  const std::string path = "/srv/www/main.ini";
  // A number of 300 digits counts as no number, unlike 70000, so port 80 is used. The quote keeps
  // 100 of the digits and marks the cut with "...".
  const Settings long_value = SettingsFromText(path, "[Main]\nPort=" + std::string(300, '9') + "\n");
  ASSERT_EQ(long_value.warnings.size(), 1u);
  EXPECT_EQ(long_value.warnings[0].text, path + ":2: Port=" + std::string(100, '9') + "... is not a number; port 80 is used");

  std::string garbage = "[Main]\n";
  for (int i = 0; i < 24; ++i) garbage += "garbage\n";
  garbage += "Port=x\n";
  const Settings many = SettingsFromText(path, garbage);
  ASSERT_EQ(many.warnings.size(), 21u);
  EXPECT_EQ(many.warnings[19].text, path + ":21: \"garbage\" is no [section], key=value or ;comment line; it is ignored");
  // The port's problem is among those counted, so the count changes the start.
  EXPECT_EQ(many.warnings[20], (SettingsWarning{.text = path + ": 5 more problems are not named", .affects_start = true}));
}

// The values a check reads are those a profile read finds, key by key.
TEST(SettingsTest, ValuesAreWhereAProfileReadFindsThem) {
  TempDir dir;
  platform::Profile profile(MainIniPath(dir.Path() + "/"));
  // Only 8081 may count: Port=1 stands before any section, port=2 repeats the key in another case,
  // and Port=3 lies in a second [Main].
  WriteFile(profile.Path(), "Port=1\n[Main]\r\n; x\r\nPort = 8081\r\nport=2\r\n[Main]\nPort=3\n");
  // Keeps the two readers in step. The literal in the next check is needed as well, since both
  // could agree on a wrong value.
  EXPECT_EQ(ReadSettings(profile).port, profile.ReadInteger("Main", "Port", 80));
  EXPECT_EQ(ReadSettings(profile).port, 8081);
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
  // The setups fail at different stages. The folder and the FIFO are no regular files, while the
  // link leads to something the system reports as a regular file, so there the read itself has to
  // fail.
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
    // Has to come before ReadSettings, which must find the prepared object at the path.
    c.make(dir);
    platform::Profile profile(MainIniPath(dir.Path() + "/"));
    const Settings settings = ReadSettings(profile);
    EXPECT_EQ(settings.port, kDefaultPort);
    EXPECT_EQ(settings.auto_hide, kDefaultAutoHide);
    std::vector<std::string> expected;
    // No line number follows the path, unlike in the warnings about the text, because no line was
    // read.
    if (!c.reason.empty()) expected.push_back(profile.Path() + ": cannot be read (" + c.reason + "); the defaults are used");
    EXPECT_EQ(WarningTexts(settings), expected);
  }
}

TEST(SettingsTest, WriteCreatesTheFileAndReadsBack) {
  TempDir dir;
  platform::Profile profile(MainIniPath(dir.Path() + "/"));
  // With no file there, the write makes the section and both keys with CRLF line ends.
  WriteSettings(profile, "80", false);
  EXPECT_EQ(ReadFile(profile.Path()), "[Main]\r\nPort=80\r\nAutoHide=0\r\n");

  // An existing file is changed in place: its LF line ends and the order of its keys stay.
  // AutoHide=2 is read as true and comes back as 1, so the number itself does not survive the
  // round trip.
  WriteFile(profile.Path(), "[Main]\nAutoHide=2\nPort=1\n");
  Settings read = ReadSettings(profile);
  WriteSettings(profile, std::to_string(read.port), read.auto_hide);
  EXPECT_EQ(ReadFile(profile.Path()), "[Main]\nAutoHide=1\nPort=1\n");
}

// The port is written first, and its failure must reach the caller as an exception instead of
// going on to the second key.
TEST(SettingsTest, FailedPortWriteStopsBeforeAutoHide) {
  TempDir dir;
  // A folder where main.ini should be makes every write fail, even for root.
  std::filesystem::create_directory(dir.File("main.ini"));
  platform::Profile profile(MainIniPath(dir.Path() + "/"));
  EXPECT_THROW(WriteSettings(profile, "80", true), std::system_error);
  // The failed write must leave nothing behind inside the folder that stands in the file's place.
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("main.ini")));
}

struct PortBoxCase {
  const char* label;
  std::string text;
  int32_t expected;
};

// Blanks and tabs are skipped only in front; one at the end makes the whole text unreadable and
// gives 80. A number is passed on even if it is no valid port, so "-1" stays -1. In " $1F90" the
// blank is skipped before the hexadecimal sign is read, which gives 8080.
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

// The folder comes with its closing slash and the file name is put straight after it, which is why
// the tests above add "/" to the temporary folder's path. The root folder gives /main.ini with a
// single slash.
TEST(SettingsTest, MainIniLiesInTheAppFolder) {
  EXPECT_EQ(MainIniPath("/srv/app/"), "/srv/app/main.ini");
  EXPECT_EQ(MainIniPath("/"), "/main.ini");
}

}  // namespace
}  // namespace orvel::shell
