#pragma once
// Client sockets on 127.0.0.1 for the benchmark programs: a free port, a
// non-blocking connect, and many idle connections opened at once.
// Header-only, since every bench/*.cpp is a program of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvel::bench {

// Handshakes in flight at once while idle connections are opened.
inline constexpr size_t kConnectsInFlight = 256;
// The longest that opening a set of idle connections may take.
inline constexpr auto kOpenIdleLimit = std::chrono::seconds(60);

inline sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A non-blocking socket with its connection under way (or made); -1 when the
// system refuses one.
inline int StartConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = LoopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens `count` connections that send nothing, with many handshakes in
// flight at once so that the whole set is up well within the server's
// 10-second idle limit; returns those that connected.
inline std::vector<int> OpenIdleConnections(uint16_t port, size_t count) {
  std::vector<int> open;
  open.reserve(count);
  std::vector<pollfd> pending;
  size_t started = 0;
  const auto deadline = std::chrono::steady_clock::now() + kOpenIdleLimit;
  while ((started < count || !pending.empty()) && std::chrono::steady_clock::now() < deadline) {
    while (started < count && pending.size() < kConnectsInFlight) {
      int fd = StartConnect(port);
      ++started;
      if (fd >= 0) pending.push_back(pollfd{fd, POLLOUT, 0});
    }
    ::poll(pending.data(), pending.size(), 100);
    for (size_t i = 0; i < pending.size();) {
      if (pending[i].revents == 0) {
        ++i;
        continue;
      }
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) {
        open.push_back(pending[i].fd);
      } else {
        ::close(pending[i].fd);
      }
      pending[i] = pending.back();
      pending.pop_back();
    }
  }
  for (const pollfd& entry : pending) ::close(entry.fd);
  return open;
}

}  // namespace orvel::bench
