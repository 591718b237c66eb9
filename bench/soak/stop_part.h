/*
 * Ends the server with SIGTERM while a second thread keeps requests coming, and checks that it
 * exits with status 0. The load is told to stop only once the wait for the exit is over, so it
 * lasts through the shutdown. Success leaves no server process behind, so work that needs one has
 * to come earlier.
 */
#pragma once
// The stop part of the soak run: SIGTERM while the server is under load; its
// exit status and the time it took.

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak/context.h"
#include "bench/soak/engine.h"
#include "bench/soak/mixed_load.h"
#include "bench/soak/replies.h"
#include "bench/soak/server_process.h"

namespace orvel::bench::soak {

inline void StopPart(Context& c) {
  const Scale& s = c.scale;
  std::atomic<bool> stop{false};
  std::vector<std::mt19937_64> randoms;
  for (size_t i = 0; i < s.stop_connections; ++i) randoms.emplace_back(7000 + i);
  EngineResult result;
  std::thread load([&] {
    Engine engine(c.port, s.stop_connections, SIZE_MAX, [&](size_t slot, size_t, int number) {
      // Slot 0 asks for the huge file each time, so a long reply is likely under way when the
      // signal arrives.
      if (slot == 0) return FileExchange("GET", "/huge.bin", kBinaryType, c.site.huge, number);
      return MixedExchange(c.site, randoms[slot], number);
    });
    engine.QuietFailures();
    engine.StopWhen(&stop);
    result = engine.Run();
  });
  std::this_thread::sleep_for(1s);
  const auto [status, seconds] = c.server.Stop(SIGTERM);
  stop.store(true);
  // The load thread writes result, so it may be read only after this join.
  load.join();
  std::printf(
      "== stop: SIGTERM after 1 s of load on %zu connections (%llu replies so far):\n"
      "   exit status %s after %.3f s\n",
      s.stop_connections, static_cast<unsigned long long>(result.exchanges),
      status ? std::to_string(*status).c_str() : "none (killed or signalled)", seconds);
  // An empty status is unequal to 0, so a timeout or an end by signal fails here too.
  c.Check(status == 0,
          "stop: the server did not exit with status 0 within " + std::to_string(kStopLimit.count()) + " s of SIGTERM");
}

}  // namespace orvel::bench::soak
