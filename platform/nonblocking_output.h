#pragma once
// Lines for a descriptor the program shares with others (stdout, stderr),
// written without ever blocking the loop: they wait in a bounded buffer and go
// out as the reader takes them. When the buffer is full, lines are dropped and
// counted, and once there is room again one line says how many were dropped.
//
// How a write is kept from blocking depends on what the descriptor is, and
// never changes a flag that other processes see (O_NONBLOCK belongs to the
// open file description, which a shell or a service manager shares with us):
//  - a regular file or a block device: plain writes; they wait for the disk,
//    never for a reader. The same for a descriptor that is non-blocking
//    already;
//  - a socket (the journal's stream): send with MSG_DONTWAIT, which asks for
//    a non-blocking send on this one call;
//  - a pipe, a terminal or another character device: the descriptor is
//    opened anew through /proc/self/fd with O_NONBLOCK, which gives this
//    program an open file description of its own on the same pipe or
//    terminal (checked to be the same file; never for a pseudo-terminal
//    multiplexer, where an open makes a new terminal);
//  - a pipe when that open fails (no /proc): each write waits for poll to
//    report POLLOUT and writes at most PIPE_BUF bytes. Linux reports POLLOUT
//    on a pipe only while a whole page (PIPE_BUF) is free, and a write of at
//    most PIPE_BUF bytes into a page of room does not wait (unless another
//    writer of the same pipe takes that room in between). A terminal
//    without /proc gets the same treatment, which there is a best effort:
//    a terminal reports POLLOUT with less room than that.
//
// A write to a pipe whose readers are gone raises SIGPIPE, which the program
// ignores (IgnoreBrokenPipes); the write then fails and the lines stay.
//
// Each write holds whole lines of at most PIPE_BUF bytes where it can, so on a
// pipe a line of that size reaches the reader in one piece even when other
// processes write to the same pipe (POSIX makes such writes atomic).
//
// When a fatal signal ends the program, the crash handler writes out what is
// still buffered, and then the pending line, if one is set (see
// SetPendingLine and platform/crash_report.h); the output must be registered
// with a ScopedCrashFlush for that.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/crash_report.h"
#include "platform/event_loop.h"
#include "platform/unique_fd.h"

namespace orvel::platform {

class NonBlockingOutput : public LoopHandle, public CrashFlushTarget {
 public:
  // Makes the line that reports `count` dropped lines, without its line end.
  using DroppedLineFormat = std::function<std::string(uint64_t count)>;

  // What waits for a slow reader, by default: a reader that falls behind
  // briefly (a terminal scrolling, a busy journal) loses nothing - it holds
  // some 500 request log rows at their longest, thousands of usual ones -
  // while a reader that stopped costs no more than about this much memory.
  static constexpr size_t kDefaultCapacity = size_t{1} << 20;
  // Within one loop turn, lines are written once this much has gathered, so
  // a turn that handles many requests does not fill the buffer by itself.
  static constexpr size_t kEarlyWriteBytes = 64 * 1024;

  // Writes to `fd`, which stays open and owned elsewhere. A descriptor that
  // is not open takes every line and shows none.
  NonBlockingOutput(EventLoop& loop, int fd, DroppedLineFormat dropped_line,
                    size_t capacity = kDefaultCapacity);
  // Makes one last attempt to write what is buffered, without waiting.
  ~NonBlockingOutput() override;

  // Adds `text` and a line end. Returns false, and counts the line as
  // dropped, when the buffer has no room for it, or when lines dropped
  // before are not reported yet: the report goes in once a write succeeds
  // again, and no line may come before it that was added after the drops.
  bool AddLine(std::string_view text);
  // Writes what the descriptor takes now, without waiting. While the loop
  // watches the descriptor for room, this does nothing: the loop writes
  // when room appears. After a write error (a reader that went away, a full
  // disk) the lines stay buffered and each call tries once more.
  void Flush();
  // At the end of the program: writes what is buffered, waiting at most
  // `limit` in all for the reader. Returns true when everything was written.
  bool FlushFor(std::chrono::milliseconds limit);

  // Sets the line that stands for work under way: it is written only by the
  // crash handler, after the buffered lines and without a line end of its
  // own (one is added), when the process dies before ClearPendingLine. So
  // a line whose final form is known only once that work ends (the log row
  // of a request whose plug-in runs) is still seen when the work crashes,
  // and is never printed twice when it does not.
  void SetPendingLine(std::string_view text);
  void ClearPendingLine() { pending_ready_ = false; }

  // From the crash handler: writes the buffered bytes and then the pending
  // line, with async-signal-safe calls only; nothing while the buffer is
  // being changed (a crash in the middle of AddLine).
  void WriteOutAfterCrash(const timespec& deadline) noexcept override;

  // Bytes buffered and not yet written.
  size_t Pending() const { return buffer_.size() - head_; }
  // Lines dropped since the last report of dropped lines was buffered.
  uint64_t Dropped() const { return dropped_; }

  // How writes to the descriptor are kept from blocking.
  enum class Method { kClosed, kPlain, kSend, kReopened, kPollGated };
  Method WriteMethod() const { return method_; }

 private:
  enum class WriteOutcome { kDone, kWouldBlock, kFailed };

  void OnIo(uint32_t ready) override;
  // Writes until the buffer is empty or the descriptor takes no more.
  WriteOutcome WriteBuffered();
  // One write of the next piece; the bytes written, 0 when it would block,
  // -1 on an error (errno is set).
  ssize_t WriteOnce(std::string_view piece);
  std::string_view NextPiece() const;
  void BufferDroppedLineIfRoom();
  void WaitForRoom();
  void StopWaiting();
  void Compact();

  // Marks the buffer's text as being changed (it may move in memory), so
  // the crash handler leaves it alone meanwhile.
  class Changing {
   public:
    explicit Changing(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
    ~Changing() { flag_ = false; }
    Changing(const Changing&) = delete;
    Changing& operator=(const Changing&) = delete;

   private:
    std::atomic<bool>& flag_;
  };

  int fd_;                // where lines go
  UniqueFd reopened_fd_;  // our own open file description of a pipe or terminal
  Method method_ = Method::kClosed;
  DroppedLineFormat dropped_line_;
  size_t capacity_;
  std::string buffer_;
  size_t head_ = 0;  // bytes of buffer_ already written
  uint64_t dropped_ = 0;
  bool waiting_ = false;  // the loop watches fd_ for room
  std::atomic<bool> changing_{false};  // buffer_ is being changed
  std::string pending_line_;           // with its line end
  std::atomic<bool> pending_ready_{false};
};

}  // namespace orvel::platform
