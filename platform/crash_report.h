#pragma once
// What the program leaves behind when a fatal signal ends it (code that
// writes through a null pointer, divides by zero, executes garbage or calls
// abort: a fault of the program itself; plug-ins run in the plug-in host):
//  1. the output that registered buffers still hold is written out, so no
//     line that was already made is lost;
//  2. while a CrashActivity exists, one line on stderr says what crashed and
//     what it was doing:
//       <prefix>: <what> crashed with SIGSEGV <when>
//  3. the process ends of the same signal, with the default action, so its
//     exit status (128 + the signal number in a shell), its core dump and a
//     service manager's restart are those of any crash.
// Everything the handler does is async-signal-safe: it reads texts prepared
// beforehand in memory that does not move while they can be read, and writes
// them with write(2), using poll(2) to wait (boundedly) on a descriptor that
// is non-blocking.
//
// The handler runs on a stack of its own, so a plug-in that overflows the
// stack is reported as well.

#include <time.h>

#include <csignal>
#include <cstddef>
#include <string_view>

namespace orvel::platform {

// The signals whose default action ends the process because of a fault in
// the running code.
inline constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// How long the handler waits, in all, for readers to take what it writes: a
// reader that is merely slow gets the last lines, one that stopped does not
// hold up the end of the process (and its restart) for longer than this.
inline constexpr long kCrashWriteLimitMs = 1000;

// The most one CrashActivity text keeps: its two parts together, in bytes.
// Longer texts are cut; callers keep each part they quote well below this.
inline constexpr size_t kMaxCrashActivityBytes = 8192;
// The most the report line's prefix keeps, in bytes.
inline constexpr size_t kMaxCrashPrefixBytes = 128;
// How many buffers can be registered at once: the program has two
// (stdout and stderr).
inline constexpr size_t kMaxCrashFlushTargets = 4;

// A buffer whose bytes must reach their descriptor when the process dies.
class CrashFlushTarget {
 public:
  // Called from the signal handler, with other signals possibly arriving:
  // writes what is buffered using async-signal-safe calls only, waiting for
  // room at most until `deadline` (CLOCK_MONOTONIC). Must not allocate, lock
  // or throw.
  virtual void WriteOutAfterCrash(const timespec& deadline) noexcept = 0;

 protected:
  ~CrashFlushTarget() = default;
};

// Installs the handler of kCrashSignals for the process, and the alternate
// signal stack for the calling thread (the loop's). `line_prefix` (cut at
// kMaxCrashPrefixBytes) begins the report line. Calling it again replaces
// the prefix. Throws std::system_error when the system refuses.
void InstallCrashHandlers(std::string_view line_prefix);

// Registers `target` for the life of this object; targets are written in the
// order they were registered. Throws std::length_error beyond
// kMaxCrashFlushTargets.
class ScopedCrashFlush {
 public:
  explicit ScopedCrashFlush(CrashFlushTarget& target);
  ~ScopedCrashFlush();
  ScopedCrashFlush(const ScopedCrashFlush&) = delete;
  ScopedCrashFlush& operator=(const ScopedCrashFlush&) = delete;

 private:
  size_t slot_;
};

// Names, for the life of this object, what the program is running, so that a
// crash meanwhile is reported as
//   <prefix>: <what> crashed with <signal name> <when>
// Both texts are copied (into one static buffer) when the object is made, so
// they must be ready for a terminal already: escaped, without line breaks.
// Activities do not nest: a second one replaces the first, and the end of
// either leaves none.
class CrashActivity {
 public:
  CrashActivity(std::string_view what, std::string_view when);
  ~CrashActivity();
  CrashActivity(const CrashActivity&) = delete;
  CrashActivity& operator=(const CrashActivity&) = delete;
};

// Writes `bytes` to `fd` from a signal handler: in pieces of at most PIPE_BUF
// bytes ending at a line end where one is, waiting with poll(2) when the
// descriptor is non-blocking and full, until everything is written, an error
// other than EINTR and EAGAIN occurs, or `deadline` (CLOCK_MONOTONIC) passes.
// Returns true when everything was written.
bool WriteAfterCrash(int fd, std::string_view bytes, const timespec& deadline) noexcept;

// The CLOCK_MONOTONIC time `milliseconds` from now; async-signal-safe.
timespec CrashDeadlineIn(long milliseconds) noexcept;

}  // namespace orvel::platform
