#include "shell/display_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/dynamic_library.h"
#include "platform/unique_fd.h"

namespace orvel::shell {
namespace {

// The X client library, loaded only for the probe so that the program does
// not need it to start (the headless front end runs without it). Its
// connection type is opaque here.
constexpr const char* kXClientLibrary = "libxcb.so.1";
using XcbConnect = void* (*)(const char* display, int* screen);
using XcbConnectionHasError = int (*)(void* connection);
using XcbDisconnect = void (*)(void* connection);

// The error codes of xcb_connection_has_error that a probe can meet.
constexpr int kXcbConnectionError = 1;  // the socket failed, or the server refused the client
constexpr int kXcbParseError = 5;       // the display name
constexpr int kXcbInvalidScreen = 6;

// What Wayland clients connect to when WAYLAND_DISPLAY is not set.
constexpr std::string_view kDefaultWaylandDisplay = "wayland-0";

constexpr uint32_t kLastTcpPort = 65535;

bool IsDecimal(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string SystemText(int error) { return std::error_code(error, std::system_category()).message(); }

// One attempt to connect to a display's socket.
struct SocketAttempt {
  platform::UniqueFd socket;  // open when the socket answered
  std::string error;          // why it did not, when it did not
};

SocketAttempt Failed(std::string error) { return {platform::UniqueFd(), std::move(error)}; }

// Connects a new stream socket to `address`, waiting at most
// kDisplayConnectLimit for the answer.
SocketAttempt ConnectWithin(int family, const sockaddr* address, socklen_t length) {
  platform::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Failed(SystemText(errno));
  if (::connect(fd.Get(), address, length) == 0) return {std::move(fd), {}};
  // A local socket whose listen queue is full still has its server.
  if (errno == EAGAIN) return {std::move(fd), {}};
  if (errno != EINPROGRESS && errno != EINTR) return Failed(SystemText(errno));
  pollfd writable{fd.Get(), POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&writable, 1, static_cast<int>(kDisplayConnectLimit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return Failed(SystemText(errno));
  if (ready == 0) return Failed(SystemText(ETIMEDOUT));
  int error = 0;
  socklen_t error_length = sizeof error;
  if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) return Failed(SystemText(errno));
  if (error != 0) return Failed(SystemText(error));
  return {std::move(fd), {}};
}

// Connects to a local stream socket by path, or by name in the abstract
// name space; an error names the socket.
SocketAttempt ConnectLocal(const std::string& name, bool abstract) {
  const std::string shown = abstract ? "@" + name : name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name starts after a NUL and has no NUL of its own at the end;
  // a path needs its final NUL within sun_path.
  const size_t offset = abstract ? 1 : 0;
  const size_t terminator = abstract ? 0 : 1;
  if (offset + name.size() + terminator > sizeof address.sun_path) return Failed(shown + ": " + SystemText(ENAMETOOLONG));
  std::memcpy(address.sun_path + offset, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + terminator);
  SocketAttempt attempt = ConnectWithin(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length);
  if (!attempt.socket) attempt.error = shown + ": " + attempt.error;
  return attempt;
}

SocketAttempt ConnectTcp(const std::string& host, uint16_t port) {
  const std::string shown = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int lookup = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (lookup != 0)
    return Failed(shown + ": " + (lookup == EAI_SYSTEM ? SystemText(errno) : std::string(::gai_strerror(lookup))));
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  SocketAttempt attempt = Failed(SystemText(EHOSTUNREACH));
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    attempt = ConnectWithin(address->ai_family, address->ai_addr, address->ai_addrlen);
    if (attempt.socket) return attempt;
  }
  attempt.error = shown + ": " + attempt.error;
  return attempt;
}

// Tries the sockets in turn; the first that answers, or the last one's error.
SocketAttempt ConnectFirst(const std::vector<DisplaySocket>& sockets) {
  SocketAttempt attempt = Failed("not a display name");
  for (const DisplaySocket& socket : sockets) {
    switch (socket.kind) {
      case DisplaySocket::Kind::kAbstract:
        attempt = ConnectLocal(socket.address, true);
        break;
      case DisplaySocket::Kind::kPath:
        attempt = ConnectLocal(socket.address, false);
        break;
      case DisplaySocket::Kind::kTcp:
        attempt = ConnectTcp(socket.address, socket.port);
        break;
    }
    if (attempt.socket) break;
  }
  return attempt;
}

// An open X connection, closed when the object goes; the library stays
// loaded until then.
class XConnection {
 public:
  XConnection(platform::DynamicLibrary library, void* connection, XcbDisconnect disconnect)
      : library_(std::move(library)), connection_(connection), disconnect_(disconnect) {}
  ~XConnection() { disconnect_(connection_); }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

 private:
  platform::DynamicLibrary library_;
  void* connection_;
  XcbDisconnect disconnect_;
};

// Opens an X connection through the X client library, the way the window's
// own connection will be made. Nothing when the library is not there to ask.
std::optional<ProbeOutcome> OpenXConnection(const std::string& display) {
  platform::DynamicLibrary library(kXClientLibrary);
  const auto connect = reinterpret_cast<XcbConnect>(library.Symbol("xcb_connect"));
  const auto has_error = reinterpret_cast<XcbConnectionHasError>(library.Symbol("xcb_connection_has_error"));
  const auto disconnect = reinterpret_cast<XcbDisconnect>(library.Symbol("xcb_disconnect"));
  if (connect == nullptr || has_error == nullptr || disconnect == nullptr) return std::nullopt;
  // The library never returns null: a failed connection is an object whose
  // error code says why, and disconnecting it is allowed.
  void* connection = connect(display.c_str(), nullptr);
  const int error = has_error(connection);
  if (error == 0) return ProbeOutcome{std::nullopt, std::make_shared<XConnection>(std::move(library), connection, disconnect)};
  disconnect(connection);
  switch (error) {
    case kXcbConnectionError:
      return ProbeOutcome{"the X server closed the connection; this user may not be allowed to use it", nullptr};
    case kXcbParseError:
      return ProbeOutcome{"not a display name", nullptr};
    case kXcbInvalidScreen:
      return ProbeOutcome{"the display has no such screen", nullptr};
    default:
      return ProbeOutcome{"X connection error " + std::to_string(error), nullptr};
  }
}

// The platform name of one entry of QT_QPA_PLATFORM, without its options.
std::string_view PlatformName(std::string_view entry) { return entry.substr(0, entry.find(':')); }

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

std::vector<DisplaySocket> XDisplaySockets(std::string_view display) {
  using Kind = DisplaySocket::Kind;
  if (display.empty()) return {};
  if (display.front() == '/') {
    std::vector<DisplaySocket> sockets{{Kind::kPath, std::string(display)}};
    const size_t dot = display.rfind('.');
    if (dot != std::string_view::npos && dot > display.rfind('/') && IsDecimal(display.substr(dot + 1)))
      sockets.push_back({Kind::kPath, std::string(display.substr(0, dot))});
    return sockets;
  }

  std::string_view protocol;
  std::string_view rest = display;
  if (const size_t slash = rest.rfind('/'); slash != std::string_view::npos) {
    protocol = rest.substr(0, slash);
    rest = rest.substr(slash + 1);
  }
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = rest.substr(0, colon);
  std::string_view number = rest.substr(colon + 1);
  if (const size_t dot = number.find('.'); dot != std::string_view::npos) {
    if (!IsDecimal(number.substr(dot + 1))) return {};
    number = number.substr(0, dot);
  }
  // A number longer than the port range needs is out of range whatever its
  // digits; shorter ones are converted and checked.
  if (!IsDecimal(number) || number.size() > 5) return {};
  const uint32_t display_number = static_cast<uint32_t>(std::strtoul(std::string(number).c_str(), nullptr, 10));
  if (display_number > kLastTcpPort - kXTcpBasePort) return {};
  if (!host.empty() && host.back() == ':') return {};  // DECnet

  if (protocol == "unix" || host.empty() || host == "unix") {
    const std::string path = std::string(kXSocketFolder) + "X" + std::to_string(display_number);
    return {{Kind::kAbstract, path}, {Kind::kPath, path}};
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {{Kind::kTcp, std::string(host), static_cast<uint16_t>(kXTcpBasePort + display_number)}};
}

std::string WaylandSocketPath(std::string_view wayland_display, std::string_view runtime_dir) {
  if (!wayland_display.empty() && wayland_display.front() == '/') return std::string(wayland_display);
  if (runtime_dir.empty() || runtime_dir.front() != '/') return {};
  std::string path(runtime_dir);
  if (path.back() != '/') path += '/';
  return path + std::string(wayland_display);
}

DisplayEnvironment ReadDisplayEnvironment() {
  const auto read = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  DisplayEnvironment environment;
  environment.display = read("DISPLAY");
  environment.wayland_display = read("WAYLAND_DISPLAY");
  environment.runtime_dir = read("XDG_RUNTIME_DIR").value_or("");
  environment.qpa_platform = read("QT_QPA_PLATFORM").value_or("");
  return environment;
}

DisplayChoice ChooseDisplay(const DisplayEnvironment& environment, const DisplayProbe& probe_x,
                            const DisplayProbe& probe_wayland) {
  if (!environment.display && !environment.wayland_display) return {};

  std::vector<std::string_view> platforms;
  std::string_view list = environment.qpa_platform;
  while (!list.empty()) {
    const size_t end = list.find(';');
    const std::string_view name = PlatformName(list.substr(0, end));
    if (!name.empty()) platforms.push_back(name);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
  }
  if (platforms.empty()) {
    if (environment.wayland_display) platforms.push_back("wayland");
    if (environment.display) platforms.push_back("xcb");
  }

  std::string failures;
  bool x_tried = false;
  bool wayland_tried = false;
  for (std::string_view platform : platforms) {
    std::string display;
    ProbeOutcome outcome;
    if (platform == "xcb") {
      if (x_tried) continue;
      x_tried = true;
      outcome = probe_x(environment);
      display = environment.display ? "display " + Quoted(*environment.display) : std::string("an X display");
    } else if (platform.starts_with("wayland")) {
      if (wayland_tried) continue;
      wayland_tried = true;
      outcome = probe_wayland(environment);
      display = "Wayland display " + Quoted(environment.wayland_display.value_or(std::string(kDefaultWaylandDisplay)));
    } else {
      // Offscreen, minimal, a frame buffer and the like need no display server.
      return {true, {}, nullptr};
    }
    if (!outcome.failure) return {true, {}, std::move(outcome.connection)};
    if (!failures.empty()) failures += " or ";
    failures += display + " (" + *outcome.failure + ")";
  }
  return {false, "cannot open " + failures + "; running headless", nullptr};
}

ProbeOutcome ProbeXDisplay(const DisplayEnvironment& environment) {
  if (!environment.display) return {"DISPLAY is not set", nullptr};
  const std::string& display = *environment.display;
  // The socket first: its connection is bounded in time and fails with the
  // system's reason. It stays open while the library makes its connection,
  // so that the server always has a client and does not reset in between.
  const std::vector<DisplaySocket> sockets = XDisplaySockets(display);
  SocketAttempt attempt;
  if (!sockets.empty()) {
    attempt = ConnectFirst(sockets);
    if (!attempt.socket) return {attempt.error, nullptr};
  }
  // A name this parser does not know may still be one the library knows.
  if (std::optional<ProbeOutcome> x_connection = OpenXConnection(display)) return *x_connection;
  if (sockets.empty()) return {"not a display name", nullptr};
  return {std::nullopt, std::make_shared<platform::UniqueFd>(std::move(attempt.socket))};
}

ProbeOutcome ProbeWaylandDisplay(const DisplayEnvironment& environment) {
  const std::string path =
      WaylandSocketPath(environment.wayland_display.value_or(std::string(kDefaultWaylandDisplay)), environment.runtime_dir);
  if (path.empty()) return {"XDG_RUNTIME_DIR is not set", nullptr};
  SocketAttempt attempt = ConnectLocal(path, false);
  if (!attempt.socket) return {attempt.error, nullptr};
  return {};
}

}  // namespace orvel::shell
