#include "platform/crash_report.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace orvel::platform {
namespace {

// The handler reads these sizes while the program may be changing the texts
// they describe; they must be plain loads and stores, never a lock.
static_assert(std::atomic<size_t>::is_always_lock_free);
static_assert(std::atomic<CrashFlushTarget*>::is_always_lock_free);

// The handler's own stack. Its frame is small (the texts it writes are
// static), but the signal frame the kernel puts on it holds the saved
// processor state, several KiB with the wider vector registers, and write,
// poll and raise run on it as well; this leaves room to spare for all of it.
constexpr size_t kAlternateStackBytes = 64 * 1024;
alignas(16) char alternate_stack[kAlternateStackBytes];

char prefix_text[kMaxCrashPrefixBytes];
std::atomic<size_t> prefix_size{0};

// The activity: "what" in its first activity_what_size bytes, "when" after
// it. activity_size is 0 while there is none, or while the text is changed.
char activity_text[kMaxCrashActivityBytes];
std::atomic<size_t> activity_what_size{0};
std::atomic<size_t> activity_size{0};

std::atomic<CrashFlushTarget*> flush_targets[kMaxCrashFlushTargets];

constexpr std::string_view kCrashedWith = " crashed with ";
// The longest signal name the handler writes.
constexpr size_t kMaxSignalNameBytes = 16;
// The report line, made in the handler: prefix, ": ", what, kCrashedWith,
// the signal name, " ", when and the line end.
char report_line[kMaxCrashPrefixBytes + 2 + kMaxCrashActivityBytes + kCrashedWith.size() + kMaxSignalNameBytes +
                 2];

std::string_view SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "a fatal signal";
  }
}

// Copies `text` to `out` at `used`, as far as `capacity` allows; returns the
// new length. A byte loop, so that nothing but plain memory is touched.
size_t Append(char* out, size_t used, size_t capacity, std::string_view text) {
  for (char c : text) {
    if (used >= capacity) break;
    out[used++] = c;
  }
  return used;
}

long MillisecondsUntil(const timespec& deadline) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
}

size_t ComposeReportLine(int signal) {
  const size_t what = activity_what_size.load();
  const size_t whole = activity_size.load();
  const std::string_view activity(activity_text, std::min(whole, sizeof activity_text));
  const std::string_view name = SignalName(signal);
  size_t used = 0;
  used = Append(report_line, used, sizeof report_line, std::string_view(prefix_text, prefix_size.load()));
  used = Append(report_line, used, sizeof report_line, ": ");
  used = Append(report_line, used, sizeof report_line, activity.substr(0, what));
  used = Append(report_line, used, sizeof report_line, kCrashedWith);
  used = Append(report_line, used, sizeof report_line, name.substr(0, kMaxSignalNameBytes));
  if (whole > what) {
    used = Append(report_line, used, sizeof report_line, " ");
    used = Append(report_line, used, sizeof report_line, activity.substr(what));
  }
  return Append(report_line, used, sizeof report_line, "\n");
}

extern "C" void OnCrashSignal(int signal, siginfo_t*, void*) {
  const timespec deadline = CrashDeadlineIn(kCrashWriteLimitMs);
  for (std::atomic<CrashFlushTarget*>& slot : flush_targets) {
    if (CrashFlushTarget* target = slot.load()) target->WriteOutAfterCrash(deadline);
  }
  if (activity_size.load() > 0) {
    WriteAfterCrash(STDERR_FILENO, std::string_view(report_line, ComposeReportLine(signal)), deadline);
  }
  // SA_RESETHAND made the default action current on entry, and SA_NODEFER
  // left the signal unblocked, so this ends the process as the signal would
  // have without the handler.
  ::raise(signal);
}

}  // namespace

void InstallCrashHandlers(std::string_view line_prefix) {
  prefix_size.store(0);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const size_t copied = Append(prefix_text, 0, sizeof prefix_text, line_prefix);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  prefix_size.store(copied);

  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  if (::sigaltstack(&stack, nullptr) != 0) throw std::system_error(errno, std::system_category(), "sigaltstack");

  struct sigaction action {};
  action.sa_sigaction = OnCrashSignal;
  action.sa_flags = static_cast<int>(SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER);
  // Other signals wait while the handler writes (it is bounded by
  // kCrashWriteLimitMs); a second fault ends the process at once.
  sigfillset(&action.sa_mask);
  for (int signal : kCrashSignals) sigdelset(&action.sa_mask, signal);
  for (int signal : kCrashSignals) {
    if (::sigaction(signal, &action, nullptr) != 0) throw std::system_error(errno, std::system_category(), "sigaction");
  }
}

ScopedCrashFlush::ScopedCrashFlush(CrashFlushTarget& target) {
  for (slot_ = 0; slot_ < kMaxCrashFlushTargets; ++slot_) {
    CrashFlushTarget* empty = nullptr;
    if (flush_targets[slot_].compare_exchange_strong(empty, &target)) return;
  }
  throw std::length_error("too many crash flush targets");
}

ScopedCrashFlush::~ScopedCrashFlush() { flush_targets[slot_].store(nullptr); }

CrashActivity::CrashActivity(std::string_view what, std::string_view when) {
  activity_size.store(0);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // Outside the handler: a plain copy will do.
  const size_t what_end = std::min(what.size(), sizeof activity_text);
  std::copy_n(what.data(), what_end, activity_text);
  const size_t end = what_end + std::min(when.size(), sizeof activity_text - what_end);
  std::copy_n(when.data(), end - what_end, activity_text + what_end);
  activity_what_size.store(what_end);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  activity_size.store(end);
}

CrashActivity::~CrashActivity() { activity_size.store(0); }

bool WriteAfterCrash(int fd, std::string_view bytes, const timespec& deadline) noexcept {
  while (!bytes.empty()) {
    // Room first: on a blocking pipe whose reader stopped, a write would
    // wait for ever, while POLLOUT promises room for PIPE_BUF bytes.
    const long left = MillisecondsUntil(deadline);
    if (left <= 0) return false;
    pollfd room{fd, POLLOUT, 0};
    const int ready = ::poll(&room, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    // Whole lines of at most PIPE_BUF bytes, so that each reaches a pipe
    // shared with other writers in one piece.
    std::string_view piece = bytes.substr(0, PIPE_BUF);
    if (piece.size() < bytes.size()) {
      const size_t line_end = piece.rfind('\n');
      if (line_end != std::string_view::npos) piece = piece.substr(0, line_end + 1);
    }
    const ssize_t written = ::write(fd, piece.data(), piece.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
    } else if (written < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
  }
  return true;
}

timespec CrashDeadlineIn(long milliseconds) noexcept {
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += (milliseconds % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  return deadline;
}

}  // namespace orvel::platform
