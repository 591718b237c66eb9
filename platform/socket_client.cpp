#include "platform/socket_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "platform/regular_file.h"
#include "platform/socket_server.h"
#include "platform/tick_count.h"

namespace orvel::platform {

uint64_t SocketClient::next_serial_ = 1;

SocketClient::SocketClient(EventLoop& loop) : LoopHandle(loop), serial_(next_serial_++) {}

SocketClient::~SocketClient() {
  // Destruction without a close notice: the owner is dropping this client.
  server_ = nullptr;
  UnwatchFd();
}

void SocketClient::Attach(UniqueFd fd) {
  fd_ = std::move(fd);
  WatchFd(fd_.Get(), kReadable);
}

// ------------------------------------------------------------------ receive

void SocketClient::OnIo(uint32_t ready) {
  if ((ready & kWritable) && fd_) Flush();
  if ((ready & kReadable) && fd_ && !peer_closed_) ReadFromSocket();
}

void SocketClient::ReadFromSocket() {
  // Reads into the loop's scratch area when nothing is kept from before, so a
  // request that arrives whole is parsed without a copy or an allocation.
  const bool append = !in_.empty();
  char* target = Loop().Scratch();
  ssize_t count;
  do {
    count = ::recv(fd_.Get(), target, EventLoop::kScratchSize, 0);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    CloseSession(errno);
    return;
  }
  if (count == 0) {
    // The peer has finished sending. What it sent is still handed over and
    // answered; the session closes once nothing is left to do, else reading
    // stops.
    peer_closed_ = true;
    if (append) DeliverBuffered();
    ClosePeerClosedWhenDone();
    UpdateWatch();
    return;
  }
  LastReceiveTick = MonotonicTickMs();
  auto size = static_cast<size_t>(count);
  if (shut_down_) {
    // Nothing received now can be answered (the owner drops it); a peer that
    // goes on sending without end is not waited for.
    dropped_ += size;
    if (dropped_ > kMaxDroppedBytes) {
      CloseSession(0);
      return;
    }
  }
  if (append) {
    in_.append(target, size);
    DeliverBuffered();
  } else {
    Deliver(target, size, false);
  }
  UpdateWatch();
}

void SocketClient::DeliverBuffered() {
  if (in_.empty()) return;
  Deliver(in_.data(), in_.size(), true);
}

void SocketClient::Deliver(const char* data, size_t size, bool from_buffer) {
  // Deliveries never nest: a handle whose callback runs gets no I/O events,
  // and a released hold delivers through a notice, never from inside
  // HoldReceiving.
  assert(delivery_ == nullptr);
  Delivery delivery{data, size, 0};
  delivery_ = &delivery;
  while (fd_ && !hold_ && delivery.pos < delivery.size) {
    const size_t before = delivery.pos;
    OnDataAvailable(0);
    if (delivery.pos == before) break;  // the handler takes nothing more now
  }
  // Keep what was not handed over, in in_ either way.
  size_t rest = delivery.size - delivery.pos;
  if (!fd_) {
    in_.clear();
  } else if (from_buffer) {
    in_.erase(0, delivery.pos);
  } else if (rest > 0) {
    in_.assign(delivery.data + delivery.pos, rest);
  }
  if (in_.empty() && in_.capacity() > kKeptSendCapacity) std::string().swap(in_);
  delivery_ = nullptr;
}

std::string_view SocketClient::ReceivedBytes() const {
  if (delivery_ != nullptr) return std::string_view(delivery_->data + delivery_->pos, delivery_->size - delivery_->pos);
  return in_;
}

void SocketClient::Consume(size_t count) {
  assert(count <= PendingBytes());
  if (delivery_ != nullptr) {
    delivery_->pos += count;
  } else {
    in_.erase(0, count);
  }
}

size_t SocketClient::Receive(char* buffer, size_t count) {
  const std::string_view received = ReceivedBytes();
  const size_t take = std::min(count, received.size());
  std::memcpy(buffer, received.data(), take);
  Consume(take);
  return take;
}

void SocketClient::HoldReceiving(bool hold) {
  if (hold == hold_) return;
  hold_ = hold;
  if (!hold_ && !in_.empty()) PostNotice(kDeliver);
  UpdateWatch();
  if (!hold_ && in_.empty()) ClosePeerClosedWhenDone();
}

// --------------------------------------------------------------------- send

SocketClient::SpareQueue& SocketClient::Spare() {
  thread_local SpareQueue spare;
  return spare;
}

void SocketClient::TakeSpareQueue() {
  // An empty queue without storage borrows what the last connection whose
  // queue drained on this thread gave back.
  SpareQueue& spare = Spare();
  if (segments_.capacity() == 0) segments_.swap(spare.segments);
  if (out_.capacity() < spare.out.capacity()) out_.swap(spare.out);
}

void SocketClient::GiveBackQueue() {
  // Called with the queue empty: its storage goes to the spare of this
  // thread when that holds less, and is freed otherwise, so an idle
  // connection keeps no send buffer.
  SpareQueue& spare = Spare();
  if (out_.capacity() <= kKeptSendCapacity && out_.capacity() > spare.out.capacity()) out_.swap(spare.out);
  std::string().swap(out_);
  if (spare.segments.capacity() < segments_.capacity()) segments_.swap(spare.segments);
  std::vector<Segment>().swap(segments_);
}

void SocketClient::Queue(std::string_view bytes) {
  if (bytes.empty()) return;
  if (segments_.empty()) TakeSpareQueue();
  out_.append(bytes);
  if (segments_.empty() || segments_.back().file >= 0)
    segments_.push_back(Segment{out_.size()});
  else
    segments_.back().memory_end = out_.size();
}

void SocketClient::QueueFile(int fd, uint64_t offset, uint64_t count) {
  if (count == 0) return;
  if (segments_.empty()) TakeSpareQueue();
  if (segments_.empty() || segments_.back().file >= 0) segments_.push_back(Segment{out_.size()});
  Segment& last = segments_.back();
  last.file = fd;
  last.file_offset = offset;
  last.file_count = count;
}

bool SocketClient::QueueFileBytes(int fd, uint64_t offset, size_t count) {
  if (!fd_) return false;
  if (count == 0) return true;
  if (segments_.empty()) TakeSpareQueue();
  const size_t start = out_.size();
  out_.resize(start + count);
  if (ReadAt(fd, out_.data() + start, count, static_cast<off_t>(offset)) < count) {
    // A file shorter than announced reads as an I/O error.
    const int error = errno != 0 ? errno : EIO;
    out_.resize(start);
    CloseSession(error);
    return false;
  }
  if (segments_.empty() || segments_.back().file >= 0)
    segments_.push_back(Segment{out_.size()});
  else
    segments_.back().memory_end = out_.size();
  return true;
}

bool SocketClient::Send(std::string_view bytes) {
  if (!fd_) {
    errno = ENOTCONN;
    return false;
  }
  Queue(bytes);
  Flush();
  return true;
}

void SocketClient::Flush() {
  // Largest piece handed to sendfile at once; the kernel takes less anyway.
  constexpr uint64_t kMaxSendfile = 1u << 30;
  while (fd_ && segment_head_ < segments_.size()) {
    Segment& segment = segments_[segment_head_];
    const bool last = segment_head_ + 1 == segments_.size();
    size_t wanted;
    ssize_t count;
    if (out_offset_ < segment.memory_end) {
      // Bytes followed by file data go out corked with it, so a header and
      // the start of the file share packets; the last bytes before a
      // shutdown or a close are corked too, and the shutdown or the close
      // sends them with the end of the stream in one segment.
      const bool more = segment.file >= 0 || (last && shutdown_pending_);
      wanted = segment.memory_end - out_offset_;
      count = ::send(fd_.Get(), out_.data() + out_offset_, wanted, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (count > 0) out_offset_ += static_cast<size_t>(count);
    } else if (segment.file_count > 0) {
      auto offset = static_cast<off_t>(segment.file_offset);
      wanted = static_cast<size_t>(std::min(segment.file_count, kMaxSendfile));
      count = ::sendfile(fd_.Get(), segment.file, &offset, wanted);
      if (count == 0) {
        // The file is shorter than announced (truncated meanwhile): the reply
        // cannot be completed, so the connection ends.
        CloseSession(EIO);
        return;
      }
      if (count > 0) {
        segment.file_offset += static_cast<uint64_t>(count);
        segment.file_count -= static_cast<uint64_t>(count);
      }
    } else {
      ++segment_head_;
      continue;
    }
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      CloseSession(errno);
      return;
    }
    LastSendTick = MonotonicTickMs();
    // A non-blocking socket takes less than it is offered only when its
    // buffer is full: the rest waits until the socket is writable again,
    // without a call that would only fail with EAGAIN.
    if (static_cast<size_t>(count) < wanted) break;
  }
  if (!fd_) return;
  if (segment_head_ == segments_.size()) {
    segments_.clear();
    segment_head_ = 0;
    out_.clear();
    out_offset_ = 0;
    GiveBackQueue();
    if (shutdown_pending_) ShutDownNow();
    if (!drained_posted_) {
      drained_posted_ = true;
      PostNotice(kDrained);
    }
  }
  UpdateWatch();
}

void SocketClient::ShutdownSend() {
  if (!fd_ || shut_down_) return;
  if (AllSent()) {
    ShutDownNow();
  } else {
    shutdown_pending_ = true;
  }
}

void SocketClient::ShutDownNow() {
  shutdown_pending_ = false;
  shut_down_ = true;
  ShutdownTick = MonotonicTickMs();
  ::shutdown(fd_.Get(), SHUT_WR);
}

// ------------------------------------------------------------------ closing

void SocketClient::CloseSession(int error) {
  if (!fd_) return;
  // Closing the descriptor takes it out of the loop's epoll set: it is
  // close-on-exec and never duplicated, so no other descriptor keeps it there.
  ForgetFd();
  fd_.Reset();
  in_.clear();
  out_.clear();
  out_offset_ = 0;
  segments_.clear();
  segment_head_ = 0;
  if (server_ != nullptr) server_->ClientSessionClosed(*this, error);
}

void SocketClient::ClosePeerClosedWhenDone() {
  // While the owner holds receiving it is answering what the peer sent (a
  // reply may come later, from a plug-in): the close waits for the hold to
  // end, which comes here again.
  if (peer_closed_ && fd_ && AllSent() && !hold_ && delivery_ == nullptr) CloseSession(0);
}

void SocketClient::UpdateWatch() {
  if (!fd_) return;
  uint32_t events = 0;
  if (!peer_closed_ && !(hold_ && in_.size() >= kMaxHeldBytes)) events |= kReadable;
  if (!AllSent()) events |= kWritable;
  SetWatchedEvents(events);
}

void SocketClient::OnNotice(uint32_t code) {
  switch (code) {
    case kDrained:
      drained_posted_ = false;
      if (!fd_) return;
      OnDataSent(0);
      ClosePeerClosedWhenDone();
      return;
    case kDeliver:
      if (fd_ && !hold_) DeliverBuffered();
      UpdateWatch();
      ClosePeerClosedWhenDone();
      return;
    default:
      if (code >= kFirstPrivateNotice) OnPrivateNotice(code - kFirstPrivateNotice);
      return;
  }
}

void SocketClient::OnCallbackException() { Abort(ECONNABORTED); }

void SocketClient::OnDataAvailable(int) {}
void SocketClient::OnDataSent(int) {}
void SocketClient::OnPrivateNotice(uint32_t) {}

}  // namespace orvel::platform
