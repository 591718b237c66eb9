/*
 * Connects a blocking socket to a numeric address and reads from it against a deadline. The Read
 * methods share one buffer, pending_: Fill appends what a single recv brings, and each method
 * takes its part from the front and leaves the rest for the next call. The deadline is fixed once
 * at the start of a method, so a peer that trickles bytes cannot stretch it. The end of the stream
 * is remembered in eof_, and a successful connect clears that together with the buffer.
 */
#include "tests/support/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace orvel::test {

LoopbackClient::~LoopbackClient() { Close(); }

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
LoopbackClient::LoopbackClient(LoopbackClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), eof_(other.eof_), pending_(std::move(other.pending_)) {}

LoopbackClient& LoopbackClient::operator=(LoopbackClient&& other) noexcept {
  // Without this check, assigning an object to itself would close its own connection.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    eof_ = other.eof_;
    pending_ = std::move(other.pending_);
  }
  return *this;
}

bool LoopbackClient::Connect(uint16_t port) { return ConnectTo("127.0.0.1", port); }

bool LoopbackClient::ConnectTo(const std::string& host, uint16_t port) {
  Close();
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // The text is tried as IPv4 first, then as IPv6. Names are not resolved, so "localhost" ends in
  // the false below.
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return false;
  }
  fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    Close();
    return false;
  }
  // Turns off Nagle's algorithm, which could hold back a small send while earlier bytes are still
  // unacknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  eof_ = false;
  pending_.clear();
  return true;
}

bool LoopbackClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a vanished peer gives an EPIPE error instead of a SIGPIPE, which would by
    // default end the test process. A send may also take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void LoopbackClient::ShutdownSend() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void LoopbackClient::Reset() {
  if (fd_ < 0) return;
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  Close();
}

void LoopbackClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LoopbackClient::Fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || eof_) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Zero still polls once without waiting, so bytes already here are taken. A negative value
    // must not reach poll, which would then wait without limit.
    if (left.count() < 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive error such as a reset counts as the end of the stream too. A timeout returns
    // earlier and leaves eof_ as it was.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }
}

std::string LoopbackClient::ReadUntilClosed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Fill(deadline)) {
  }
  return std::exchange(pending_, {});
}

std::string LoopbackClient::ReadUntil(std::string_view marker, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t at = pending_.find(marker);
    if (at != std::string::npos) {
      std::string result = pending_.substr(0, at + marker.size());
      pending_.erase(0, at + marker.size());
      return result;
    }
    // On a timeout or the end of the stream the caller gets everything buffered, without the
    // marker, and the buffer is left empty.
    if (!Fill(deadline)) return std::exchange(pending_, {});
  }
}

std::string LoopbackClient::ReadExactly(size_t n, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (pending_.size() < n && Fill(deadline)) {
  }
  size_t take = std::min(n, pending_.size());
  std::string result = pending_.substr(0, take);
  pending_.erase(0, take);
  return result;
}

std::string LoopbackClient::ReadReply(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::exchange(pending_, {});
  }
  // The 4 is the length of the blank line's "\r\n\r\n". A header block of 40 bytes with a
  // Content-Length of 5 takes 45 bytes from the buffer, and a reply behind it stays there. Without
  // that field the body counts as empty.
  size_t header_size = end + 4;
  size_t body_size = 0;
  // Case-blind search for the Content-Length line of this header block.
  std::string header = pending_.substr(0, header_size);
  for (size_t line = 0; line < header.size();) {
    size_t next = header.find("\r\n", line);
    if (next == std::string::npos) break;
    std::string_view text(header.data() + line, next - line);
    constexpr std::string_view kName = "content-length:";
    if (text.size() > kName.size()) {
      bool match = true;
      for (size_t i = 0; i < kName.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kName[i]) match = false;
      }
      // strtoull skips the blanks after the colon and stops at the first character that is no
      // digit, so " 12" gives 12.
      if (match) body_size = std::strtoull(std::string(text.substr(kName.size())).c_str(), nullptr, 10);
    }
    line = next + 2;
  }
  while (pending_.size() < header_size + body_size && Fill(deadline)) {
  }
  size_t take = std::min(pending_.size(), header_size + body_size);
  std::string result = pending_.substr(0, take);
  pending_.erase(0, take);
  return result;
}

bool LoopbackClient::WaitClosed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Fill(deadline)) pending_.clear();
  pending_.clear();
  // Fill returns false for a timeout as well as for the end, and only eof_ tells the two apart.
  return eof_;
}

}  // namespace orvel::test
