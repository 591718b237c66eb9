// The built program, run headless, at the limits of what it is given: a
// standard output that nobody reads, and a low soft limit of descriptors.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <regex>
#include <string>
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
std::string JsonGet(const std::string& request) {
  return "GET /" + EncodeUriComponent(request) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Rows of several kilobytes each (the echo plug-in sends the long request
// back), far more of them than the pipe (64 KiB) and the program's buffer
// (1 MiB) hold, sent while nobody reads the program's stdout.
TEST(HeadlessLimitsTest, AStdoutNobodyReadsCostsCutAndCountedLogRowsButNoRequest) {
  constexpr size_t kRequests = 800;
  constexpr size_t kRequestsPerConnection = 100;
  const std::string padding(3000, 'p');
  TempDir folder;
  const uint16_t port = FreeLoopbackPort();
  WriteTestSettings(folder, port);
  std::filesystem::copy_file(std::string(ORVEL_TEST_PLUGIN_DIR) + "/test_echo.dll", folder.File("demo.dll"));
  ServerProcess server(ORVEL_SERVER_EXE, {"--headless", "--app-folder", folder.Path()},
                       ServerProcessOptions{.stdout_to_pipe = true, .descriptor_limit = {}, .environment = {}});
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();

  std::vector<std::string> gets;  // the Get text of each request
  LoopbackClient client;
  for (size_t i = 0; i < kRequests; ++i) {
    if (i % kRequestsPerConnection == 0) {
      ASSERT_TRUE(client.Connect(port));
    }
    const std::string request =
        R"({"search":"?demo","m":1,"n":)" + std::to_string(i) + R"(,"p":")" + padding + R"("})";
    gets.push_back("/" + request);
    ASSERT_TRUE(client.Send(JsonGet(request)));
    const std::string reply = client.ReadReply(10s);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << "request " << i << ": " << reply.substr(0, 100);
    ASSERT_NE(reply.find(padding), std::string::npos) << "request " << i;
  }

  // Now the pipe is read: the rows buffered come out, then the count of
  // those that were not, then a row logged after that.
  ASSERT_TRUE(server.ReadStdoutPipeUntil(" dropped: the output was not being read\n")) << server.Stdout().size();
  LoopbackClient late(port);
  ASSERT_TRUE(late.Send(JsonGet(R"({"search":"?demo","m":1,"n":"late"})")));
  ASSERT_TRUE(late.ReadReply(10s).starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(server.ReadStdoutPipeUntil("\"ovname\":\"demo\"}\n"));

  const std::regex cut_mark(R"(\.\.\.\[([0-9]+) bytes\]$)");
  const std::regex count_line(R"(\.\.\. ([0-9]+) request log rows were dropped: the output was not being read)");
  size_t rows_written = 0;
  size_t dropped = 0;
  bool late_row_seen = false;
  for (const std::string& line : SplitLines(server.Stdout())) {
    std::smatch match;
    if (std::regex_match(line, match, count_line)) {
      EXPECT_EQ(dropped, 0u) << "a second count line: " << line;
      dropped = std::stoul(match[1]);
      continue;
    }
    const std::vector<std::string> columns = SplitColumns(line);
    if (columns.size() != 3) continue;  // the start-up lines
    if (dropped > 0) {
      // The only row after the count is the late one, shown whole.
      EXPECT_FALSE(late_row_seen) << line;
      EXPECT_EQ(columns[1], R"(/{"search":"?demo","m":1,"n":"late"})");
      EXPECT_FALSE(std::regex_search(columns[2], cut_mark)) << line;
      late_row_seen = true;
      continue;
    }
    // Rows in the order of their requests, each column cut with its mark.
    ASSERT_LT(rows_written, kRequests);
    const std::string& get = gets[rows_written];
    EXPECT_EQ(columns[1], get.substr(0, 1024) + "...[" + std::to_string(get.size()) + " bytes]");
    ASSERT_TRUE(std::regex_search(columns[2], match, cut_mark)) << line.substr(0, 100);
    EXPECT_EQ(match.position(0), 1024);
    EXPECT_GT(std::stoul(match[1]), padding.size());
    ++rows_written;
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(rows_written + dropped, kRequests);
  EXPECT_TRUE(late_row_seen);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(server.Stderr(), "");
}

// /proc/PID/limits: "Max open files  <soft>  <hard>  files".
std::pair<std::string, std::string> OpenFilesLimits(pid_t pid) {
  const std::string limits = ReadFile("/proc/" + std::to_string(pid) + "/limits");
  std::smatch match;
  const std::regex open_files(R"(Max open files +([0-9]+|unlimited) +([0-9]+|unlimited))");
  if (!std::regex_search(limits, match, open_files)) return {};
  return {match[1], match[2]};
}

TEST(HeadlessLimitsTest, TheSoftDescriptorLimitIsRaisedToTheHardLimitAtStart) {
  constexpr rlim_t kSoft = 1024;
  constexpr rlim_t kHard = 4096;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kHard) GTEST_SKIP() << "the hard limit of this process is below " << kHard;
  TempDir folder;
  const uint16_t port = FreeLoopbackPort();
  WriteTestSettings(folder, port);
  ServerProcess server(ORVEL_SERVER_EXE, {"--headless", "--quiet", "--app-folder", folder.Path()},
                       ServerProcessOptions{
                           .stdout_to_pipe = false, .descriptor_limit = rlimit{kSoft, kHard}, .environment = {}});
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
  EXPECT_EQ(OpenFilesLimits(server.Pid()), std::make_pair(std::to_string(kHard), std::to_string(kHard)));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(server.Stderr(), "");
}

}  // namespace
}  // namespace orvel::test
