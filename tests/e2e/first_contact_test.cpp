// The built program as a new user meets it: installed in a bin/ folder with
// no app folder named, started on a folder that cannot be served, with a
// setting it cannot read, and before its database is up. No file of the
// machine is touched: HOME and XDG_DATA_HOME point into a temporary folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/uri_component.h"
#include "tests/e2e/program_copy.h"
#include "tests/support/loopback_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

std::string Get(uint16_t port, const std::string& target) {
  LoopbackClient client(port);
  client.Send("GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
  return client.ReadUntilClosed();
}

std::string Body(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// A copy of the program in `prefix`/bin, as a package or `make install`
// places it, run with a home of its own.
class InstalledProgramTest : public ::testing::Test {
 protected:
  InstalledProgramTest() {
    std::filesystem::create_directories(home_);
    CopyProgram(exe_);
  }
  ServerProcessOptions Options() const {
    ServerProcessOptions options;
    options.environment = {"HOME=" + home_, "XDG_DATA_HOME", "DISPLAY", "WAYLAND_DISPLAY"};
    return options;
  }

  TempDir root_;
  std::string bin_ = root_.File("prefix/bin");
  std::string exe_ = bin_ + "/orvel-server";
  std::string home_ = root_.File("home");
  std::string data_ = home_ + "/.local/share/orvel-server";
};

TEST_F(InstalledProgramTest, ServesThePerUserFolderMadeOnFirstUseNeverItsBinFolder) {
  {
    // The first start makes the folder. Its port, 8917, may be taken on this
    // machine, so only what was made is looked at here.
    ServerProcess first(exe_, {"--headless", "--quiet"}, Options());
    const bool listening = first.WaitListening(8917, 3s);
    if (listening) {
      EXPECT_EQ(first.Stop(SIGTERM), 0);
    } else {
      first.Stop(SIGTERM);
    }
    EXPECT_NE(first.Stdout().find("made the app folder " + data_ + "/www/"), std::string::npos) << first.Stdout();
  }
  const std::string main_ini = test::ReadFile(data_ + "/www/main.ini");
  EXPECT_NE(main_ini.find("Port=8917"), std::string::npos) << main_ini;
  // This computer only, with a comment that says how to serve the network.
  EXPECT_NE(main_ini.find("\r\nAddress=localhost\r\n"), std::string::npos) << main_ini;
  EXPECT_NE(main_ini.find("; to the network, write Address=*"), std::string::npos) << main_ini;
  EXPECT_NE(main_ini.find("ConnectionString=Driver=SQLite3;Database=" + data_ + "/main.db"), std::string::npos)
      << main_ini;
  EXPECT_TRUE(test::FileExists(data_ + "/www/index.htm"));
  EXPECT_FALSE(test::FileExists(bin_ + "/main.ini"));
  struct stat data_status {};
  ASSERT_EQ(::stat(data_.c_str(), &data_status), 0);
  EXPECT_EQ(data_status.st_mode & 0777, 0700u);

  // On a free port, the per-user folder is served: its welcome page, and
  // nothing of the bin folder.
  const uint16_t port = FreeLoopbackPort();
  std::string settings = main_ini;
  settings.replace(settings.find("Port=8917"), 9, "Port=" + std::to_string(port));
  test::WriteFile(data_ + "/www/main.ini", settings);
  ServerProcess second(exe_, {"--headless", "--quiet"}, Options());
  ASSERT_TRUE(second.WaitListening(port)) << second.Stderr();
  LoopbackClient outside;
  EXPECT_FALSE(outside.ConnectTo("127.0.0.2", port)) << "served beyond the loopback address";
  EXPECT_NE(Body(Get(port, "/")).find("Orvel Server is running"), std::string::npos);
  EXPECT_TRUE(Get(port, "/orvel-server").starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_EQ(second.Stop(SIGTERM), 0);
  EXPECT_EQ(second.Stdout().find("made the app folder"), std::string::npos) << "made only once";
  EXPECT_NE(second.Stdout().find(" on port " + std::to_string(port) + " of 127.0.0.1"), std::string::npos)
      << second.Stdout();
  // The database lies beside the served folder, not in it.
  EXPECT_TRUE(test::FileExists(data_ + "/main.db"));
  EXPECT_FALSE(test::FileExists(data_ + "/www/main.db"));
  EXPECT_EQ(second.Stderr(), "");
}

TEST(AppFolderCheckTest, AFolderThatCannotBeServedEndsTheProgramWithOneLine) {
  TempDir root;
  test::WriteFile(root.File("file"), "x");
  struct Case {
    std::string folder;
    std::string line;
  };
  const Case cases[] = {
      {root.File("does-not-exist"), "orvel-server: app folder " + root.File("does-not-exist") +
                                        "/: No such file or directory\n"},
      {root.File("file"), "orvel-server: app folder " + root.File("file") + "/: Not a directory\n"},
  };
  for (const Case& c : cases) {
    ServerProcess server(ORVEL_SERVER_EXE, {"--headless", "--app-folder", c.folder});
    EXPECT_EQ(server.WaitExit(5s), 1) << c.folder;
    EXPECT_EQ(server.Stderr(), c.line);
    EXPECT_EQ(server.Stdout(), "");
  }
}

TEST(SettingsWarningTest, AValueThatIsNoNumberIsNamedOnceWithWhatIsUsed) {
  TempDir folder;
  const uint16_t port = FreeLoopbackPort();
  test::WriteFile(folder.File("main.ini"), "\xEF\xBB\xBF[Main]\r\nPort=" + std::to_string(port) +
                                               "\r\nAutoHide=yes ; hide\r\n[Database]\r\nConnectionString="
                                               "Driver=SQLite3;Database=" + folder.File("main.db") + "\r\n");
  ServerProcess server(ORVEL_SERVER_EXE, {"--headless", "--quiet", "--app-folder", folder.Path()});
  // The byte-order mark does not hide the section: the port is found.
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(server.Stderr(), "orvel-server: warning: " + folder.File("main.ini") +
                                 ":3: AutoHide=yes ; hide is not a number; 0 is used\n");
}

// A service started at boot may come up before its database: the database
// is tried again before plug-in calls, and used once it is there.
TEST(LateDatabaseTest, ADatabaseThatComesUpAfterTheStartIsUsed) {
  TempDir folder;
  for (const char* name : {"guestbook.qrl", "guestbook.dll"}) {
    std::filesystem::copy_file(std::string(ORVEL_EXAMPLE_APPS) + "/" + name, folder.File(name));
  }
  const std::string database_folder = folder.File("database");
  const uint16_t port = FreeLoopbackPort();
  test::WriteFile(folder.File("main.ini"), "[Main]\nPort=" + std::to_string(port) +
                                               "\n[Database]\nConnectionString=Driver=SQLite3;Database=" +
                                               database_folder + "/main.db\n");
  ServerProcess server(ORVEL_SERVER_EXE, {"--headless", "--quiet", "--app-folder", folder.Path()});
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
  const std::string list = "/" + EncodeUriComponent(EncodeUriComponent(
                                     R"({"search":"?guestbook","m":1,"action":"list"})"));
  EXPECT_NE(Body(Get(port, list)).find("\"error\""), std::string::npos);

  std::filesystem::create_directory(database_folder);
  // The first call after the start tried at once and failed; the next try
  // comes at most a few seconds later.
  std::string reply;
  for (int attempt = 0; attempt < 100; ++attempt) {
    reply = Body(Get(port, list));
    if (reply == "[]") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(reply, "[]");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  const std::string errors = server.Stderr();
  EXPECT_NE(errors.find("orvel-server: The database connection is open again."), std::string::npos) << errors;
}

}  // namespace
}  // namespace orvel::test
