// The built program, run headless on a temporary app folder, meeting the
// signals that do not simply end it: SIGHUP, the refresh command, and the
// fatal signal of a plug-in that crashes.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/uri_component.h"
#include "tests/support/loopback_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"
#include "tests/support/text_lines.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

// Settings with the port and an SQLite database in the folder, so that
// start-up opens its connection without complaint.
void CopyPlugin(const std::string& built, const TempDir& folder, const std::string& name) {
  std::filesystem::copy_file(std::string(ORVEL_TEST_PLUGIN_DIR) + "/" + built, folder.File(name));
}

std::string Request(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

std::string Get(uint16_t port, const std::string& target) {
  LoopbackClient client(port);
  client.Send(Request(target));
  return client.ReadReply();
}

// The page the test page plug-in renders for an app of `folder`.
std::string PageOf(const TempDir& folder, const std::string& app) {
  return "folder=" + folder.Path() + "/;name=" + app + ";reserved=empty\r\n";
}

TEST(HeadlessRefreshTest, SighupPublishesAddedAppsAndDropsRemovedOnesWithoutARestart) {
  TempDir folder;
  const uint16_t port = FreeLoopbackPort();
  WriteTestSettings(folder, port);
  CopyPlugin("test_pages.qrl", folder, "first.qrl");
  ServerProcess server(ORVEL_SERVER_EXE, {"--headless", "--app-folder", folder.Path()});
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
  ASSERT_TRUE(Get(port, "/first.html").starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(Get(port, "/second.html").starts_with("HTTP/1.1 404 "));

  CopyPlugin("test_pages.qrl", folder, "second.qrl");
  std::filesystem::remove(folder.File("first.qrl"));
  ASSERT_EQ(::kill(server.Pid(), SIGHUP), 0);

  // The refresh runs on the loop's next turn; the new page appears then.
  std::string reply;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    reply = Get(port, "/second.html");
    if (!reply.starts_with("HTTP/1.1 404 ")) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n" + PageOf(folder, "second"))) << reply;
  // The removed app's page file goes with it, whether the refresh or the
  // watch of the app folder saw the removal first.
  EXPECT_TRUE(Get(port, "/first.html").starts_with("HTTP/1.1 404 "));
  EXPECT_FALSE(std::filesystem::exists(folder.File("first.html")));

  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(server.Stderr(), "");
  // The app lines at start, and again after the refresh.
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::vector<std::string> app_lines;
  for (const std::string& line : SplitLines(server.Stdout())) {
    if (line.starts_with("app ") || line.ends_with(" again")) app_lines.push_back(line);
  }
  EXPECT_EQ(app_lines, (std::vector<std::string>{
                           "app first: " + address + "first.html",
                           "Orvel Server V0.9 read the apps of " + folder.Path() + "/ again",
                           "app second: " + address + "second.html",
                       }));
}

struct CrashCase {
  const char* label;
  const char* built;   // the test plug-in copied into the app folder
  const char* name;    // under this name
  int signal;          // the signal the program dies of
  std::string report;  // the last line on stderr, with "<folder>" for the app folder
  bool only_line;      // the report is all there is on stderr
};

std::string WithFolder(std::string text, const TempDir& folder) {
  const std::string mark = "<folder>";
  for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), folder.Path() + "/");
  return text;
}

