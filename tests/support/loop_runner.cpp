/*
 * Both functions compare the steady clock with a fixed deadline between turns of the loop, so a
 * call can outlast its time by the turn under way, and setting the system clock does not disturb
 * it.
 */
#include "tests/support/loop_runner.h"

namespace orvel::test {

bool RunLoopUntil(platform::EventLoop& loop, const std::function<bool()>& done,
                  std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    loop.RunOnce(10);
  }
  return true;
}

void RunLoopFor(platform::EventLoop& loop, std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline) loop.RunOnce(10);
}

}  // namespace orvel::test
