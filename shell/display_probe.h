#pragma once
// Whether the window can open on a display the environment names, found out
// before the GUI library starts. The GUI library ends the whole process when
// it cannot reach any display it tries (a DISPLAY left over from an ssh
// session without forwarding, a Wayland socket of a session that is gone), so
// the program asks first and serves headless instead.
//
// The pure part turns display names into the sockets a client connects to;
// the probes connect to them; ChooseDisplay decides from what the probes say.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::shell {

// One socket an X client tries for a display.
struct DisplaySocket {
  enum class Kind {
    kAbstract,  // a socket in Linux's abstract name space; `address` without its leading NUL
    kPath,      // a socket file; `address` is its path
    kTcp,       // `address` is a host name or address (IPv6 without brackets), on `port`
  };
  Kind kind = Kind::kPath;
  std::string address;
  uint16_t port = 0;

  friend bool operator==(const DisplaySocket&, const DisplaySocket&) = default;
};

// The first TCP port of X displays: display n listens on 6000 + n.
inline constexpr uint32_t kXTcpBasePort = 6000;
// Where local X servers keep their sockets: display n is "X<n>" in it.
inline constexpr std::string_view kXSocketFolder = "/tmp/.X11-unix/";
// How long a probe waits for one socket to answer. A display server answers a
// connection at once, locally or across a network; without a limit, an
// address that swallows packets would hold start-up for the system's TCP
// connect limit of about two minutes.
inline constexpr std::chrono::milliseconds kDisplayConnectLimit{5000};

// The sockets of an X display name, in the order an X client tries them:
//   "[protocol/][host]:number[.screen]"
// With no host, host "unix" or protocol "unix", the display is local: the
// abstract socket "/tmp/.X11-unix/X<n>", then the socket file of that name.
// Otherwise TCP to the host (an IPv6 address may stand in brackets) on port
// 6000 + n. A name beginning with "/" is the path of a socket file, with an
// optional ".screen" that is tried without it second. The result is empty when
// the text is no display name: no ":", a number that is missing, not decimal
// or beyond the last TCP port, a screen that is not decimal, or a DECnet name
// ("host::n"), which Linux clients do not support.
std::vector<DisplaySocket> XDisplaySockets(std::string_view display);

// The socket path of a Wayland display: WAYLAND_DISPLAY itself when it is an
// absolute path, else the name inside the runtime folder (XDG_RUNTIME_DIR).
// Empty when the name is relative and the runtime folder is not absolute.
std::string WaylandSocketPath(std::string_view wayland_display, std::string_view runtime_dir);

// The environment variables that decide where the window would open.
struct DisplayEnvironment {
  std::optional<std::string> display;          // DISPLAY, when set and not empty
  std::optional<std::string> wayland_display;  // WAYLAND_DISPLAY, when set and not empty
  std::string runtime_dir;                     // XDG_RUNTIME_DIR
  std::string qpa_platform;                    // QT_QPA_PLATFORM: the platforms the GUI library tries
};

// The variables of this process.
DisplayEnvironment ReadDisplayEnvironment();

// What a probe found: why the display cannot be reached, or else the
// connection that proved it can (null when there is nothing to keep). An X
// server that loses its last client resets and drops the connections that
// arrive meanwhile; the caller therefore keeps this connection open until the
// window has made its own, so that a server with no other client does not
// reset under the window's first connection.
struct ProbeOutcome {
  std::optional<std::string> failure;
  std::shared_ptr<void> connection;
};

using DisplayProbe = std::function<ProbeOutcome(const DisplayEnvironment&)>;

struct DisplayChoice {
  bool window = false;
  // When a display was named but none could be reached: one line for the
  // user (without the program's name and without a line end) saying so and
  // that the program runs headless. Empty otherwise.
  std::string notice;
  // The connection of the probe that found the window's display, if any.
  std::shared_ptr<void> connection;
};

// Decides between the window and the headless front end.
// - Neither DISPLAY nor WAYLAND_DISPLAY set: headless, without a notice.
// - QT_QPA_PLATFORM names the platforms the GUI library tries, in order
//   (";" between them, options after a ":"). Without it the library tries
//   Wayland when WAYLAND_DISPLAY is set, then X when DISPLAY is set.
// - A platform that needs no display server (offscreen, minimal and the
//   like) opens the window without any probe; "xcb" asks `probe_x`, a name
//   beginning with "wayland" asks `probe_wayland`. The window opens when one
//   of them answers that its display can be reached; otherwise headless, with
//   a notice naming each display tried and its reason.
DisplayChoice ChooseDisplay(const DisplayEnvironment& environment, const DisplayProbe& probe_x,
                            const DisplayProbe& probe_wayland);

// Connects to the sockets of the environment's DISPLAY in turn, each within
// kDisplayConnectLimit; when none answers, the last one's error is the reason.
// Then, with the socket still open, opens an X connection through the X
// client library (libxcb.so.1) as the window will, which proves that the
// server accepts this client (its authorisation included); that connection is
// returned open. Without the library the answering socket is the proof, and
// is returned open.
ProbeOutcome ProbeXDisplay(const DisplayEnvironment& environment);

// Connects to the Wayland socket of the environment. A compositor does not
// reset, so nothing is kept.
ProbeOutcome ProbeWaylandDisplay(const DisplayEnvironment& environment);

}  // namespace orvel::shell