// A request plug-in that crashes costs its own request only: the plug-in
// host ends, the server answers that request 200 with an empty body, prints
// its row marked with the signal and one line on stderr naming the plug-in,
// its app and the request, and the next request on the same connection gets
// a new host.
TEST(PluginCrashTest, ACrashingRequestPluginCostsItsRequestAndNothingElse) {
  const std::string crash_json = R"({"search":"?boom","m":1})";
  const std::string echo_json = R"({"search":"?echo","m":1,"n":2})";
  const CrashCase cases[] = {
      {"a write through a null pointer", "test_crashing.dll", "boom.dll", SIGSEGV,
       "orvel-server: the request plug-in <folder>boom.dll of app boom crashed (SIGSEGV) while answering /" +
           crash_json + "; the next call gets a new plug-in host.",
       true},
      // The C++ runtime calls std::terminate, which says why on stderr first.
      {"an exception from a static constructor", "test_throwing_static.dll", "boom.dll", SIGABRT,
       "orvel-server: the request plug-in <folder>boom.dll of app boom crashed (SIGABRT) while answering /" +
           crash_json + "; the next call gets a new plug-in host.",
       false},
  };
  const std::string empty_reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir folder;
    const uint16_t port = FreeLoopbackPort();
    WriteTestSettings(folder, port);
    CopyPlugin("test_echo.dll", folder, "echo.dll");
    CopyPlugin(c.built, folder, c.name);
    ServerProcess server(ORVEL_SERVER_EXE, {"--headless", "--app-folder", folder.Path()},
                         ServerProcessOptions{.stdout_to_pipe = true, .descriptor_limit = {}, .environment = {}});
    ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();

    LoopbackClient client(port);
    ASSERT_TRUE(client.Send(Request("/missing.htm") + Request("/" + EncodeUriComponent(echo_json)) +
                            Request("/" + EncodeUriComponent(crash_json)) +
                            Request("/" + EncodeUriComponent(echo_json))));
    EXPECT_TRUE(client.ReadReply(10s).starts_with("HTTP/1.1 404 "));
    EXPECT_NE(client.ReadReply(10s).find(R"("ovname":"echo")"), std::string::npos);
    EXPECT_EQ(client.ReadReply(10s), empty_reply) << "the crashed call's request";
    EXPECT_NE(client.ReadReply(10s).find(R"("ovname":"echo")"), std::string::npos) << "a new host answers";
    ASSERT_TRUE(server.ReadStdoutPipeUntil("(crashed: ", 10s)) << server.Stdout();

    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : SplitLines(server.Stdout())) {
      std::vector<std::string> columns = SplitColumns(line);
      if (columns.size() == 3) rows.push_back(std::move(columns));
    }
    ASSERT_GE(rows.size(), 3u) << server.Stdout();
    EXPECT_EQ(rows[2][1], "/" + crash_json);
    EXPECT_EQ(rows[2][2], "(crashed: " + std::string(c.signal == SIGSEGV ? "SIGSEGV" : "SIGABRT") + ")");
    EXPECT_EQ(server.Stop(SIGTERM), 0) << "the server itself never stopped";

    const std::string errors = server.Stderr();
    const std::string report = WithFolder(c.report, folder) + "\n";
    if (c.only_line) {
      EXPECT_EQ(errors, report);
    } else {
      EXPECT_TRUE(errors.ends_with(report)) << errors;
      EXPECT_NE(errors.find("static constructor failed"), std::string::npos) << errors;
    }
  }
}

// A page plug-in that crashes ends the catalogue build at its app, with one
// line; the service starts and serves all the same.
TEST(PluginCrashTest, ACrashingPagePluginEndsTheCatalogueAtItsAppAndTheServiceRuns) {
  TempDir folder;
  const uint16_t port = FreeLoopbackPort();
  WriteTestSettings(folder, port);
  WriteFile(folder.File("index.htm"), "still served");
  CopyPlugin("test_crashing.qrl", folder, "boom.qrl");
  ServerProcess server(ORVEL_SERVER_EXE, {"--headless", "--app-folder", folder.Path()});
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
  LoopbackClient client(port);
  ASSERT_TRUE(client.Send(Request("/")));
  EXPECT_TRUE(client.ReadReply(10s).ends_with("\r\n\r\nstill served"));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(server.Stderr(), "orvel-server: the page plug-in " + folder.Path() +
                                 "/boom.qrl of app boom crashed (SIGSEGV) while rendering its page; the next call "
                                 "gets a new plug-in host.\n");
  EXPECT_FALSE(FileExists(folder.File("boom.html")));
}

}  // namespace
}  // namespace orvel::test
