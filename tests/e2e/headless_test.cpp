// The built program, run headless on a temporary app folder.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/loopback_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

// A database section naming an SQLite file in the folder, so that start-up
// opens its connection without complaint.
std::string Database(const TempDir& folder) {
  return "[Database]\r\nConnectionString=Driver=SQLite3;Database=" + folder.File("main.db") + "\r\n";
}

ServerProcess StartHeadless(const TempDir& folder) {
  return ServerProcess(ORVEL_SERVER_EXE, {"--headless", "--app-folder", folder.Path()});
}

TEST(HeadlessTest, StartsOnTheConfiguredPortWritesSettingsBackAndEndsCleanlyOnSigterm) {
  TempDir folder;
  uint16_t port = FreeLoopbackPort();
  // Hexadecimal, a comment and another section must survive the settings write.
  WriteFile(folder.File("main.ini"), "; settings\r\n[Other]\r\nPort=1\r\n[main]\r\nport=$" +
                                         [&] { char hex[8]; std::snprintf(hex, sizeof hex, "%X", port); return std::string(hex); }() +
                                         "\r\nautohide=2\r\n" + Database(folder));
  ServerProcess server = StartHeadless(folder);
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(ReadFile(folder.File("main.ini")),
            "; settings\r\n[Other]\r\nPort=1\r\n[main]\r\nport=" + std::to_string(port) + "\r\nautohide=1\r\n" +
                Database(folder));
  // The other section is kept, and named once as one that is not read.
  EXPECT_EQ(server.Stderr(), "orvel-server: warning: " + folder.File("main.ini") +
                                 ":2: [Other] is no known section (known: [Main], [Database]); its keys are ignored: "
                                 "Port=1 (port " + std::to_string(port) + " is used)\n");
}

TEST(HeadlessTest, WithoutSettingsFileItStartsOnPort80AndCreatesIt) {
  TempDir folder;
  ServerProcess server = StartHeadless(folder);
  // Port 80 may be taken or need privileges on this machine; either way the
  // attempt must name port 80.
  auto status = server.WaitExit(1500ms);
  if (!status) {
    EXPECT_EQ(ReadFile(folder.File("main.ini")), "[Main]\r\nPort=80\r\nAutoHide=0\r\n");
  } else {
    EXPECT_EQ(*status, 1);
    EXPECT_NE(server.Stderr().find("port 80"), std::string::npos) << server.Stderr();
  }
}

TEST(HeadlessTest, BusyPortPrintsOneErrorLineAndExitsWithStatus1) {
  TempDir folder;
  uint16_t port = FreeLoopbackPort();
  WriteFile(folder.File("main.ini"), "[Main]\nPort=" + std::to_string(port) + "\n" + Database(folder));
  ServerProcess first = StartHeadless(folder);
  ASSERT_TRUE(first.WaitListening(port));
  TempDir second_folder;
  WriteFile(second_folder.File("main.ini"), "[Main]\nPort=" + std::to_string(port) + "\n" + Database(second_folder));
  ServerProcess second = StartHeadless(second_folder);
  EXPECT_EQ(second.WaitExit(5s), 1);
  std::string errors = second.Stderr();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_NE(errors.find("port " + std::to_string(port)), std::string::npos) << errors;
  EXPECT_NE(errors.find("in use"), std::string::npos) << errors;
  EXPECT_EQ(first.Stop(SIGINT), 0);
}

TEST(HeadlessTest, MissingDatabaseIsReportedTwiceAndTheServiceStartsAnyway) {
  TempDir folder;
  uint16_t port = FreeLoopbackPort();
  // The stored default names main.mdb in the current folder, which has none.
  WriteFile(folder.File("main.ini"), "[Main]\nPort=" + std::to_string(port) + "\n");
  ServerProcess server = StartHeadless(folder);
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(server.Stderr(), "orvel-server: Unable to locate database main.mdb.\n"
                             "orvel-server: Unable to locate database main.mdb.\n");
}

// The start line ends with the database's state: open, or why not, with the
// file, the driver, its package and the main.ini key, never the rest of the
// connection string.
TEST(HeadlessTest, StartLineSaysWhetherTheDatabaseIsOpenAndWhyNot) {
  TempDir no_drivers;  // an odbcinst.ini folder that registers no driver
  const std::string cwd = std::filesystem::current_path().string();
  struct StateCase {
    const char* label;
    std::string database;  // main.ini's [Database] section
    std::vector<std::string> environment;
    std::string expected;  // after "on port N; "; FOLDER stands for the app folder
  };
  const StateCase cases[] = {
      {"the default main.mdb is missing", "", {},
       "database closed: the database file " + cwd +
           "/main.mdb does not exist (driver MDBTools); it is the built-in default; [Database] ConnectionString in"
           " FOLDER/main.ini names another"},
      {"the SQLite driver is not installed", "SQLITE", {"ODBCSYSINI=" + no_drivers.Path()},
       "database closed: the ODBC driver \"SQLite3\" is not installed (the package libsqliteodbc provides it);"
       " [Database] ConnectionString in FOLDER/main.ini names it"},
      {"open", "SQLITE", {}, "database open (driver SQLite3, file FOLDER/main.db)"},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir folder;
    const uint16_t port = FreeLoopbackPort();
    WriteFile(folder.File("main.ini"), "[Main]\nPort=" + std::to_string(port) + "\n" +
                                           (c.database == "SQLITE" ? Database(folder) : c.database));
    ServerProcessOptions options;
    options.environment = c.environment;
    ServerProcess server(ORVEL_SERVER_EXE, {"--headless", "--app-folder", folder.Path()}, options);
    ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    std::string expected = c.expected;
    for (size_t at; (at = expected.find("FOLDER")) != std::string::npos;) expected.replace(at, 6, folder.Path());
    const std::string out = server.Stdout();
    const std::string start_line = out.substr(0, out.find('\n'));
    EXPECT_TRUE(start_line.ends_with(" on port " + std::to_string(port) + " of every IPv4 and IPv6 address; " + expected))
        << start_line;
  }
}

TEST(HeadlessTest, UnknownOptionGivesUsageAndStatus2) {
  ServerProcess server(ORVEL_SERVER_EXE, {"--bogus"});
  EXPECT_EQ(server.WaitExit(5s), 2);
  EXPECT_NE(server.Stderr().find("usage: orvel-server"), std::string::npos);
}

}  // namespace
}  // namespace orvel::test
