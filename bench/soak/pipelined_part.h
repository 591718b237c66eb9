#pragma once
// The pipelined part of the soak run: requests pipelined on one connection
// without reading the replies, the server's memory while they wait, then the
// replies.

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/soak/common.h"
#include "bench/soak/context.h"
#include "bench/soak/exchange.h"
#include "bench/soak/probe.h"
#include "bench/soak/replies.h"
#include "bench/soak/server_process.h"
#include "bench/support/loopback.h"
#include "bench/support/process_figures.h"

namespace orvel::bench::soak {

// The longest a sender waits at once for room in a socket buffer.
inline constexpr int kPollSliceMs = 50;

// Pipelines GET requests for the 1 MiB file on one connection for a while
// without reading any reply, so that the program cannot send: the requests
// must wait in the socket buffers, not pile up in the program's memory. Then
// reads the replies: the connection carries its limit of requests, each reply
// exact, and ends.
inline void PipelinedPart(Context& c) {
  const Scale& s = c.scale;
  const pid_t pid = c.server.Pid();
  const long before = ResidentKiB(pid);
  const std::string request = Request("GET", "/large.bin");
  std::string batch;
  for (int i = 0; i < 64; ++i) batch += request;

  const int fd = StartConnect(c.port);
  pollfd entry{fd, POLLOUT, 0};
  if (fd < 0 || ::poll(&entry, 1, static_cast<int>(kProbeLimit / 1ms)) != 1) {
    c.failures.push_back("pipelined: cannot connect");
    if (fd >= 0) ::close(fd);
    return;
  }
  // Once the program stops reading (its replies cannot go out), sending
  // blocks; a request cut off at the end lies far beyond the connection's
  // limit and is never answered.
  size_t sent = 0;
  const Clock::time_point end = Clock::now() + s.pipelined_duration;
  while (Clock::now() < end) {
    const size_t at = sent % batch.size();
    const ssize_t n = ::send(fd, batch.data() + at, batch.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      ::poll(&entry, 1, kPollSliceMs);
    } else {
      break;
    }
  }
  const size_t pipelined = sent / request.size();
  std::this_thread::sleep_for(500ms);
  const long waiting = ResidentKiB(pid);

  // The replies: one per request up to the connection's limit, then the end.
  const size_t replies = std::min<size_t>(pipelined, kRequestsPerConnection);
  size_t exact = 0;
  std::string why;
  std::vector<char> buffer(kReadChunk);
  Exchange x = FileExchange("GET", "/large.bin", kBinaryType, c.site.large, 1);
  size_t received = 0;
  bool ended = false;
  entry.events = POLLIN;
  while (why.empty() && !ended) {
    if (::poll(&entry, 1, static_cast<int>(kProbeLimit / 1ms)) != 1) {
      why = "no reply for " + std::to_string(kProbeLimit.count()) + " s";
      break;
    }
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      ended = n == 0;
      if (n < 0) why = std::string("recv: ") + std::strerror(errno);
      break;
    }
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    while (!chunk.empty() && why.empty()) {
      if (exact == replies) {
        why = "bytes after the last reply";
        break;
      }
      const size_t take = std::min(chunk.size(), x.Total() - received);
      if (!CompareWithExpected(x, received, chunk.substr(0, take), why)) {
        why = "reply " + std::to_string(exact + 1) + ": " + why;
        break;
      }
      received += take;
      chunk.remove_prefix(take);
      if (why.empty() && received == x.Total()) {
        ++exact;
        received = 0;
        x = FileExchange("GET", "/large.bin", kBinaryType, c.site.large, static_cast<int>(exact) + 1);
      }
    }
  }
  ::close(fd);
  const bool sanitized = UnderAddressSanitizer(pid);
  std::printf("== pipelined: %zu requests for the 1 MiB file pipelined on one connection in %lld s, no reply read\n",
              pipelined, static_cast<long long>(s.pipelined_duration.count()));
  std::printf("   server resident memory: %ld KiB before, %ld KiB while they wait (%+ld KiB)%s\n", before, waiting,
              waiting - before, sanitized ? "; not judged under AddressSanitizer" : "");
  std::printf("   then read: %zu exact replies (the connection's limit is %d), %s\n", exact, kRequestsPerConnection,
              ended ? "then the connection ended" : "the connection did not end");
  c.Check(why.empty(), "pipelined: " + why);
  c.Check(exact == replies, "pipelined: " + std::to_string(exact) + " of " + std::to_string(replies) + " replies");
  c.Check(ended || pipelined < static_cast<size_t>(kRequestsPerConnection),
          "pipelined: the connection did not end after its last request");
  c.Check(sanitized || waiting - before <= kResidentNoiseKiB,
          "pipelined: resident memory grew by " + std::to_string(waiting - before) + " KiB");
}

}  // namespace orvel::bench::soak
