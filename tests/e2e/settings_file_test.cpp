// The settings file main.ini as the program meets it at start-up and writes
// it back: one it cannot read, one of several names, and the temporary files
// of a settings write that was cut short.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/unique_fd.h"
#include "tests/support/loopback_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

// The program headless on `folder` as an ordinary user: as nobody when the
// tests run as root (who reads any file), else as the user running them.
ServerProcess StartHeadlessAsOrdinaryUser(const TempDir& folder) {
  if (::geteuid() != 0) return ServerProcess(ORVEL_SERVER_EXE, {"--headless", "--app-folder", folder.Path()});
  return ServerProcess("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", ORVEL_SERVER_EXE,
                                            "--headless", "--app-folder", folder.Path()});
}

ServerProcess StartHeadless(const TempDir& folder) {
  return ServerProcess(ORVEL_SERVER_EXE, {"--headless", "--app-folder", folder.Path()});
}

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Holds a TCP port on every address while it lives, when it can.
class PortHolder {
 public:
  explicit PortHolder(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) ::listen(fd_.Get(), 1);
  }

 private:
  platform::UniqueFd fd_;
};

TEST(SettingsFileTest, ASettingsFileThatCannotBeReadIsNamedAndTheDefaultsApply) {
  TempDir folder;
  ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
  const std::string settings = "[Main]\nPort=" + std::to_string(FreeLoopbackPort()) + "\n";
  WriteFile(folder.File("main.ini"), settings);
  // Unreadable for the ordinary user the program runs as.
  ASSERT_EQ(::chmod(folder.File("main.ini").c_str(), 0), 0);
  // The default port, 80, is held here (or by someone else, or needs
  // privileges), so that the start on it fails and says so.
  PortHolder port_80(80);

  ServerProcess server = StartHeadlessAsOrdinaryUser(folder);

  EXPECT_EQ(server.WaitExit(10s), 1);
  const std::string errors = server.Stderr();
  EXPECT_EQ(CountOf(errors, "orvel-server: warning: " + folder.File("main.ini") +
                                ": cannot be read (Permission denied); the defaults are used\n"),
            1u)
      << errors;
  EXPECT_EQ(CountOf(errors, "cannot be read"), 1u) << errors;
  EXPECT_NE(errors.find("port 80"), std::string::npos) << errors;
  struct stat info {};
  ASSERT_EQ(::stat(folder.File("main.ini").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0u);
  EXPECT_EQ(ReadFile(folder.File("main.ini")), settings);
}

TEST(SettingsFileTest, ASettingsFileWithAnotherNameIsNotRewrittenAndTheServiceRuns) {
  TempDir folder;
  const uint16_t port = FreeLoopbackPort();
  // AutoHide is missing, so the write back would add it.
  const std::string settings = TestSettings(port, folder.File("main.db"));
  WriteFile(folder.File("main.ini"), settings);
  std::filesystem::create_directory(folder.File("conf"));
  ASSERT_EQ(::link(folder.File("main.ini").c_str(), folder.File("conf/site.ini").c_str()), 0);
  WriteFile(folder.File("index.htm"), "hello");

  ServerProcess server = StartHeadless(folder);
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
  LoopbackClient client(port);
  client.Send("GET /index.htm HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(client.ReadReply().ends_with("\r\n\r\nhello"));
  EXPECT_EQ(server.Stop(SIGTERM), 0);

  const std::string errors = server.Stderr();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_EQ(errors.rfind("orvel-server: the settings were not written back: " + folder.File("main.ini") + " (2 links: ",
                         0),
            0u)
      << errors;
  EXPECT_NE(errors.find("remove the other links): Too many links.\n"), std::string::npos) << errors;
  EXPECT_EQ(ReadFile(folder.File("main.ini")), settings);
  struct stat main_ini {};
  struct stat site_ini {};
  ASSERT_EQ(::stat(folder.File("main.ini").c_str(), &main_ini), 0);
  ASSERT_EQ(::stat(folder.File("conf/site.ini").c_str(), &site_ini), 0);
  EXPECT_EQ(main_ini.st_ino, site_ini.st_ino) << "still one file of two names";
}

TEST(SettingsFileTest, AtStartTheTemporaryFilesOfAnEndedSettingsWriteAreRemoved) {
  TempDir folder;
  const uint16_t port = FreeLoopbackPort();
  WriteTestSettings(folder, port);
  // A process that has ended, and this one, which runs.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string leftover = folder.File(".main.ini.tmp" + std::to_string(ended) + "-0");
  const std::string in_progress = folder.File(".main.ini.tmp" + std::to_string(::getpid()) + "-0");
  WriteFile(leftover, "[Database]\r\nConnectionString=Pwd=secret\r\n");
  WriteFile(in_progress, "[Main]\r\n");

  ServerProcess server = StartHeadless(folder);
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
  EXPECT_EQ(server.Stop(SIGTERM), 0);

  EXPECT_FALSE(FileExists(leftover));
  EXPECT_TRUE(FileExists(in_progress)) << "a running process may be writing it";
  EXPECT_EQ(server.Stderr(), "orvel-server: removed " + leftover + ", left by a settings write of process " +
                                 std::to_string(ended) + " that did not finish\n");
}

}  // namespace
}  // namespace orvel::test
