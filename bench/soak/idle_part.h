/*
 * Measures how much held idle connections slow down new ones. The same series of probes runs
 * twice, first without the idle connections and then while they are open, so that the two latency
 * figures can be compared. The server's descriptor count, taken against a baseline, shows whether
 * it accepted the idle connections and still had them after the second series.
 */
#pragma once
// The idle part of the soak run: a client's latency while many idle
// connections are held.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak/context.h"
#include "bench/soak/figures.h"
#include "bench/soak/server_process.h"
#include "bench/support/loopback.h"
#include "bench/support/process_figures.h"

namespace orvel::bench::soak {

inline void IdlePart(Context& c, size_t descriptor_room) {
  const Scale& s = c.scale;
  size_t wanted = std::min(s.idle_connections, descriptor_room);
  const pid_t pid = c.server.Pid();
  std::vector<double> before = ProbeSeries(c, s.idle_probes, "idle");
  // Counted after the first probes and before the idle connections open, so that the differences
  // below stand for the idle connections.
  const size_t base = SettledDescriptors(pid);
  const Clock::time_point opening = Clock::now();
  std::vector<int> idle = OpenIdleConnections(c.port, wanted);
  const double open_seconds = Seconds(Clock::now() - opening);
  // Wait until the server holds them all (accepted, not in its backlog).
  for (int i = 0; i < 500 && OpenDescriptors(pid) < base + idle.size(); ++i) std::this_thread::sleep_for(10ms);
  const size_t held = OpenDescriptors(pid) - base;
  std::vector<double> during = ProbeSeries(c, s.idle_probes, "idle");
  const size_t still_held = OpenDescriptors(pid) - base;
  for (int fd : idle) ::close(fd);

  std::printf("== idle: %zu idle connections%s (opened in %.2f s), server holds %zu\n", idle.size(),
              wanted < s.idle_connections ? " (capped by the descriptor limit)" : "", open_seconds, held);
  std::printf("   new-connection GET latency without them: %s\n", LatencyText(before).c_str());
  std::printf("   new-connection GET latency with them:    %s\n", LatencyText(during).c_str());
  c.Check(idle.size() == wanted, "idle: only " + std::to_string(idle.size()) + " of " + std::to_string(wanted) +
                                     " connections could be opened");
  // At least, not exactly: the counts take in whatever descriptors the server gained since the
  // baseline, not just these.
  c.Check(held >= idle.size() && still_held >= idle.size(), "idle: the server dropped idle connections early");
}

}  // namespace orvel::bench::soak
