#pragma once
// One accepted TCP connection on the event loop: non-blocking receive of
// bytes, non-blocking queued sending of bytes and file spans with an
// output-drained notice, the staged close (the sending direction shut down
// once the queue has drained, the socket closed at the peer's end of
// stream), the close now, and the tick times of connection, last receive,
// last send and shutdown. It knows nothing of what the bytes mean.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_loop.h"
#include "platform/unique_fd.h"

namespace orvel::platform {

class SocketServer;

// Whether a socket is closed, listening (a server) or connected (a client).
enum class SocketState : uint8_t { kClosed, kListening, kConnected };

class SocketClient : public LoopHandle {
 public:
  // While receiving is held, reading from the socket stops once this many
  // bytes wait in the buffer (the peer then waits in TCP flow control).
  static constexpr size_t kMaxHeldBytes = 256 * 1024;
  // A drained send buffer no larger than this is kept for the next queue on
  // the same thread; a larger one is freed.
  static constexpr size_t kKeptSendCapacity = 4096;

  explicit SocketClient(EventLoop& loop);
  ~SocketClient() override;

  // Unique for the run; stays valid as an identity after the object is gone.
  uint64_t Serial() const { return serial_; }
  SocketState State() const { return fd_ ? SocketState::kConnected : SocketState::kClosed; }
  bool Connected() const { return fd_.Valid(); }
  int Handle() const { return fd_.Get(); }

  // Takes an accepted, non-blocking socket and starts receiving. The socket's
  // options (TCP_NODELAY) are those it inherited from its listening socket.
  void Attach(UniqueFd fd);

  // --- receiving
  // OnDataAvailable is called while received bytes are pending and the
  // handler takes some of them; a handler that takes none is called again
  // when more arrive.
  // The bytes received and not taken yet. Valid until bytes are taken or
  // received, and during OnDataAvailable until it returns.
  std::string_view ReceivedBytes() const;
  // Takes `count` of the received bytes (at most PendingBytes()).
  void Consume(size_t count);
  // Takes up to `count` received bytes into `buffer`; returns how many.
  size_t Receive(char* buffer, size_t count);
  size_t PendingBytes() const { return ReceivedBytes().size(); }
  // While held, received bytes are kept instead of handed over, and the
  // peer's end of stream does not close the socket (what it sent is still
  // being answered); releasing the hold hands them over in a later notice.
  void HoldReceiving(bool hold);
  bool ReceivingHeld() const { return hold_; }

  // --- sending
  // Appends bytes to the send queue without starting transmission.
  void Queue(std::string_view bytes);
  // Appends `count` bytes of the open file `fd` from `offset` to the send
  // queue; they go out with sendfile(2), so they never pass through this
  // process. The descriptor must stay open until the queue has drained.
  void QueueFile(int fd, uint64_t offset, uint64_t count);
  // Appends `count` bytes of the open file `fd` from `offset`, read now with
  // pread(2), to the send queue. For small pieces one copy costs less than a
  // sendfile call of their own, and the bytes leave in the same send as the
  // text queued around them. A file shorter than that (truncated meanwhile)
  // cannot complete the reply: the connection is aborted with EIO and false
  // returned; false also when it is not connected.
  bool QueueFileBytes(int fd, uint64_t offset, size_t count);
  // Appends bytes (possibly none) and transmits what the socket takes now; the
  // rest goes out as the socket drains. OnDataSent follows, through a notice,
  // each time the queue has drained. Returns false (errno ENOTCONN) when the
  // socket is not connected.
  bool Send(std::string_view bytes);
  bool AllSent() const { return segments_.empty(); }
  // The staged close, the one way a connection that has been answered ends:
  // once everything queued has gone out, the sending direction is shut down
  // (called before the last bytes are sent, the end of the stream leaves in
  // the segment that carries them); from then on whatever the peer still
  // sends is read and dropped by the owner, and the socket closes when the
  // peer ends its stream. Closing earlier with bytes unread would answer
  // them with a reset, which destroys whatever of the reply the peer has
  // not read yet. The wait is bounded: after kMaxDroppedBytes received
  // since the shutdown the socket closes, and its owner closes it after a
  // time of its choosing (SendingShutDown, ShutdownTick). A peer whose end of
  // stream has already arrived has provably sent its last byte: its socket
  // closes as soon as the queue has drained. Later calls do nothing.
  void ShutdownSend();
  static constexpr uint64_t kMaxDroppedBytes = 64ull << 20;
  bool SendingShutDown() const { return shut_down_; }

