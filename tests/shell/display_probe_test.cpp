/*
 * Checks how the shell decides whether a window can open. Display names become lists of socket
 * addresses, probes try them, and ChooseDisplay combines the outcomes into one choice with a
 * notice for the user. The two tables of names and paths compare plain values. The choice is
 * tested with counting fakes in place of the probes, so the order and number of attempts show
 * without any display. The last tests run the real probes against a socket in a temporary folder
 * and against a display number that has no X server, and compare the exact failure texts.
 */
#include "shell/display_probe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace orvel::shell {
namespace {

using Kind = DisplaySocket::Kind;

// The order of the expected sockets counts, because vectors compare element by element: for a
// local display the abstract socket comes before the path. A TCP port is 6000 plus the display
// number, so localhost:10.0 gives 6010. The highest number that fits is 59535 (6000 + 59535 =
// 65535), and 59536 gives an empty list.
TEST(DisplayProbeTest, XDisplayNamesGiveTheSocketsAClientTries) {
  const std::string x5 = "/tmp/.X11-unix/X5";
  // Six spellings share this result: the screen suffix .1, a unix host or protocol, and tcp/ with
  // an empty host all still mean the local display 5.
  const std::vector<DisplaySocket> local5{{Kind::kAbstract, x5}, {Kind::kPath, x5}};
  struct Case {
    const char* display;
    std::vector<DisplaySocket> sockets;
  };
  // A name that begins with a slash is taken as a socket path. If it ends like a screen suffix,
  // the whole text is tried first and the text without the suffix second, since org.x:0.1 may
  // itself be the file's name. The number with 22 digits must be refused, not wrapped into a small
  // display number.
  const Case cases[] = {
      {":5", local5},
      {":5.1", local5},
      {"unix:5", local5},
      {"unix/:5", local5},
      {"unix/somehost:5", local5},
      {"tcp/:5", local5},
      {":0", {{Kind::kAbstract, "/tmp/.X11-unix/X0"}, {Kind::kPath, "/tmp/.X11-unix/X0"}}},
      {"localhost:10.0", {{Kind::kTcp, "localhost", 6010}}},
      {"tcp/example.org:2", {{Kind::kTcp, "example.org", 6002}}},
      {"192.0.2.7:0", {{Kind::kTcp, "192.0.2.7", 6000}}},
      {"[::1]:3", {{Kind::kTcp, "::1", 6003}}},
      {"host:59535", {{Kind::kTcp, "host", 65535}}},
      {"/run/user/1000/x11-socket", {{Kind::kPath, "/run/user/1000/x11-socket"}}},
      {"/tmp/launch-x/org.x:0.1", {{Kind::kPath, "/tmp/launch-x/org.x:0.1"}, {Kind::kPath, "/tmp/launch-x/org.x:0"}}},
      // Not display names.
      {"", {}},
      {"foo", {}},
      {":", {}},
      {":x", {}},
      {":5.", {}},
      {":5.x", {}},
      {": 5", {}},
      {":-1", {}},
      {":59536", {}},
      {":1000000000000000000000", {}},
      {"host::0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(XDisplaySockets(c.display), c.sockets);
  }
}

// An empty result means that no socket can be named. A relative name needs a runtime folder that
// is itself absolute, so both "" and "run/user" give "". A slash at the end of the folder is not
// doubled, and an absolute name leaves the folder out of account.
TEST(DisplayProbeTest, WaylandSocketIsInTheRuntimeFolderUnlessTheNameIsAPath) {
  struct Case {
    const char* wayland_display;
    const char* runtime_dir;
    const char* path;
  };
  const Case cases[] = {
      {"wayland-0", "/run/user/1000", "/run/user/1000/wayland-0"},
      {"wayland-1", "/run/user/1000/", "/run/user/1000/wayland-1"},
      {"/srv/compositor.sock", "", "/srv/compositor.sock"},
      {"/srv/compositor.sock", "/run/user/1000", "/srv/compositor.sock"},
      {"wayland-0", "", ""},
      {"wayland-0", "run/user", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wayland_display) + " in " + c.runtime_dir);
    EXPECT_EQ(WaylandSocketPath(c.wayland_display, c.runtime_dir), c.path);
  }
}

// A probe that records being asked and answers as told.
struct FakeProbe {
  std::optional<std::string> answer;  // nullopt: the display answers
  // Tells a display that was skipped from one that was tried and failed, which the choice alone
  // does not show.
  int asked = 0;
  // What an answering probe hands on; the choice must pass it to the caller.
  std::shared_ptr<void> connection = std::make_shared<int>(0);
  // The returned function holds a pointer to this fake, so the fake must stay in place and outlive
  // it. The connection is handed on only when answer is empty, so a failed probe yields a null
  // one.
  DisplayProbe Probe() {
    return [this](const DisplayEnvironment&) {
      ++asked;
      return ProbeOutcome{answer, answer ? nullptr : connection};
    };
  }
};

TEST(DisplayProbeTest, WindowOpensWhenAPlatformTheLibraryTriesCanReachItsDisplay) {
  // The failure text the fakes give; it comes back in parentheses in the expected notices.
  constexpr const char* kDown = "gone";
  struct Case {
    const char* label;
    std::optional<std::string> display;
    std::optional<std::string> wayland_display;
    std::string qpa_platform;
    std::optional<std::string> x_answer;
    std::optional<std::string> wayland_answer;
    bool window;
    std::string notice;
    int x_asked;
    int wayland_asked;
  };
  // An empty {} in the two answer columns means that the display answers. A platform list is
  // walked in order and options after a colon are dropped: "xcb;offscreen" with a stale X asks X
  // once, then opens on offscreen without a notice. With no platform named, Wayland goes before X.
  // With neither display set, the result is no window and no notice, even if offscreen is asked
  // for.
  const Case cases[] = {
      {"no display at all", {}, {}, "", {}, {}, false, "", 0, 0},
      {"no display, offscreen asked for", {}, {}, "offscreen", {}, {}, false, "", 0, 0},
      {"X reachable", ":0", {}, "", {}, {}, true, "", 1, 0},
      {"X stale", ":99", {}, "", kDown, {}, false, "cannot open display \":99\" (gone); running headless", 1, 0},
      {"Wayland reachable, tried first", ":0", "wayland-0", "", kDown, {}, true, "", 0, 1},
      {"Wayland stale, X reachable", ":0", "wayland-0", "", {}, kDown, true, "", 1, 1},
      {"both stale", ":99", "wayland-9", "", kDown, kDown, false,
       "cannot open Wayland display \"wayland-9\" (gone) or display \":99\" (gone); running headless", 1, 1},
      {"only Wayland, stale", {}, "wayland-9", "", {}, kDown, false,
       "cannot open Wayland display \"wayland-9\" (gone); running headless", 0, 1},
      {"offscreen needs no probe", ":99", {}, "offscreen", kDown, {}, true, "", 0, 0},
      {"minimal with options", ":99", {}, "minimal:enable_fonts", kDown, {}, true, "", 0, 0},
      {"xcb named, stale", ":99", "wayland-0", "xcb", kDown, {}, false,
       "cannot open display \":99\" (gone); running headless", 1, 0},
      {"xcb named, DISPLAY unset", {}, "wayland-0", "xcb:nograb", kDown, {}, false,
       "cannot open an X display (gone); running headless", 1, 0},
      {"list falls through to offscreen", ":99", {}, "xcb;offscreen", kDown, {}, true, "", 1, 0},
      {"wayland-egl is Wayland", ":99", {}, "wayland-egl;xcb", kDown, {}, true, "", 0, 1},
      {"Wayland named without a name", ":99", {}, "wayland", kDown, kDown, false,
       "cannot open Wayland display \"wayland-0\" (gone); running headless", 0, 1},
      {"repeated entries probe once", ":99", {}, "xcb;xcb", kDown, {}, false,
       "cannot open display \":99\" (gone); running headless", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // New fakes for each case start the counts at zero and give each probe a connection of its
    // own, so the pointers compared below tell the two apart.
    FakeProbe x{c.x_answer};
    FakeProbe wayland{c.wayland_answer};
    const DisplayEnvironment environment{c.display, c.wayland_display, "/run/user/1000", c.qpa_platform};
    const DisplayChoice choice = ChooseDisplay(environment, x.Probe(), wayland.Probe());
    EXPECT_EQ(choice.window, c.window);
    EXPECT_EQ(choice.notice, c.notice);
    EXPECT_EQ(x.asked, c.x_asked);
    EXPECT_EQ(wayland.asked, c.wayland_asked);
    // The connection of the probe that found the display goes to the caller.
    const bool x_answered = c.window && x.asked > 0 && !c.x_answer;
    // When offscreen or minimal opens the window, no probe has succeeded. Both flags are then
    // false, and the connection must be null although window is true.
    const bool wayland_answered = c.window && !x_answered && wayland.asked > 0 && !c.wayland_answer;
    EXPECT_EQ(choice.connection, x_answered ? x.connection : wayland_answered ? wayland.connection : nullptr);
  }
}

// A Unix socket listening at a path for as long as the object lives.
class ListeningSocket {
 public:
  // Does not throw: a failed step shows in Listening(). The zeroed address and the copy of at most
  // size - 1 bytes keep sun_path terminated. No accept is needed, as the system completes a
  // connect while there is room in the backlog.
  explicit ListeningSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    listening_ = ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_.Get(), 4) == 0;
  }
  bool Listening() const { return listening_; }

