#pragma once
// The size of each part of the soak run: the full run, or the scaled-down one
// of --quick.

#include <chrono>
#include <cstddef>

namespace orvel::bench::soak {

struct Scale {
  size_t mixed_connections;
  size_t mixed_requests;  // per connection
  size_t huge_downloads;  // whole 100 MiB replies among the mixed requests
  size_t idle_connections;
  size_t idle_probes;  // requests of the measured client, with and without
  size_t slow_connections;
  std::chrono::seconds slow_duration;
  size_t vanishing_clients;
  size_t vanishing_slots;     // client connections the vanishing clients take turns on
  size_t vanishing_max_read;  // bytes of the 100 MiB reply read at most before vanishing
  size_t vanishing_normal_slots;
  size_t vanishing_normal_requests;  // per normal slot
  size_t keepalive_connections;
  size_t keepalive_requests;  // in all
  size_t keepalive_warmup;    // in all, before the first measure
  std::chrono::seconds pipelined_duration;
  size_t stop_connections;
};

// Each figure of the full run stands beside its --quick counterpart.
constexpr Scale ScaleOf(bool quick) {
  using std::chrono::seconds;
  auto pick = [quick](size_t full, size_t scaled_down) { return quick ? scaled_down : full; };
  return Scale{.mixed_connections = pick(1000, 100),
               .mixed_requests = pick(200, 40),
               .huge_downloads = pick(20, 1),
               .idle_connections = pick(10000, 1000),
               .idle_probes = pick(500, 100),
               .slow_connections = pick(200, 50),
               .slow_duration = quick ? seconds(4) : seconds(30),
               .vanishing_clients = pick(100, 12),
               .vanishing_slots = pick(8, 4),
               .vanishing_max_read = pick(64 << 20, 16 << 20),
               .vanishing_normal_slots = pick(8, 4),
               .vanishing_normal_requests = pick(500, 100),
               .keepalive_connections = pick(50, 20),
               .keepalive_requests = pick(1000000, 40000),
               .keepalive_warmup = pick(50000, 4000),
               .pipelined_duration = quick ? seconds(1) : seconds(5),
               .stop_connections = pick(50, 20)};
}

}  // namespace orvel::bench::soak