  // --- closing
  // Closes the socket now; the owning server is told through a notice.
  void Close() { CloseSession(0); }
  // Closes with an error code, as after a failed send or receive.
  void Abort(int error) { CloseSession(error); }

  // --- ticks (MonotonicTickMs milliseconds)
  uint32_t ConnectTick = 0;
  uint32_t LastReceiveTick = 0;
  uint32_t LastSendTick = 0;
  // When the sending direction was shut down.
  uint32_t ShutdownTick = 0;

 protected:
  // Bytes arrived (ReceivedBytes). Default: take nothing.
  virtual void OnDataAvailable(int error);
  // Everything queued has been handed to the network.
  virtual void OnDataSent(int error);
  // A notice posted with PostPrivateNotice.
  virtual void OnPrivateNotice(uint32_t code);
  // Posts a notice of the connection's own; codes from 0 up are free to use.
  void PostPrivateNotice(uint32_t code) { PostNotice(kFirstPrivateNotice + code); }

  void OnCallbackException() override;

 private:
  friend class SocketServer;
  enum Notice : uint32_t { kDrained = 1, kDeliver = 2, kFirstPrivateNotice = 16 };

  void OnIo(uint32_t ready) override;
  void OnNotice(uint32_t code) override;
  // The bytes being handed over right now (in in_ or in the loop's scratch),
  // on the stack of Deliver.
  struct Delivery {
    const char* data;
    size_t size;
    size_t pos;
  };

  // The storage of one drained send queue, kept per thread for the next
  // connection that queues, so that an idle connection holds none and
  // replies in steady state allocate nothing.
  struct Segment;
  struct SpareQueue;
  static SpareQueue& Spare();
  void TakeSpareQueue();
  void GiveBackQueue();

  void ReadFromSocket();
  void Deliver(const char* data, size_t size, bool from_buffer);
  void DeliverBuffered();
  void Flush();
  void CloseSession(int error);
  void ClosePeerClosedWhenDone();
  // Shuts the sending direction down now.
  void ShutDownNow();
  void UpdateWatch();

  static uint64_t next_serial_;

  UniqueFd fd_;
  uint64_t serial_;
  // The server whose list holds this client, the client's place in that
  // list, and whether its close waits in the server's report.
  SocketServer* server_ = nullptr;
  size_t list_index_ = 0;
  bool close_reported_ = false;

  // Received bytes kept between reads: held data, or bytes the handler left
  // (such as the start of a line). Empty (and unallocated) in the common case.
  std::string in_;
  Delivery* delivery_ = nullptr;

  // The send queue: runs of bytes in out_, each followed by an optional file
  // span. Empty when everything has been handed to the network.
  struct Segment {
    size_t memory_end;  // the run ends at this position of out_
    int file = -1;
    uint64_t file_offset = 0;
    uint64_t file_count = 0;
  };
  struct SpareQueue {
    std::string out;
    std::vector<Segment> segments;
  };
  std::string out_;
  size_t out_offset_ = 0;
  std::vector<Segment> segments_;
  size_t segment_head_ = 0;

  bool hold_ = false;
  bool peer_closed_ = false;
  bool shutdown_pending_ = false;
  bool shut_down_ = false;
  // Bytes received since the sending direction was shut down.
  uint64_t dropped_ = 0;
  bool drained_posted_ = false;
};

}  // namespace orvel::platform
