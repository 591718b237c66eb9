#pragma once
// A blocking TCP client for tests. Every wait has a time limit, so a test that
// expects bytes the server never sends fails instead of hanging.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::test {

class LoopbackClient {
 public:
  LoopbackClient() = default;
  explicit LoopbackClient(uint16_t port) { Connect(port); }
  ~LoopbackClient();
  LoopbackClient(LoopbackClient&& other) noexcept;
  LoopbackClient& operator=(LoopbackClient&& other) noexcept;
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Connects to 127.0.0.1:port; returns false when the connection is refused.
  bool Connect(uint16_t port);
  // Connects to a numeric IPv4 or IPv6 address ("::1"); false when refused.
  bool ConnectTo(const std::string& host, uint16_t port);
  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // Sends all bytes (blocking); returns false when the peer is gone.
  bool Send(std::string_view bytes);
  // Shuts down the sending direction.
  void ShutdownSend();
  // Closes with a reset (SO_LINGER 0) instead of an orderly close.
  void Reset();
  void Close();

  // Reads until the peer closes or the time runs out; returns what arrived.
  std::string ReadUntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads until `marker` has arrived (the result includes everything up to and
  // including it) or the time runs out.
  std::string ReadUntil(std::string_view marker,
                        std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads exactly n bytes unless the peer closes or the time runs out first.
  std::string ReadExactly(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads one complete HTTP reply (header block plus Content-Length bytes).
  std::string ReadReply(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True when the peer closes (EOF or reset) within the limit; bytes that still
  // arrive are discarded.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Bytes read ahead by ReadUntil/ReadReply and not yet returned.
  const std::string& Pending() const { return pending_; }

 private:
  // Reads whatever arrives within the limit into pending_; false on EOF/error/timeout.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool eof_ = false;
  std::string pending_;
};

}  // namespace orvel::test
