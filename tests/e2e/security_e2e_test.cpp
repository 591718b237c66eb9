// What the built program prints about outside input, run headless: a
// connection string (which may hold a password) never reaches stdout or
// stderr, whatever the driver says when it fails, and the texts of request
// paths reach the terminal only escaped.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/loopback_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_lines.h"

namespace orvel::test {
namespace {

constexpr std::string_view kPassword = "hunter2";
constexpr std::string_view kErrorPrefix = "orvel-server: ";

// Writes main.ini with the port and the database connection string, then
// starts the program headless on the folder.
ServerProcess StartHeadless(const TempDir& folder, uint16_t port, const std::string& connection_string) {
  WriteFile(folder.File("main.ini"),
            "[Main]\nPort=" + std::to_string(port) + "\n[Database]\nConnectionString=" + connection_string + "\n");
  return ServerProcess(ORVEL_SERVER_EXE, {"--headless", "--app-folder", folder.Path()});
}

// An SQLite database file in the folder, which start-up opens without complaint.
std::string SqliteDatabase(const TempDir& folder, const std::string& name) {
  return "Driver=SQLite3;Database=" + folder.File(name);
}

std::string Get(uint16_t port, const std::string& target) {
  LoopbackClient client(port);
  client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return client.ReadReply();
}

struct SecretCase {
  const char* label;
  std::string connection_string;
};

TEST(SecurityE2eTest, ConnectionStringsAndPasswordsNeverReachTheOutput) {
  TempDir folder;
  const std::string password(kPassword);
  const SecretCase cases[] = {
      {"SQLite file in a missing folder",
       "Driver=SQLite3;Database=" + folder.File("missing/x.db") + ";PWD=" + password},
      {"unknown driver", "Driver=NoSuchDriverHere;UID=admin;PWD=" + password},
      {"unknown data source", "DSN=NoSuchDataSource;UID=admin;Password=" + password},
      // The MDB Tools driver prints its complaint on stderr instead of leaving
      // a diagnostic; that output is captured and shown only when harmless.
      {"MDB Tools, missing file", "Driver=MDBTools;DBQ=" + folder.File("absent.mdb") + ";PWD=" + password},
      {"Jet form with a database password",
       "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + folder.File("absent.mdb") +
           ";Jet OLEDB:Database Password=" + password},
  };
  for (const SecretCase& c : cases) {
    SCOPED_TRACE(c.label);
    const uint16_t port = FreeLoopbackPort();
    ServerProcess server = StartHeadless(folder, port, c.connection_string);
    ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
    // A request, so that the request log prints as well.
    Get(port, "/index.htm");
    ASSERT_EQ(server.Stop(SIGTERM), 0);

    const std::string out = server.Stdout();
    const std::string err = server.Stderr();
    for (const std::string* text : {&out, &err}) {
      EXPECT_EQ(text->find(kPassword), std::string::npos) << *text;
      EXPECT_EQ(text->find(c.connection_string), std::string::npos) << *text;
    }
    // Both open attempts are reported, each on one line of its own.
    const std::vector<std::string> errors = SplitLines(err);
    ASSERT_EQ(errors.size(), 2u) << err;
    for (const std::string& line : errors) {
      EXPECT_TRUE(line.starts_with(kErrorPrefix) && line.size() > kErrorPrefix.size() + 1) << line;
      EXPECT_EQ(line.back(), '.') << line;
    }
  }
}

// No byte below 0x20 but the line end (and, on stdout, the tab that
// separates the columns of a log line) and no DEL.
bool HoldsOnlyPrintableLines(const std::string& text, bool tabs_allowed) {
  return std::none_of(text.begin(), text.end(), [&](char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n' || (tabs_allowed && c == '\t')) return false;
    return byte < 0x20 || byte == 0x7F;
  });
}

TEST(SecurityE2eTest, RequestTextsReachTheTerminalOnlyEscaped) {
  TempDir folder;
  const uint16_t port = FreeLoopbackPort();
  ServerProcess server = StartHeadless(folder, port, SqliteDatabase(folder, "main.db"));
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
  // A title-setting sequence sent encoded, a screen-clearing one sent raw, a
  // C1 control in UTF-8, each followed by a malformed escape ("%zz"), which
  // the decoder reports with the text decoded so far.
  EXPECT_TRUE(Get(port, "/%1B]0;owned%07%zz").starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(Get(port, "/\x1B[2J%zz").starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(Get(port, "/%C2%9B2J%zz").starts_with("HTTP/1.1 404"));
  ASSERT_EQ(server.Stop(SIGTERM), 0);

  const std::string err = server.Stderr();
  const std::string out = server.Stdout();
  EXPECT_TRUE(HoldsOnlyPrintableLines(err, false)) << err;
  EXPECT_TRUE(HoldsOnlyPrintableLines(out, true)) << out;
  EXPECT_EQ(err.find("\xC2\x9B"), std::string::npos) << err;
  EXPECT_EQ(out.find("\xC2\x9B"), std::string::npos) << out;
  const std::string reported = "malformed escape in a request path; decoded so far: ";
  EXPECT_NE(err.find(reported + "/\\x1B]0;owned\\x07\n"), std::string::npos) << err;
  EXPECT_NE(err.find(reported + "/\\x1B[2J\n"), std::string::npos) << err;
  EXPECT_NE(err.find(reported + "/\\xC2\\x9B2J\n"), std::string::npos) << err;
  // The request log shows the same texts escaped.
  EXPECT_NE(out.find("\t/\\x1B]0;owned\\x07\t"), std::string::npos) << out;
}

TEST(SecurityE2eTest, MalformedEscapesGiveABoundedReportPerRequest) {
  TempDir folder;
  const uint16_t port = FreeLoopbackPort();
  ServerProcess server = StartHeadless(folder, port, SqliteDatabase(folder, "main.db"));
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
  // Nearly a whole request line: each of the 10 000 malformed escapes would
  // quote the 30 000 characters before it.
  std::string path = "/" + std::string(30000, 'a');
  for (int i = 0; i < 10000; ++i) path += "%zz";
  for (int request = 0; request < 2; ++request) {
    EXPECT_TRUE(Get(port, path).starts_with("HTTP/1.1 404")) << request;
  }
  ASSERT_EQ(server.Stop(SIGTERM), 0);

  const std::vector<std::string> lines = SplitLines(server.Stderr());
  const std::string reported = "orvel-server: malformed escape in a request path; decoded so far: /";
  const std::string left_out = "orvel-server: further malformed escapes in this request path are not reported";
  // Eight reports and one closing line for each request.
  ASSERT_EQ(lines.size(), 18u) << server.Stderr().substr(0, 2000);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i % 9 == 8) {
      EXPECT_EQ(lines[i], left_out) << i;
    } else {
      EXPECT_EQ(lines[i], reported + std::string(511, 'a') + "...") << i;
    }
  }
}

std::string Head(uint16_t port, const std::string& target) {
  LoopbackClient client(port);
  client.Send("HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return client.ReadUntil("\r\n\r\n");
}

// main.ini lies in the served folder and may hold a database password: no
// spelling of its name gets it, while the folder's other files are served.
TEST(SecurityE2eTest, TheSettingsFileIsNeverServed) {
  TempDir folder;
  const uint16_t port = FreeLoopbackPort();
  WriteFile(folder.File("index.htm"), "hello");
  std::filesystem::create_directory(folder.File("sub"));
  ServerProcess server =
      StartHeadless(folder, port, SqliteDatabase(folder, "x.db") + ";PWD=" + std::string(kPassword));
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
  for (const char* target : {"/main.ini", "//main.ini", "/./main.ini", "/sub/../main.ini", "/%6Dain.ini",
                             "/main%2Eini", "\\main.ini"}) {
    SCOPED_TRACE(target);
    const std::string get = Get(port, target);
    EXPECT_TRUE(get.starts_with("HTTP/1.1 404")) << get;
    EXPECT_EQ(get.find(kPassword), std::string::npos);
    EXPECT_TRUE(Head(port, target).starts_with("HTTP/1.1 404"));
  }
  EXPECT_TRUE(Get(port, "/index.htm").starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(Head(port, "/index.htm").starts_with("HTTP/1.1 200"));
  ASSERT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace orvel::test
