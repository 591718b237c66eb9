// The built program, run headless, under faults: descriptors exhausted, a full
// disk while page files and main.ini are written, request plug-ins that throw
// or take long, and SIGTERM while replies are under way.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/process_figures.h"
#include "tests/e2e/uri_component.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/loopback_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string kPluginDir = ORVEL_TEST_PLUGIN_DIR;

// Settings with the port and an SQLite database in the folder, so that
// start-up opens its connection without complaint and stderr stays empty.
std::string Settings(const TempDir& folder, const std::string& port_text) {
  return "[Main]\nPort=" + port_text + "\n[Database]\nConnectionString=Driver=SQLite3;Database=" +
         folder.File("main.db") + "\n";
}

std::vector<std::string> Headless(const TempDir& folder) {
  return {"--headless", "--quiet", "--app-folder", folder.Path()};
}

std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

std::string JsonTarget(const std::string& app) {
  return "/" + EncodeUriComponent(R"({"search":"?)" + app + R"(","m":1})");
}

std::string TextReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string NotFoundReply(const std::string& path) {
  const std::string body = "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>404 Not Found</H1>"
                           "The requested URL " + path + " was not found on this server.<P></BODY></HTML>\r\n";
  return "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

using bench::OpenDescriptors;

// The descriptor count once it has held still for a moment (connections the
// program is closing are gone).
size_t SettledDescriptors(pid_t pid) {
  constexpr int kStableRounds = 20;
  size_t count = OpenDescriptors(pid);
  for (int stable = 0, round = 0; stable < kStableRounds && round < 50 * kStableRounds; ++round) {
    std::this_thread::sleep_for(10ms);
    const size_t now = OpenDescriptors(pid);
    stable = now == count ? stable + 1 : 0;
    count = now;
  }
  return count;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void CopyPlugin(const std::string& built, const TempDir& folder, const std::string& name) {
  std::filesystem::copy_file(kPluginDir + "/" + built, folder.File(name));
}

// ---------------------------------------------------------------------------

TEST(DescriptorExhaustionTest, AClientWaitingWhileNoDescriptorIsFreeIsServedOnceSomeAre) {
  // Descriptors the server may open beyond those it holds at rest.
  constexpr rlim_t kRoom = 6;
  // Clients beyond that room, left waiting in the listening queue.
  constexpr size_t kQueued = 6;
  TempDir folder;
  const uint16_t port = FreeLoopbackPort();
  WriteFile(folder.File("main.ini"), Settings(folder, std::to_string(port)));
  WriteFile(folder.File("index.htm"), "<p>hello</p>");
  ServerProcess server(ORVEL_SERVER_EXE, Headless(folder));
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
  // Without the probe connection of WaitListening.
  const size_t rest = SettledDescriptors(server.Pid());
  const rlim_t cap = static_cast<rlim_t>(rest) + kRoom;
  const rlimit limit{cap, cap};
  ASSERT_EQ(::prlimit(server.Pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<LoopbackClient> held;
  for (size_t i = 0; i < kRoom + kQueued; ++i) {
    held.emplace_back();
    ASSERT_TRUE(held.back().Connect(port));
  }
  ASSERT_TRUE(WaitFor([&] { return OpenDescriptors(server.Pid()) >= cap; }))
      << "the server holds " << OpenDescriptors(server.Pid()) << " descriptors, expected " << cap;

  LoopbackClient waiting(port);
  ASSERT_TRUE(waiting.Send(Get("/index.htm")));
  held.clear();
  const std::string reply = waiting.ReadReply(10s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n<p>hello</p>")) << reply;

  LoopbackClient fresh(port);
  ASSERT_TRUE(fresh.Send(Get("/nothing")));
  EXPECT_EQ(fresh.ReadReply(10s), NotFoundReply("/nothing"));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(server.Stderr(), "");
}

// ---------------------------------------------------------------------------
// A full disk. Page files and main.ini are both written through a new file
// beside them that is renamed into place, so the program runs with a file
// size limit (ScopedFileSizeLimit): writes beyond it fail with EFBIG, as they
// fail with ENOSPC on a full file system, and no privileges are needed.

TEST(FullDiskTest, APageThatCannotBeWrittenKeepsTheOldPageWholeAndIsReported) {
  TempDir folder;
  const uint16_t port = FreeLoopbackPort();
  // A comment makes the settings file larger than the limit, so that its
  // write-back runs out of room too.
  const std::string settings = Settings(folder, std::to_string(port)) + "; " + std::string(200, '-') + "\n";
  WriteFile(folder.File("main.ini"), settings);
  // The pages hold the app name, so the long name makes the second page
  // larger than the limit while the first fits below it. Stdout is a pipe,
  // which the limit does not reach, so that the app lines can be seen.
  const std::string long_name = "b" + std::string(200, 'x');
  for (const std::string& app : {std::string("a"), long_name, std::string("c")}) {
    CopyPlugin("test_pages.qrl", folder, app + ".qrl");
  }
  const std::string old_page = "<p>the page of the last start</p>\r\n\0\xFF\r\n"s;
  WriteFile(folder.File(long_name + ".html"), old_page);
  const std::string page_a = "folder=" + folder.Path() + "/;name=a;reserved=empty\r\n";

  std::optional<ServerProcess> server;
  {
    ScopedFileSizeLimit limit(page_a.size() + 120);
    ServerProcessOptions options;
    options.stdout_to_pipe = true;
    server.emplace(ORVEL_SERVER_EXE, Headless(folder), options);
  }
  ASSERT_TRUE(server->WaitListening(port)) << server->Stderr();
  LoopbackClient client(port);
  ASSERT_TRUE(client.Send(Get("/a.html")));
  EXPECT_TRUE(client.ReadReply().ends_with("\r\n\r\n" + page_a));
  ASSERT_TRUE(client.Send(Get("/" + long_name + ".html")));
  EXPECT_TRUE(client.ReadReply().ends_with("\r\n\r\n" + old_page)) << "the old page is served whole";
  ASSERT_EQ(server->Stop(SIGTERM), 0);

  // The build stops at the app whose page cannot be written: the apps before
  // it are listed, it and those after it are not. The settings write after
  // the start runs out of room too, and says so in as much of its line as
  // the file size limit leaves room for in the file that takes stderr.
  const std::string errors = server->Stderr();
  const std::string page_error = "orvel-server: Stream write error.\n";
  const std::string settings_error =
      "orvel-server: the settings were not written back: " + folder.File("main.ini") + ": File too large.\n";
  ASSERT_TRUE(errors.starts_with(page_error)) << errors;
  EXPECT_GT(errors.size(), page_error.size()) << errors;
  EXPECT_TRUE(settings_error.starts_with(errors.substr(page_error.size()))) << errors;
  server->ReadStdoutPipeUntil("all that the program wrote, up to its end");
  const std::string out = server->Stdout();
  EXPECT_NE(out.find("app a: "), std::string::npos) << out;
  EXPECT_EQ(out.find("app " + long_name + ": "), std::string::npos) << out;
  EXPECT_EQ(out.find("app c: "), std::string::npos) << out;
  EXPECT_EQ(ReadFile(folder.File("a.html")), page_a);
  EXPECT_EQ(ReadFile(folder.File(long_name + ".html")), old_page);
  EXPECT_FALSE(FileExists(folder.File("c.html")));
  EXPECT_EQ(ReadFile(folder.File("main.ini")), settings);
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "temporary file left: " << entry.path();
  }
}

TEST(FullDiskTest, ASettingsWriteThatFailsLeavesMainIniWholeAndTheServiceRunning) {
  constexpr rlim_t kFileSizeLimit = 4096;
  TempDir folder;
  const uint16_t port = FreeLoopbackPort();
  char hex_port[8];
  std::snprintf(hex_port, sizeof hex_port, "$%X", port);
  // Hexadecimal port and AutoHide=2 would both be rewritten by a write that
  // succeeds; the comments make the file larger than the limit.
  std::string settings = "[Main]\nPort=" + std::string(hex_port) +
                         "\nAutoHide=2\n[Database]\nConnectionString=Driver=SQLite3;Database=" +
                         folder.File("main.db") + "\n";
  while (settings.size() <= 2 * kFileSizeLimit) settings += "; a comment line that must survive every write\n";
  WriteFile(folder.File("main.ini"), settings);
  WriteFile(folder.File("index.htm"), "<p>hello</p>");

  std::optional<ServerProcess> server;
  {
    ScopedFileSizeLimit limit(kFileSizeLimit);
    server.emplace(ORVEL_SERVER_EXE, Headless(folder));
  }
  ASSERT_TRUE(server->WaitListening(port)) << server->Stderr();
  LoopbackClient client(port);
  ASSERT_TRUE(client.Send(Get("/index.htm")));
  EXPECT_TRUE(client.ReadReply().ends_with("\r\n\r\n<p>hello</p>"));
  EXPECT_EQ(server->Stop(SIGTERM), 0);

  // The service runs on; one line says that the settings were not written.
  EXPECT_EQ(server->Stderr(), "orvel-server: the settings were not written back: " + folder.File("main.ini") +
                                  ": File too large.\n");
  EXPECT_EQ(ReadFile(folder.File("main.ini")), settings);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"index.htm", "main.db", "main.ini"})) << "no temporary file is left";
}

// ---------------------------------------------------------------------------

class PluginFaultTest : public ::testing::Test {
 protected:
  void Start() {
    WriteFile(folder.File("main.ini"), Settings(folder, std::to_string(port)));
    server.emplace(ORVEL_SERVER_EXE, Headless(folder));
    ASSERT_TRUE(server->WaitListening(port)) << server->Stderr();
  }

  TempDir folder;
  uint16_t port = FreeLoopbackPort();
  std::optional<ServerProcess> server;
};

TEST_F(PluginFaultTest, AThrowingRequestPluginIsAnsweredWithWhatItStoredAndServingGoesOn) {
  CopyPlugin("test_echo.dll", folder, "echo.dll");
  CopyPlugin("test_throwing.dll", folder, "bad.dll");
  Start();
  struct Case {
    const char* label;
    std::string target;
    std::string expected;
  };
  const Case cases[] = {
      {"throws after storing a reply", JsonTarget("bad"), TextReply("partial")},
      {"throws again", JsonTarget("bad"), TextReply("partial")},
      {"another app afterwards",
       JsonTarget("echo"),
       TextReply(R"({"search":"?echo","m":1,"ovpath":")" + folder.Path() + R"(/","ovname":"echo"})")},
      {"a file afterwards", "/nothing", NotFoundReply("/nothing")},
  };
  // One keep-alive connection carries them all: a failure must not end it.
  LoopbackClient client(port);
  for (const Case& c : cases) {
    ASSERT_TRUE(client.Send(Get(c.target))) << c.label;
    EXPECT_EQ(client.ReadReply(), c.expected) << c.label;
  }
  EXPECT_EQ(server->Stop(SIGTERM), 0);
  EXPECT_EQ(server->Stderr(), "");
}

TEST_F(PluginFaultTest, FilesAreAnsweredWhileASlowPluginRunsAndPluginCallsWaitTheirTurn) {
  constexpr size_t kWaiting = 8;
  CopyPlugin("test_slow.dll", folder, "slow.dll");
  CopyPlugin("test_echo.dll", folder, "echo.dll");
  const std::string mark = folder.File("in-slow-call");
  ::setenv("ORVEL_TEST_SLOW_MARK", mark.c_str(), 1);
  Start();
  ::unsetenv("ORVEL_TEST_SLOW_MARK");

  LoopbackClient slow(port);
  ASSERT_TRUE(slow.Send(Get(JsonTarget("slow"))));
  ASSERT_TRUE(WaitFor([&] { return FileExists(mark); })) << "the slow plug-in was not called";

  // Half JSON requests, half files, each on a connection of its own.
  std::vector<LoopbackClient> others;
  std::vector<std::string> expected;
  for (size_t i = 0; i < kWaiting; ++i) {
    others.emplace_back(port);
    if (i % 2 == 0) {
      ASSERT_TRUE(others.back().Send(Get(JsonTarget("echo"))));
      expected.push_back(
          TextReply(R"({"search":"?echo","m":1,"ovpath":")" + folder.Path() + R"(/","ovname":"echo"})"));
    } else {
      const std::string path = "/missing-" + std::to_string(i);
      ASSERT_TRUE(others.back().Send(Get(path)));
      expected.push_back(NotFoundReply(path));
    }
  }
  // The plug-in runs in the plug-in host: the files are answered while it
  // sleeps, and the other plug-in calls wait behind it.
  for (size_t i = 1; i < kWaiting; i += 2) EXPECT_EQ(others[i].ReadReply(), expected[i]) << "request " << i;
  pollfd slow_ready{slow.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&slow_ready, 1, 0), 0) << "the slow reply came before the files";
  for (size_t i = 0; i < kWaiting; i += 2) {
    pollfd echo_ready{others[i].Fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&echo_ready, 1, 0), 0) << "plug-in call " << i << " overtook the slow one";
  }
  EXPECT_EQ(slow.ReadReply(), TextReply("slept"));
  for (size_t i = 0; i < kWaiting; i += 2) EXPECT_EQ(others[i].ReadReply(), expected[i]) << "request " << i;
  EXPECT_EQ(server->Stop(SIGTERM), 0);
  EXPECT_EQ(server->Stderr(), "");
}

