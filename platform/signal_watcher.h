#pragma once
// Delivers chosen signals (SIGINT, SIGTERM, ...) as loop events instead of
// asynchronous handlers, so ending the program runs on the loop's thread.

#include <csignal>
#include <functional>
#include <initializer_list>

#include "platform/event_loop.h"
#include "platform/unique_fd.h"

namespace orvel::platform {

class SignalWatcher : public LoopHandle {
 public:
  // Blocks the signals for the calling thread and watches them; throws
  // std::system_error when the system refuses. Unblocks them when destroyed.
  SignalWatcher(EventLoop& loop, std::initializer_list<int> signals, std::function<void(int)> on_signal);
  ~SignalWatcher() override;

 private:
  void OnIo(uint32_t ready) override;

  sigset_t signals_;
  UniqueFd fd_;
  std::function<void(int)> on_signal_;
};

// Blocks the signals in the calling thread before any other thread starts,
// so that threads a library creates inherit the block and the signals reach a
// SignalWatcher instead of ending the process.
void BlockSignals(std::initializer_list<int> signals);

// SIGPIPE would end the process when a peer closes while a reply is being
// written; the socket layer handles that error itself.
void IgnoreBrokenPipes();

}  // namespace orvel::platform
