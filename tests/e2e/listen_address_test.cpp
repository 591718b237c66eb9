// Where the program listens: every address by default, localhost or one
// address from main.ini's Address, and --port and --address for one run; and
// --check, which reads and tries what a start would use without listening.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <regex>
#include <string>

#include "platform/unique_fd.h"
#include "tests/support/loopback_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

// Whether this machine can listen on ::1 (a container may have no IPv6).
bool HasIpv6Loopback() {
  platform::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  return fd && ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The status line of GET / at `host`:`port`, or "" when no connection is
// accepted there.
std::string StatusAt(const std::string& host, uint16_t port) {
  LoopbackClient client;
  if (!client.ConnectTo(host, port)) return "";
  client.Send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string reply = client.ReadUntilClosed();
  return reply.substr(0, reply.find("\r\n"));
}

// A folder with a page and a main.ini whose [Main] holds `main_lines` and
// whose database opens.
class ListenTest : public ::testing::Test {
 protected:
  void Write(const std::string& main_lines) {
    WriteFile(folder_.File("index.htm"), "hello");
    WriteFile(folder_.File("main.ini"), "[Main]\n" + main_lines +
                                            "[Database]\nConnectionString=Driver=SQLite3;Database=" +
                                            folder_.File("main.db") + "\n");
  }
  // Starts the program headless with `extra` arguments and returns the port
  // and the address words of its start line.
  std::pair<uint16_t, std::string> Start(std::vector<std::string> extra) {
    std::vector<std::string> arguments = {"--headless", "--quiet", "--app-folder", folder_.Path()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    ServerProcessOptions options;
    options.stdout_to_pipe = true;
    server_.emplace(ORVEL_SERVER_EXE, arguments, options);
    if (!server_->ReadStdoutPipeUntil("\n", 10s)) return {0, ""};
    std::smatch match;
    const std::string out = server_->Stdout();
    static const std::regex start_line(R"(serving .* on port ([0-9]+) of ([^;]*);.*\n)");
    if (!std::regex_search(out, match, start_line)) return {0, out};
    return {static_cast<uint16_t>(std::stoi(match[1])), match[2]};
  }

  TempDir folder_;
  std::optional<ServerProcess> server_;
};

TEST_F(ListenTest, WithoutAnAddressEveryIpv4AndIpv6AddressIsServed) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  const uint16_t port = FreeLoopbackPort();
  Write("Port=" + std::to_string(port) + "\n");
  const auto [bound, words] = Start({});
  EXPECT_EQ(bound, port);
  EXPECT_EQ(words, "every IPv4 and IPv6 address");
  EXPECT_EQ(StatusAt("127.0.0.1", port), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusAt("::1", port), "HTTP/1.1 200 OK");
  EXPECT_EQ(server_->Stop(SIGTERM), 0);
  EXPECT_EQ(server_->Stderr(), "");
}

TEST_F(ListenTest, LocalhostServesBothLoopbackAddressesOnOnePort) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  Write("Address=localhost\n");
  // Port 0 from the command line: one free port, the same for both sockets.
  const auto [port, words] = Start({"--port", "0"});
  ASSERT_NE(port, 0) << words;
  EXPECT_EQ(words, "127.0.0.1 and ::1");
  EXPECT_EQ(StatusAt("127.0.0.1", port), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusAt("::1", port), "HTTP/1.1 200 OK");
  EXPECT_EQ(server_->Stop(SIGTERM), 0);
  EXPECT_EQ(server_->Stderr(), "");
}

TEST_F(ListenTest, OneAddressIsServedAloneAndTheCommandLineIsNotWrittenBack) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  Write("Port=1\nAddress=127.0.0.1\nAutoHide=0\n");
  const std::string before = ReadFile(folder_.File("main.ini"));
  const auto [port, words] = Start({"--port=0", "--address", "::1"});
  ASSERT_NE(port, 0) << words;
  EXPECT_EQ(words, "::1");
  EXPECT_EQ(StatusAt("::1", port), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusAt("127.0.0.1", port), "");
  EXPECT_EQ(server_->Stop(SIGTERM), 0);
  EXPECT_EQ(server_->Stderr(), "");
  // Port and Address stay as main.ini had them.
  EXPECT_EQ(ReadFile(folder_.File("main.ini")), before);
}

