#include "shell/loop_notifier.h"

#include <exception>

namespace orvel::shell {

LoopNotifier::LoopNotifier(platform::EventLoop& loop)
    : loop_(loop), notifier_(loop.Fd(), QSocketNotifier::Read) {
  loop_.SetDrivenByFd(true);
  QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { RunPending(); });
}

void LoopNotifier::RunPending() {
  // Callback errors go to the loop's error handler inside the turn; only a
  // failure of the turn itself arrives here, and it must not unwind into Qt.
  try {
    loop_.RunOnce(0);
  } catch (...) {
    loop_.ReportError(std::current_exception());
  }
}

}  // namespace orvel::shell
