#pragma once
// What every part of the soak run works with: the scale, the site, the
// server, and the failures found so far.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak/engine.h"
#include "bench/soak/probe.h"
#include "bench/soak/replies.h"
#include "bench/soak/scale.h"
#include "bench/soak/server_process.h"
#include "bench/soak/site.h"

namespace orvel::bench::soak {

// Growth of the server's resident memory over a part that counts as noise.
inline constexpr long kResidentNoiseKiB = 2048;

struct Context {
  const Scale& scale;
  const Site& site;
  uint16_t port;
  ServerProcess& server;
  std::vector<std::string> failures;

  void Check(bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  }
  void Report(const std::string& part, const EngineResult& result) {
    if (result.failure_count == 0) return;
    failures.push_back(part + ": " + std::to_string(result.failure_count) + " failed exchanges");
    for (const std::string& failure : result.failures) failures.push_back("  " + failure);
  }
};

// Probes `count` times, one after another, and returns the latencies.
inline std::vector<double> ProbeSeries(Context& c, size_t count, const std::string& part,
                                       std::chrono::milliseconds pause = 0ms) {
  std::vector<double> latencies;
  for (size_t i = 0; i < count; ++i) {
    ProbeResult probe = Probe(c.port, FileExchange("GET", "/small.txt", kTextType, c.site.small, 1));
    if (!probe.error.empty()) {
      c.failures.push_back(part + ": probe " + std::to_string(i) + ": " + probe.error);
      break;
    }
    latencies.push_back(probe.ms);
    if (pause > 0ms) std::this_thread::sleep_for(pause);
  }
  return latencies;
}

}  // namespace orvel::bench::soak
