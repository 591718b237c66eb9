#pragma once
// The vanishing part of the soak run: clients that close or reset mid-way
// through a 100 MiB reply while others are served; the server's descriptors
// are counted before and after.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/soak/context.h"
#include "bench/soak/engine.h"
#include "bench/soak/mixed_load.h"
#include "bench/soak/probe.h"
#include "bench/soak/replies.h"
#include "bench/soak/server_process.h"

namespace orvel::bench::soak {

inline void VanishingPart(Context& c) {
  const Scale& s = c.scale;
  const pid_t pid = c.server.Pid();
  const size_t before = SettledDescriptors(pid);
  const size_t per_vanishing_slot = (s.vanishing_clients + s.vanishing_slots - 1) / s.vanishing_slots;
  std::vector<std::mt19937_64> randoms;
  for (size_t i = 0; i < s.vanishing_slots + s.vanishing_normal_slots; ++i) randoms.emplace_back(1000 + i);
  std::atomic<size_t> vanished{0};
  // Vanishing slots go first; each planned exchange past its share ends the slot.
  const size_t slots = s.vanishing_slots + s.vanishing_normal_slots;
  const size_t per_slot = std::max(per_vanishing_slot, s.vanishing_normal_requests);
  Engine engine(c.port, slots, per_slot, [&](size_t slot, size_t index, int number) {
    std::mt19937_64& random = randoms[slot];
    if (slot < s.vanishing_slots) {
      if (index >= per_vanishing_slot || vanished.load() >= s.vanishing_clients) {
        // Its share of vanishing done, the slot makes small requests until
        // the others finish.
        return FileExchange("GET", "/small.txt", kTextType, c.site.small, number);
      }
      ++vanished;
      Exchange x = FileExchange("GET", "/huge.bin", kBinaryType, c.site.huge, number);
      x.vanish_after = static_cast<size_t>(random() % s.vanishing_max_read);
      x.vanish_with_reset = (index % 2) == 1;
      return x;
    }
    return MixedExchange(c.site, random, number);
  });
  EngineResult result = engine.Run();
  const Clock::time_point settle_start = Clock::now();
  const size_t after = SettledDescriptors(pid, before);
  const double settle = Seconds(Clock::now() - settle_start);
  ProbeResult probe = Probe(c.port, FileExchange("GET", "/small.txt", kTextType, c.site.small, 1));
  std::printf(
      "== vanishing: %zu clients closed or reset mid-way through a 100 MiB reply (up to %zu MiB read),\n"
      "   %zu other connections served meanwhile; %llu exchanges, %.1f MiB in %.1f s\n",
      vanished.load(), s.vanishing_max_read >> 20, s.vanishing_normal_slots,
      static_cast<unsigned long long>(result.exchanges), static_cast<double>(result.bytes) / (1 << 20), result.seconds);
  std::printf("   server descriptors: %zu before, %zu after (settled in %.1f s); a new client %s\n", before, after,
              settle, probe.error.empty() ? "is served" : ("fails: " + probe.error).c_str());
  c.Report("vanishing", result);
  c.Check(after <= before, "vanishing: the server holds " + std::to_string(after - before) + " more descriptors");
  c.Check(probe.error.empty(), "vanishing: a new client is not served: " + probe.error);
}

}  // namespace orvel::bench::soak
