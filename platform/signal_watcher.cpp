/*
 * Receives signals through a signalfd that the event loop watches: the constructor blocks them and
 * opens the descriptor, and OnIo hands their numbers to the callback.
 */
#include "platform/signal_watcher.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvel::platform {

SignalWatcher::SignalWatcher(EventLoop& loop, std::initializer_list<int> signals, std::function<void(int)> on_signal)
    : LoopHandle(loop), on_signal_(std::move(on_signal)) {
  sigemptyset(&signals_);
  for (int signal : signals) sigaddset(&signals_, signal);
  // Blocking comes first, so a signal arriving before signalfd opens stays pending for it instead
  // of taking its usual action.
  if (::sigprocmask(SIG_BLOCK, &signals_, nullptr) != 0)
    throw std::system_error(errno, std::system_category(), "sigprocmask");
  fd_.Reset(::signalfd(-1, &signals_, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd_) throw std::system_error(errno, std::system_category(), "signalfd");
  WatchFd(fd_.Get(), kReadable);
}

SignalWatcher::~SignalWatcher() {
  UnwatchFd();
  ::sigprocmask(SIG_UNBLOCK, &signals_, nullptr);
}

void SignalWatcher::OnIo(uint32_t) {
  signalfd_siginfo info{};
  // Reads until nothing is pending; a standard signal raised repeatedly before its read is
  // reported once.
  while (::read(fd_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (on_signal_) on_signal_(static_cast<int>(info.ssi_signo));
  }
}

void BlockSignals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A write to a closed peer then fails with EPIPE instead.
void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace orvel::platform
