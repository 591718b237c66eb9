/*
 * Measures how quickly one client is served while many half-sent requests stay open. A helper
 * thread trickles the same bytes to each slow connection while the calling thread probes for the
 * set duration. That thread is joined before the rest of each request is sent, so the shared
 * offset is final by then, and the replies are compared byte for byte.
 */
#pragma once
// The slow part of the soak run: a client's latency while connections send
// their header one byte per second; their requests, completed at the end,
// must be answered.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/soak/context.h"
#include "bench/soak/figures.h"
#include "bench/soak/probe.h"
#include "bench/soak/replies.h"
#include "bench/support/loopback.h"

namespace orvel::bench::soak {

inline void SlowPart(Context& c) {
  const Scale& s = c.scale;
  // The filler grows with the duration so that the trickle stays inside the header: at 30 s it is
  // 94 bytes behind a 50-byte start, while about 30 bytes are trickled.
  const std::string full = "GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " +
                           std::string(static_cast<size_t>(s.slow_duration.count()) + 64, 'a') + "\r\n\r\n";
  std::vector<int> slow = OpenIdleConnections(c.port, s.slow_connections);
  std::atomic<bool> done{false};
  std::atomic<size_t> sent{0};
  std::thread trickle([&] {
    // One byte per connection per second.
    while (!done.load()) {
      const size_t at = sent.load();
      // Without MSG_NOSIGNAL, a connection the server has closed could end this program with
      // SIGPIPE.
      for (int fd : slow) ::send(fd, full.data() + at, 1, MSG_NOSIGNAL);
      sent.store(at + 1);
      // The second is slept in 10 ms steps so that the join below need not wait out a whole one.
      for (int i = 0; i < 100 && !done.load(); ++i) std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<double> latencies;
  const Clock::time_point end = Clock::now() + s.slow_duration;
  while (Clock::now() < end) {
    std::vector<double> one = ProbeSeries(c, 1, "slow");
    if (one.empty()) break;
    latencies.push_back(one.front());
    std::this_thread::sleep_for(20ms);
  }
  done.store(true);
  trickle.join();
  // The slow requests are completed now and must be answered.
  const Exchange x = FileExchange("GET", "/small.txt", kTextType, c.site.small, 1);
  const std::string want = x.expected + std::string(x.body);
  size_t answered = 0;
  for (int fd : slow) {
    const std::string_view rest = std::string_view(full).substr(sent.load());
    if (::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(rest.size())) continue;
  }
  for (int fd : slow) {
    std::string got;
    char chunk[4096];
    const Clock::time_point deadline = Clock::now() + kProbeLimit;
    while (got.size() < want.size() && Clock::now() < deadline) {
      pollfd entry{fd, POLLIN, 0};
      // Nothing to read yet; the short poll lets the loop look at the deadline again.
      if (::poll(&entry, 1, 100) != 1) continue;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    // A reply that was cut short, or that has extra bytes read behind it, does not count.
    if (got == want) ++answered;
    ::close(fd);
  }
  std::printf("== slow: %zu connections sending one header byte per second for %lld s (%zu bytes each)\n", slow.size(),
              static_cast<long long>(s.slow_duration.count()), sent.load());
  std::printf("   other clients' GET latency meanwhile: %s\n", LatencyText(latencies).c_str());
  std::printf("   slow requests answered correctly once complete: %zu of %zu\n", answered, slow.size());
  c.Check(slow.size() == s.slow_connections, "slow: could not open every connection");
  // Measured against the connections that opened, so one that never did fails only the check
  // above.
  c.Check(answered == slow.size(), "slow: a slow request was not answered correctly");
}

}  // namespace orvel::bench::soak
