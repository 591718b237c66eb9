// The built program, run headless, while page plug-ins are added, replaced
// and removed in its app folder: without a refresh, the pages it serves and
// the app lines it prints follow them.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/support/loopback_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"
#include "tests/support/text_lines.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

std::string Built(const std::string& file_name) { return std::string(ORVEL_TEST_PLUGIN_DIR) + "/" + file_name; }

std::string Get(uint16_t port, const std::string& target) {
  LoopbackClient client(port);
  client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return client.ReadReply();
}

std::string Body(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

// Copies `from` to `to` as a slow copy does: half of it, a pause longer than
// the time a finished change needs to settle, then the rest, and the close.
// A watch that rendered on the first write would meet half a library.
void CopyInTwoWrites(const std::string& from, const std::string& to) {
  const std::string bytes = ReadFile(from);
  const platform::UniqueFd fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.Valid());
  const size_t half = bytes.size() / 2;
  ASSERT_EQ(::write(fd.Get(), bytes.data(), half), static_cast<ssize_t>(half));
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(::write(fd.Get(), bytes.data() + half, bytes.size() - half), static_cast<ssize_t>(bytes.size() - half));
}

TEST(PagesFollowPluginsTest, AddedReplacedAndRemovedPagePluginsAreServedAndListedWithoutARefresh) {
  TempDir folder;
  const uint16_t port = FreeLoopbackPort();
  WriteTestSettings(folder, port);
  std::filesystem::copy_file(Built("test_pages.qrl"), folder.File("first.qrl"));
  ServerProcess server(ORVEL_SERVER_EXE, {"--headless", "--quiet", "--app-folder", folder.Path()},
                       ServerProcessOptions{.stdout_to_pipe = true, .descriptor_limit = {}, .environment = {}});
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::string first_line = "app first: " + address + "first.html\n";
  const std::string second_line = "app second: " + address + "second.html\n";
  ASSERT_TRUE(server.ReadStdoutPipeUntil(first_line)) << server.Stdout();
  const std::string pages_of = "folder=" + folder.Path() + "/;name=";

  // Added: copied in two writes, rendered once it is whole.
  CopyInTwoWrites(Built("test_pages.qrl"), folder.File("second.qrl"));
  ASSERT_TRUE(server.ReadStdoutPipeUntil("new app second\n" + first_line + second_line)) << server.Stdout();
  EXPECT_EQ(Body(Get(port, "/second.html")), pages_of + "second;reserved=empty\r\n");

  // Removed: the app leaves the list and its page goes with it.
  std::filesystem::remove(folder.File("first.qrl"));
  ASSERT_TRUE(server.ReadStdoutPipeUntil("gone\n" + second_line)) << server.Stdout();
  EXPECT_TRUE(Get(port, "/first.html").starts_with("HTTP/1.1 404 "));
  EXPECT_FALSE(std::filesystem::exists(folder.File("first.html")));

  // Replaced by a rename over it: the other plug-in's page is served.
  std::filesystem::copy_file(Built("test_failing.qrl"), folder.File(".second.qrl.new"));
  ASSERT_EQ(std::rename(folder.File(".second.qrl.new").c_str(), folder.File("second.qrl").c_str()), 0);
  ASSERT_TRUE(server.ReadStdoutPipeUntil("app second again\n" + second_line)) << server.Stdout();
  EXPECT_EQ(Body(Get(port, "/second.html")), "<p>page of second</p>\r\n");

  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(server.Stderr(), "");
  server.ReadStdoutPipeUntil("\nthe end of the output\n");
  // Each change is told once, after the change is whole (the half-copied
  // plug-in, rendered, would have told of a second rendering).
  std::vector<std::string> told;
  for (const std::string& line : SplitLines(server.Stdout()))
    if (line.starts_with("Orvel Server V0.9 ") && !line.starts_with("Orvel Server V0.9, ")) told.push_back(line);
  EXPECT_EQ(told, (std::vector<std::string>{
                      "Orvel Server V0.9 rendered the page of the new app second",
                      "Orvel Server V0.9 dropped app first: its page plug-in is gone",
                      "Orvel Server V0.9 rendered the page of app second again",
                  }));
}

}  // namespace
}  // namespace orvel::test