// ---------------------------------------------------------------------------

TEST(SignalUnderLoadTest, SigtermEndsTheProgramWithStatus0WhileRepliesAreUnderWay) {
  constexpr size_t kClients = 4;
  constexpr size_t kRepliesBeforeSignal = 20;
  constexpr size_t kBigSize = 16 << 20;
  TempDir folder;
  const uint16_t port = FreeLoopbackPort();
  WriteFile(folder.File("main.ini"), Settings(folder, std::to_string(port)));
  WriteFile(folder.File("index.htm"), "<p>hello</p>");
  WriteFile(folder.File("big.bin"), std::string(kBigSize, 'b'));
  CopyPlugin("test_echo.dll", folder, "echo.dll");
  ServerProcess server(ORVEL_SERVER_EXE, Headless(folder));
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();

  // Each client asks for the big file, the page and a JSON request in turn
  // until the server is gone.
  std::atomic<size_t> replies{0};
  std::vector<std::thread> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      static const std::string kTargets[] = {"/big.bin", "/index.htm", JsonTarget("echo")};
      LoopbackClient client(port);
      for (size_t n = 0; client.Connected(); ++n) {
        if (!client.Send(Get(kTargets[n % 3])) || !client.ReadReply().starts_with("HTTP/1.1 200 OK")) break;
        ++replies;
      }
    });
  }
  const bool loaded = WaitFor([&] { return replies.load() >= kRepliesBeforeSignal; }, 30s);
  const std::optional<int> status = server.Stop(SIGTERM);
  for (std::thread& client : clients) client.join();
  ASSERT_TRUE(loaded) << "only " << replies.load() << " replies before the signal";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(server.Stderr(), "");
}

}  // namespace
}  // namespace orvel::test
