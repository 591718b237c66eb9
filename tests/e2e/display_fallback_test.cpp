// The built program started without --headless where the display named in
// the environment cannot be reached, where it can (a virtual X server), and
// where Qt is told to draw offscreen: it serves in each case, with the window
// where one can open and headless, saying so in one line, where none can.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "tests/support/loopback_client.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kXwininfo = "/usr/bin/xwininfo";
constexpr auto kWaitLimit = 10s;

// An app folder served without complaint: a free port, an SQLite database
// (so that opening the database shows no error), and one page.
class AppFolder {
 public:
  AppFolder() : port_(FreeLoopbackPort()) {
    WriteTestSettings(folder_, port_);
    WriteFile(folder_.File("index.htm"), "hello");
  }
  const std::string& Path() const { return folder_.Path(); }
  uint16_t Port() const { return port_; }

 private:
  TempDir folder_;
  uint16_t port_;
};

std::string GetPage(uint16_t port) {
  LoopbackClient client(port);
  client.Send("GET /index.htm HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return client.ReadReply();
}

// The environment of a user whose only display is `display`: no Wayland
// display, no platform chosen for Qt, and the sanitizers' leak list of the
// window's programs (Qt's desktop-bus library keeps a buffer for good).
class OnlyDisplay {
 public:
  explicit OnlyDisplay(const std::string& display, std::optional<std::string> qpa_platform = std::nullopt)
      : display_("DISPLAY", display),
        wayland_("WAYLAND_DISPLAY", std::nullopt),
        platform_("QT_QPA_PLATFORM", std::move(qpa_platform)),
        leaks_("LSAN_OPTIONS", "suppressions=" + (std::filesystem::path(__FILE__).parent_path().parent_path() /
                                                  "window" / "lsan.supp")
                                                     .string()) {}

 private:
  ScopedEnvironment display_;
  ScopedEnvironment wayland_;
  ScopedEnvironment platform_;
  ScopedEnvironment leaks_;
};

bool AbstractSocketAnswers(const std::string& name) {
  const platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) == 0;
}

// A display number no X server of this machine has: no socket file, no
// abstract socket, no lock file.
std::optional<int> UnusedDisplayNumber() {
  for (int number = 90; number < 200; ++number) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    if (!FileExists(socket) && !FileExists("/tmp/.X" + std::to_string(number) + "-lock") &&
        !AbstractSocketAnswers(socket))
      return number;
  }
  return std::nullopt;
}

TEST(DisplayFallbackTest, UnreachableDisplayServesHeadlessAfterOneLine) {
  const std::optional<int> number = UnusedDisplayNumber();
  ASSERT_TRUE(number) << "every display number from 90 to 199 is in use";
  const std::string display = ":" + std::to_string(*number);
  AppFolder app;
  OnlyDisplay environment(display);
  ServerProcess server(ORVEL_SERVER_EXE, {"--app-folder", app.Path()});
  ASSERT_TRUE(server.WaitListening(app.Port())) << server.Stderr();
  const std::string reply = GetPage(app.Port());
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nhello")) << reply;
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(server.Stderr(), "orvel-server: cannot open display \"" + display + "\" (/tmp/.X11-unix/X" +
                                 std::to_string(*number) + ": No such file or directory); running headless\n");
  EXPECT_NE(server.Stdout().find(" serving "), std::string::npos) << "the headless front end's start line";
}

TEST(DisplayFallbackTest, DisplayNameCannotDriveTheTerminal) {
  AppFolder app;
  // A title-setting sequence, as an environment could carry it.
  OnlyDisplay environment(":9\x1b]0;owned\x07");
  ServerProcess server(ORVEL_SERVER_EXE, {"--app-folder", app.Path()});
  ASSERT_TRUE(server.WaitListening(app.Port())) << server.Stderr();
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(server.Stderr(),
            "orvel-server: cannot open display \":9\\x1B]0;owned\\x07\" (not a display name); running headless\n");
}

TEST(DisplayFallbackTest, OffscreenPlatformOpensTheWindowWithoutAskingTheDisplay) {
  const std::optional<int> number = UnusedDisplayNumber();
  ASSERT_TRUE(number) << "every display number from 90 to 199 is in use";
  AppFolder app;
  OnlyDisplay environment(":" + std::to_string(*number), "offscreen");
  ServerProcess server(ORVEL_SERVER_EXE, {"--app-folder", app.Path()});
  ASSERT_TRUE(server.WaitListening(app.Port())) << server.Stderr();
  EXPECT_EQ(GetPage(app.Port()).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(server.Stderr().find("headless"), std::string::npos) << server.Stderr();
  EXPECT_EQ(server.Stdout(), "") << "the window prints no start line";
}

// Runs a virtual X server on a display number it picks itself. It resets
// when its last client leaves, as the servers of xvfb-run do, and drops the
// connections that arrive during the reset: the program's display probe must
// keep its connection until the window has made its own.
class VirtualDisplay {
 public:
  VirtualDisplay() : server_(kXvfb, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = server_.Stdout();
      if (out.find('\n') != std::string::npos) {
        display_ = ":" + out.substr(0, out.find('\n'));
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~VirtualDisplay() { server_.Stop(SIGTERM); }

  // Empty when the server did not come up.
  const std::string& Display() const { return display_; }

 private:
  ServerProcess server_;
  std::string display_;
};

// The titles of the display's windows as the X server holds them, in
// xwininfo's tree listing.
std::string WindowTree() {
  ServerProcess xwininfo(kXwininfo, {"-root", "-tree"});
  xwininfo.WaitExit();
  return xwininfo.Stdout();
}

// scripts/setup installs the X tools; CI runs it, so there they must be.
bool Installed(const char* program) {
  if (std::filesystem::exists(program)) return true;
  if (std::getenv("CI") != nullptr) ADD_FAILURE() << program << " is not installed (scripts/setup installs it)";
  return false;
}

TEST(DisplayFallbackTest, ReachableDisplayShowsTheWindowUnderItsOwnTitle) {
  if (!Installed(kXvfb)) GTEST_SKIP() << kXvfb << " is not installed";
  VirtualDisplay x_server;
  ASSERT_FALSE(x_server.Display().empty()) << "the virtual X server did not start";
  AppFolder app;
  OnlyDisplay environment(x_server.Display());
  ServerProcess server(ORVEL_SERVER_EXE, {"--app-folder", app.Path()});
  ASSERT_TRUE(server.WaitListening(app.Port())) << server.Stderr();
  EXPECT_EQ(GetPage(app.Port()).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  if (Installed(kXwininfo)) {
    // The title the X server holds is the one the window sets, with nothing
    // appended: xwininfo lists it quoted, followed by a colon.
    std::string tree;
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while ((tree = WindowTree()).find("\"Orvel Server V0.9") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    EXPECT_NE(tree.find("\"Orvel Server V0.9\": ("), std::string::npos) << tree;
  }

  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(server.Stderr().find("headless"), std::string::npos) << server.Stderr();
  EXPECT_EQ(server.Stdout(), "") << "the window prints no start line";
}

}  // namespace
}  // namespace orvel::test
