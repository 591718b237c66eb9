// The built program with its window (drawn offscreen, so no display is
// needed) ends on SIGTERM and SIGINT whatever box is open: an app folder
// that cannot be served, a failed database open at start, before the window
// exists, or a malformed escape while the window serves, with the request's
// handler waiting on the box.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/loopback_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

// The window opens on Qt's offscreen platform.
ServerProcess StartWithWindow(const TempDir& folder, const std::string& app_folder = "") {
  ServerProcessOptions options;
  options.environment = {"QT_QPA_PLATFORM=offscreen", "DISPLAY=:0", "WAYLAND_DISPLAY",
                         "LSAN_OPTIONS=suppressions=" +
                             (std::filesystem::path(__FILE__).parent_path().parent_path() / "window" / "lsan.supp")
                                 .string()};
  return ServerProcess(ORVEL_SERVER_EXE, {"--app-folder", app_folder.empty() ? folder.Path() : app_folder}, options);
}

// Waits until the program has written something on stderr.
bool WaitForStderr(const ServerProcess& server, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (server.Stderr().empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(WindowSignalsTest, ASignalEndsTheProgramWhileTheDatabaseBoxOfStartUpIsOpen) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir folder;
    WriteFile(folder.File("main.ini"), "[Main]\nPort=" + std::to_string(FreeLoopbackPort()) +
                                           "\n[Database]\nConnectionString=Driver=NoSuchOrvelDriver;Database=x\n");
    ServerProcess server = StartWithWindow(folder);
    // The failed open is printed, then shown in a box that waits for a
    // click before the window opens.
    ASSERT_TRUE(WaitForStderr(server));
    EXPECT_EQ(server.Stop(signal), 0) << server.Stderr();
  }
}

TEST(WindowSignalsTest, ASignalEndsTheProgramWhileTheBoxOfAFolderThatCannotBeServedIsOpen) {
  // Nothing is started yet: the signal ends the program as it ends any.
  TempDir folder;
  ServerProcess server = StartWithWindow(folder, folder.File("missing"));
  ASSERT_TRUE(WaitForStderr(server));
  EXPECT_EQ(server.Stop(SIGTERM), std::nullopt) << server.Stderr();
  EXPECT_EQ(server.TermSignal(), SIGTERM) << server.Stderr();
}

TEST(WindowSignalsTest, ASignalEndsTheProgramWhileADecoderBoxHoldsARequest) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir folder;
    const uint16_t port = FreeLoopbackPort();
    WriteTestSettings(folder, port);
    ServerProcess server = StartWithWindow(folder);
    ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
    LoopbackClient client(port);
    client.Send("GET /x%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The box holds the reply back until it is closed.
    EXPECT_EQ(client.ReadReply(300ms), "");
    EXPECT_EQ(server.Stop(signal), 0) << server.Stderr();
    EXPECT_TRUE(client.WaitClosed());
  }
}

}  // namespace
}  // namespace orvel::test
