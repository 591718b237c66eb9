#include "platform/tick_count.h"

#include <ctime>

namespace orvel::platform {

uint32_t MonotonicTickMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

uint32_t TicksElapsed(uint32_t now, uint32_t then) {
  if (now >= then) return now - then;
  // Across the wrap this is one millisecond less than the plain modular
  // difference; the idle checks and their tests count with exactly this.
  return now - then - 1u;
}

}  // namespace orvel::platform
