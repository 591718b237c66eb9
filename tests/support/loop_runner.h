#pragma once
// Drives an event loop from a test until a condition holds or time runs out.

#include <chrono>
#include <functional>

#include "platform/event_loop.h"

namespace orvel::test {

// Runs turns of at most 10 ms each until `done` returns true (checked before
// each turn); returns false when `limit` passed first.
bool RunLoopUntil(platform::EventLoop& loop, const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));

// Runs turns for the given time.
void RunLoopFor(platform::EventLoop& loop, std::chrono::milliseconds duration);

}  // namespace orvel::test
