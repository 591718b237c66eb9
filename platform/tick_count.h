#pragma once
// Milliseconds of the monotonic clock truncated to 32 bits, so that it wraps
// about every 49.7 days; idle arithmetic is written for that wrap.

#include <cstdint>

namespace orvel::platform {

uint32_t MonotonicTickMs();

// Milliseconds from `then` to `now` on the 32-bit tick clock: now - then when
// now >= then, else the wrapped difference now - then - 1 modulo 2^32.
uint32_t TicksElapsed(uint32_t now, uint32_t then);

}  // namespace orvel::platform
