#include "platform/nonblocking_output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace orvel::platform {
namespace {

// The device number of the pseudo-terminal multiplexer (/dev/ptmx and
// /dev/pts/ptmx): opening it makes a new terminal pair instead of reaching
// the one a descriptor of it holds, so such a descriptor is never reopened.
constexpr unsigned kTerminalMultiplexerMajor = 5;
constexpr unsigned kTerminalMultiplexerMinor = 2;

bool IsTerminalMultiplexer(const struct stat& status) {
  return S_ISCHR(status.st_mode) && major(status.st_rdev) == kTerminalMultiplexerMajor &&
         minor(status.st_rdev) == kTerminalMultiplexerMinor;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

// A new open file description, non-blocking, of the pipe or terminal that
// `fd` refers to; invalid when /proc cannot give one (not mounted, a pipe
// whose readers are gone) or when what it gives is another file.
UniqueFd ReopenNonBlocking(int fd, const struct stat& status) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  UniqueFd reopened(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!reopened) return {};
  struct stat reopened_status {};
  if (::fstat(reopened.Get(), &reopened_status) != 0 || !SameFile(status, reopened_status)) return {};
  return reopened;
}

}  // namespace

NonBlockingOutput::NonBlockingOutput(EventLoop& loop, int fd, DroppedLineFormat dropped_line, size_t capacity)
    : LoopHandle(loop), fd_(fd), dropped_line_(std::move(dropped_line)), capacity_(capacity) {
  struct stat status {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(fd, &status) != 0) return;
  if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode) || (flags & O_NONBLOCK) != 0) {
    method_ = Method::kPlain;
  } else if (S_ISSOCK(status.st_mode)) {
    method_ = Method::kSend;
  } else {
    if (!IsTerminalMultiplexer(status)) reopened_fd_ = ReopenNonBlocking(fd, status);
    if (reopened_fd_) {
      method_ = Method::kReopened;
      fd_ = reopened_fd_.Get();
    } else {
      method_ = Method::kPollGated;
    }
  }
}

NonBlockingOutput::~NonBlockingOutput() {
  StopWaiting();
  while (method_ != Method::kClosed && Pending() > 0) {
    const ssize_t written = WriteOnce(NextPiece());
    if (written <= 0) break;
    head_ += static_cast<size_t>(written);
  }
}

bool NonBlockingOutput::AddLine(std::string_view text) {
  if (method_ == Method::kClosed) return true;
  if (dropped_ > 0 || Pending() + text.size() + 1 > capacity_) {
    ++dropped_;
    return false;
  }
  {
    const Changing changing(changing_);
    buffer_.append(text);
    buffer_.push_back('\n');
  }
  if (!waiting_ && Pending() >= kEarlyWriteBytes) WriteBuffered();
  return true;
}

void NonBlockingOutput::Flush() {
  if (waiting_ || method_ == Method::kClosed) return;
  WriteBuffered();
}

bool NonBlockingOutput::FlushFor(std::chrono::milliseconds limit) {
  using std::chrono::steady_clock;
  if (method_ == Method::kClosed) return true;
  const steady_clock::time_point deadline = steady_clock::now() + limit;
  while (true) {
    const WriteOutcome outcome = WriteBuffered();
    if (outcome != WriteOutcome::kWouldBlock) return outcome == WriteOutcome::kDone;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd room{fd_, POLLOUT, 0};
    // A signal that cuts the wait short only makes the loop look again.
    ::poll(&room, 1, static_cast<int>(left.count()));
  }
}

void NonBlockingOutput::SetPendingLine(std::string_view text) {
  pending_ready_ = false;
  pending_line_.assign(text);
  pending_line_.push_back('\n');
  pending_ready_ = true;
}

void NonBlockingOutput::WriteOutAfterCrash(const timespec& deadline) noexcept {
  if (method_ == Method::kClosed || changing_) return;
  if (!WriteAfterCrash(fd_, std::string_view(buffer_.data() + head_, Pending()), deadline)) return;
  if (pending_ready_) WriteAfterCrash(fd_, pending_line_, deadline);
}

void NonBlockingOutput::OnIo(uint32_t) { WriteBuffered(); }

NonBlockingOutput::WriteOutcome NonBlockingOutput::WriteBuffered() {
  WriteOutcome outcome = WriteOutcome::kDone;
  while (true) {
    if (Pending() == 0) BufferDroppedLineIfRoom();
    if (Pending() == 0) break;
    const ssize_t written = WriteOnce(NextPiece());
    if (written > 0) {
      head_ += static_cast<size_t>(written);
      // Writing works again: the report of dropped lines goes in as soon
      // as it fits, right after the lines buffered before the drops.
      BufferDroppedLineIfRoom();
      continue;
    }
    outcome = written == 0 ? WriteOutcome::kWouldBlock : WriteOutcome::kFailed;
    break;
  }
  Compact();
  // After an error the descriptor is not watched: a pipe whose reader is
  // gone reports an error at every wait, which would make the loop spin.
  if (outcome == WriteOutcome::kWouldBlock) {
    WaitForRoom();
  } else {
    StopWaiting();
  }
  return outcome;
}

ssize_t NonBlockingOutput::WriteOnce(std::string_view piece) {
  while (true) {
    ssize_t written = -1;
    if (method_ == Method::kSend) {
      written = ::send(fd_, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      if (method_ == Method::kPollGated) {
        pollfd room{fd_, POLLOUT, 0};
        const int ready = ::poll(&room, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return -1;
        if (ready == 0) return 0;
        // With POLLERR or POLLHUP the write below reports the error.
      }
      written = ::write(fd_, piece.data(), piece.size());
    }
    if (written >= 0) return written;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

std::string_view NonBlockingOutput::NextPiece() const {
  const std::string_view rest(buffer_.data() + head_, Pending());
  if (rest.size() <= PIPE_BUF) return rest;
  // Whole lines up to PIPE_BUF bytes; a longer line goes in PIPE_BUF pieces.
  const std::string_view piece = rest.substr(0, PIPE_BUF);
  const size_t last_line_end = piece.rfind('\n');
  return last_line_end == std::string_view::npos ? piece : piece.substr(0, last_line_end + 1);
}

void NonBlockingOutput::BufferDroppedLineIfRoom() {
  if (dropped_ == 0) return;
  const std::string line = dropped_line_ ? dropped_line_(dropped_) : std::to_string(dropped_) + " lines were dropped";
  if (Pending() + line.size() + 1 > capacity_) return;
  const Changing changing(changing_);
  buffer_.append(line);
  buffer_.push_back('\n');
  dropped_ = 0;
}

void NonBlockingOutput::WaitForRoom() {
  if (waiting_) return;
  try {
    WatchFd(fd_, kWritable);
    waiting_ = true;
  } catch (const std::system_error&) {
    // A descriptor that epoll cannot watch: Flush tries again each turn.
  }
}

void NonBlockingOutput::StopWaiting() {
  if (!waiting_) return;
  UnwatchFd();
  waiting_ = false;
}

void NonBlockingOutput::Compact() {
  // Written bytes are removed once they are more than half the capacity, so
  // the buffer's memory stays within one and a half times the capacity and
  // each move of the rest follows at least half a capacity written.
  const Changing changing(changing_);
  if (Pending() == 0) {
    buffer_.clear();
    head_ = 0;
  } else if (head_ > capacity_ / 2) {
    buffer_.erase(0, head_);
    head_ = 0;
  }
}

}  // namespace orvel::platform