 private:
  platform::UniqueFd fd_;
  bool listening_ = false;
};

// One path goes through two states: the inner block ends the listener, and the same name then
// fails in another way. The name that was never bound gives a third result.
TEST(DisplayProbeTest, WaylandProbeConnectsToTheSocket) {
  test::TempDir runtime;
  DisplayEnvironment environment{{}, "wayland-test", runtime.Path(), ""};
  {
    ListeningSocket compositor(runtime.File("wayland-test"));
    // Without a listener the next check would blame the probe for a failure of the setup.
    ASSERT_TRUE(compositor.Listening());
    EXPECT_EQ(ProbeWaylandDisplay(environment).failure, std::nullopt);
  }
  // The socket file stays behind with nobody listening, as after a crash.
  EXPECT_EQ(ProbeWaylandDisplay(environment).failure, runtime.File("wayland-test") + ": Connection refused");
  environment.wayland_display = "wayland-absent";
  EXPECT_EQ(ProbeWaylandDisplay(environment).failure, runtime.File("wayland-absent") + ": No such file or directory");
  // A relative name without a folder gives no path to quote, so the reason names the variable
  // instead.
  environment.runtime_dir.clear();
  EXPECT_EQ(ProbeWaylandDisplay(environment).failure, "XDG_RUNTIME_DIR is not set");
}

