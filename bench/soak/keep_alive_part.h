/*
 * Looks for memory the server keeps per request. Two runs of the same random mix go through the
 * engine, a warm-up and then the measured one, and resident memory is read after each, once the
 * server's descriptors have settled. The growth between the readings is held against a fixed
 * allowance, and failures in either run are reported as well.
 */
#pragma once
// The keep-alive part of the soak run: many requests on keep-alive
// connections, the server's resident memory before and after.

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/soak/context.h"
#include "bench/soak/engine.h"
#include "bench/soak/replies.h"
#include "bench/soak/server_process.h"
#include "bench/support/process_figures.h"

namespace orvel::bench::soak {

inline void KeepAlivePart(Context& c) {
  const Scale& s = c.scale;
  const pid_t pid = c.server.Pid();
  auto run = [&](size_t total, uint64_t seed) {
    std::vector<std::mt19937_64> randoms;
    // One generator per connection slot, so that a slot's sequence of requests does not depend on
    // how the replies to the others interleave.
    for (size_t i = 0; i < s.keepalive_connections; ++i) randoms.emplace_back(seed + i);
    Engine engine(c.port, s.keepalive_connections, total / s.keepalive_connections,
                  [&](size_t slot, size_t, int number) {
                    std::mt19937_64& random = randoms[slot];
                    // Values 3 to 7 take the default, so about five in eight requests are for the
                    // small file.
                    switch (random() % 8) {
                      case 0:
                        return ErrorExchange(Request("GET", "/nothing.txt"), "404 Not Found",
                                             NotFoundPage("/nothing.txt"), number);
                      case 1:
                        return FileExchange("HEAD", "/large.bin", kBinaryType, c.site.large, number);
                      case 2: {
                        const size_t a = random() % kLargeSize;
                        // The span is 1 to 4096 bytes and ends at the file's last byte at the
                        // latest: a = 1000 and a second draw of 5000 give b = 1000 + 904 = 1904,
                        // so 905 bytes.
                        const size_t b = std::min(kLargeSize - 1, a + random() % 4096);
                        return RangeExchange("/large.bin", kBinaryType, c.site.large,
                                             "bytes=" + std::to_string(a) + "-" + std::to_string(b), {{a, b}}, number);
                      }
                      default:
                        return FileExchange("GET", "/small.txt", kTextType, c.site.small, number);
                    }
                  });
    return engine.Run();
  };
  EngineResult warmup = run(s.keepalive_warmup, 5000);
  SettledDescriptors(pid);
  // Read only after the warm-up, so that memory the server takes once and keeps does not count as
  // growth.
  const long before = ResidentKiB(pid);
  EngineResult result = run(s.keepalive_requests, 9000);
  SettledDescriptors(pid);
  const long after = ResidentKiB(pid);
  std::printf(
      "== keep-alive: %llu requests on %zu keep-alive connections (each closed by the server\n"
      "   after %d requests and opened again) in %.1f s: %.0f requests/s\n",
      static_cast<unsigned long long>(result.exchanges), s.keepalive_connections, kRequestsPerConnection,
      result.seconds, static_cast<double>(result.exchanges) / result.seconds);
  // AddressSanitizer holds freed memory back from reuse, so resident memory can grow without a
  // leak.
  const bool sanitized = UnderAddressSanitizer(pid);
  std::printf("   server resident memory: %ld KiB before, %ld KiB after (%+ld KiB)%s\n", before, after, after - before,
              sanitized ? "; not judged under AddressSanitizer" : "");
  c.Report("keep-alive warm-up", warmup);
  c.Report("keep-alive", result);
  c.Check(sanitized || after - before <= kResidentNoiseKiB,
          "keep-alive: resident memory grew by " + std::to_string(after - before) + " KiB");
}

}  // namespace orvel::bench::soak
