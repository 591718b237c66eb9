/*
 * Each connection slot draws from its own generator with a fixed seed, so it asks for the same
 * sequence in each run of the same scale, however the replies interleave. Halfway through their
 * requests, the first slots download the huge file while the others carry on with the mix. The
 * engine's result supplies both the printed figures and the failures reported.
 */
#pragma once
// The mixed part of the soak run: many concurrent keep-alive connections
// making mixed requests (files, ranges, HEAD, 404, 403, POST, JSON requests,
// HTTP/1.0), some of them whole 100 MiB downloads.

#include <cstddef>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/soak/context.h"
#include "bench/soak/engine.h"
#include "bench/soak/figures.h"
#include "bench/soak/mixed_load.h"
#include "bench/soak/replies.h"

namespace orvel::bench::soak {

inline void MixedPart(Context& c) {
  const Scale& s = c.scale;
  std::vector<std::mt19937_64> randoms;
  for (size_t i = 0; i < s.mixed_connections; ++i) randoms.emplace_back(i + 1);
  const size_t huge_at = s.mixed_requests / 2;
  Engine engine(c.port, s.mixed_connections, s.mixed_requests, [&](size_t slot, size_t index, int number) {
    // With 200 requests per connection, this is index 100. The huge download replaces one mixed
    // request and draws nothing from the slot's generator.
    if (slot < s.huge_downloads && index == huge_at)
      return FileExchange("GET", "/huge.bin", kBinaryType, c.site.huge, number);
    return MixedExchange(c.site, randoms[slot], number);
  });
  engine.RecordLatency();
  EngineResult result = engine.Run();
  std::printf("== mixed: %zu connections x %zu requests (%zu of them 100 MiB downloads)\n", s.mixed_connections,
              s.mixed_requests, s.huge_downloads);
  std::printf("   %llu replies checked, %.1f MiB, in %.1f s: %.0f requests/s; %llu failed\n",
              static_cast<unsigned long long>(result.exchanges), static_cast<double>(result.bytes) / (1 << 20),
              result.seconds, static_cast<double>(result.exchanges) / result.seconds,
              static_cast<unsigned long long>(result.failure_count));
  std::printf("   reply times under this load: %s\n", LatencyText(result.latencies_ms).c_str());
  c.Report("mixed", result);
  // The total is checked apart from the failures, so that a connection that stopped short cannot
  // go unnoticed.
  c.Check(result.exchanges == s.mixed_connections * s.mixed_requests, "mixed: not every request was answered");
}

}  // namespace orvel::bench::soak
