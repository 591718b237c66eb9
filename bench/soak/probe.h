#pragma once
// A probe: one exchange on a new blocking connection, timed from connecting
// to the last byte.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "bench/soak/common.h"
#include "bench/soak/exchange.h"
#include "bench/support/loopback.h"

namespace orvel::bench::soak {

// The longest one probe may take.
inline constexpr auto kProbeLimit = 10s;

// One exchange on a new blocking connection; its time from connecting to the
// last byte, or an error text.
struct ProbeResult {
  double ms = 0;
  std::string error;
};

inline ProbeResult Probe(uint16_t port, const Exchange& x) {
  ProbeResult result;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + kProbeLimit;
  int fd = StartConnect(port);
  if (fd < 0) return {0, std::string("cannot connect: ") + std::strerror(errno)};
  auto await = [&](short events) {
    pollfd entry{fd, events, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 && ::poll(&entry, 1, static_cast<int>(left)) == 1;
  };
  std::string received;
  if (!await(POLLOUT)) {
    result.error = "connect timed out";
  } else if (::send(fd, x.request.data(), x.request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(x.request.size())) {
    result.error = std::string("send: ") + std::strerror(errno);
  } else {
    char chunk[16384];
    while (received.size() < x.Total()) {
      if (!await(POLLIN)) {
        result.error = "timed out";
        break;
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        result.error = "closed early";
        break;
      }
      received.append(chunk, static_cast<size_t>(n));
    }
    if (result.error.empty() && received != x.expected + std::string(x.body))
      result.error = "wrong reply: \"" + Printable(std::string_view(received).substr(0, 120)) + "\"";
  }
  result.ms = Milliseconds(Clock::now() - start);
  ::close(fd);
  return result;
}

}  // namespace orvel::bench::soak