TEST_F(ListenTest, AnAddressThisMachineDoesNotHaveEndsTheStartWithItsReason) {
  Write("Address=192.0.2.1\n");
  ServerProcess server(ORVEL_SERVER_EXE, {"--headless", "--quiet", "--app-folder", folder_.Path(), "--port", "0"});
  EXPECT_EQ(server.WaitExit(10s), 1);
  EXPECT_EQ(server.Stderr(), "orvel-server: Cannot listen on port 0 of 192.0.2.1: Cannot assign requested address. "
                             "The port and the address are set in " + folder_.File("main.ini") + ".\n");
  EXPECT_EQ(server.Stdout(), "");
}

TEST(CommandLineValuesTest, APortOrAddressThatCannotBeReadIsAUsageError) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--port", "70000"}, {"--port=x"}, {"--address", "example.org"}, {"--port"}}) {
    ServerProcess server(ORVEL_SERVER_EXE, arguments);
    EXPECT_EQ(server.WaitExit(5s), 2) << arguments[0];
    EXPECT_TRUE(server.Stderr().starts_with("orvel-server: --")) << server.Stderr();
  }
}

// --check on a folder that is fine and on one with a mistake of each kind:
// the report on stdout, one line per problem on stderr, nothing served and
// nothing written.
TEST(CheckTest, AGoodFolderPassesAndABadOneNamesEachProblem) {
  TempDir good;
  std::filesystem::copy_file(std::string(ORVEL_TEST_PLUGIN_DIR) + "/test_pages.qrl", good.File("pages.qrl"));
  WriteFile(good.File("main.ini"), "[Main]\nPort=8917\nAddress=localhost\n[Database]\nConnectionString=Driver=SQLite3;"
                                   "Database=" + good.File("main.db") + "\n");
  {
    ServerProcess check(ORVEL_SERVER_EXE, {"--check", "--app-folder", good.Path()});
    EXPECT_EQ(check.WaitExit(30s), 0) << check.Stderr();
    EXPECT_EQ(check.Stdout(), "App folder: " + good.Path() + "/\nSettings: " + good.File("main.ini") +
                                  "\nPort: 8917\nAddress: localhost\nDatabase: open (driver SQLite3, file " +
                                  good.File("main.db") + ")\n"
                                  "App pages: pages.qrl (no request plug-in pages.dll)\nNo problems found.\n");
    EXPECT_EQ(check.Stderr(), "");
  }

  TempDir bad;
  const std::string ini = bad.File("main.ini");
  WriteFile(ini, "[Mian]\nPort=8932\n[Main]\nPort=8932 ; my port\n[Database]\nConnectionString=Driver=SQLite3;"
                 "Database=" + bad.File("missing/main.db") + "\n");
  const std::string before = ReadFile(ini);
  ServerProcess check(ORVEL_SERVER_EXE, {"--check", "--app-folder", bad.Path(), "--port", "8080"});
  EXPECT_EQ(check.WaitExit(30s), 1);
  const std::string out = check.Stdout();
  EXPECT_EQ(out, "App folder: " + bad.Path() + "/\nSettings: " + ini +
                     "\nPort: 8080 (--port)\nAddress: *\nDatabase: not open\nApps: none\n3 problems found.\n");
  const std::string errors = check.Stderr();
  const std::string prefix = "orvel-server: warning: " + ini;
  EXPECT_TRUE(errors.starts_with(prefix + ":1: [Mian] is no known section (did you mean [Main]?)")) << errors;
  EXPECT_NE(errors.find("\n" + prefix + ":4: Port=8932 ; my port holds a comment"), std::string::npos) << errors;
  // The third: the database's state, which names the missing folder, never
  // the connection string.
  const std::string last = errors.substr(errors.rfind('\n', errors.size() - 2) + 1);
  EXPECT_EQ(last, "orvel-server: database closed: the folder of the database file " + bad.File("missing/main.db") +
                      " does not exist (driver SQLite3); [Database] ConnectionString in " + ini + " names it\n")
      << errors;
  EXPECT_EQ(errors.find("Driver="), std::string::npos) << errors;
  EXPECT_EQ(ReadFile(ini), before);
  EXPECT_FALSE(std::filesystem::exists(bad.File("main.html")));
}

}  // namespace
}  // namespace orvel::test