// A display number with no local X server: neither its socket file nor its
// abstract socket exists.
int UnusedDisplayNumber() {
  // Returns -1 if no number from 90 to 199 qualifies.
  for (int number = 90; number < 200; ++number) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) continue;
    DisplayEnvironment probe{":" + std::to_string(number), {}, "", ""};
    // If the abstract socket answers, failure is empty, compares unequal to the text, and the
    // number is passed over. The match depends on the probe's exact wording: if that changes, no
    // number qualifies and the test below stops at its first assertion.
    if (ProbeXDisplay(probe).failure == path + ": No such file or directory") return number;
  }
  return -1;
}

TEST(DisplayProbeTest, XProbeNamesTheSocketAndTheSystemsReason) {
  const int number = UnusedDisplayNumber();
  ASSERT_GE(number, 0) << "every display number from 90 to 199 is in use";
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  struct Case {
    std::optional<std::string> display;
    std::string reason;
  };
  const Case cases[] = {
      {":" + std::to_string(number), path + ": No such file or directory"},
      {"unix:" + std::to_string(number) + ".0", path + ": No such file or directory"},
      {"no-colon", "not a display name"},
      {{}, "DISPLAY is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display.value_or("(unset)"));
    // The reason names the path socket, although the abstract one stands first in the list, and
    // the screen suffix .0 does not show in it.
    const ProbeOutcome outcome = ProbeXDisplay({c.display, {}, "", ""});
    EXPECT_EQ(outcome.failure, c.reason);
    EXPECT_EQ(outcome.connection, nullptr);
  }
}

}  // namespace
}  // namespace orvel::shell
