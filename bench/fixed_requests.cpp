// A client that sends an exact number of requests, for counting a server's
// work per request (bench/callgrind): first a warm-up, then, on a word from
// its standard input, the measured requests.
//
//   fixed_requests [--close] PORT WARMUP COUNT CONNECTIONS STATUS PATH [HEADER...]
//
// It opens CONNECTIONS connections to 127.0.0.1:PORT and sends GET PATH with
// the HEADER lines given, each connection sending its next request as soon
// as the reply to the last one is in, until WARMUP replies are in. It then
// prints "ready" and waits for a line on its standard input; then it sends
// exactly COUNT requests the same way, prints "done COUNT" when every reply
// is in, and waits for the end of its standard input before it closes its
// connections, so that their closing falls outside the count.
// With --close every request carries "Connection: close" and goes on a new
// connection; a reply counts once the server has closed that connection.
// Over keep-alive, a connection the server closed between replies is opened
// again.
// Every reply must have the status STATUS and be complete (Content-Length,
// or the end of the connection where there is none); any other reply, or a
// connection lost during one, ends the program with status 1 and a reason
// on stderr.
//
// Header-only support, no project library: the script that uses it compiles
// this file by itself, so it serves for measuring any build.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/loopback.h"

namespace {

struct Options {
  bool close = false;
  uint16_t port = 0;
  size_t warmup = 0;
  size_t count = 0;
  size_t connections = 0;
  int status = 0;
  std::string request;
};

size_t ParseNumber(std::string_view text, const char* what) {
  size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw std::runtime_error(std::string("not a number for ") + what + ": " + std::string(text));
  }
  return value;
}

Options ParseOptions(int argc, char** argv) {
  std::vector<std::string_view> words(argv + 1, argv + argc);
  Options options;
  if (!words.empty() && words.front() == "--close") {
    options.close = true;
    words.erase(words.begin());
  }
  if (words.size() < 6) {
    throw std::runtime_error(
        "usage: fixed_requests [--close] PORT WARMUP COUNT CONNECTIONS STATUS PATH [HEADER...]");
  }
  options.port = static_cast<uint16_t>(ParseNumber(words[0], "PORT"));
  options.warmup = ParseNumber(words[1], "WARMUP");
  options.count = ParseNumber(words[2], "COUNT");
  options.connections = ParseNumber(words[3], "CONNECTIONS");
  options.status = static_cast<int>(ParseNumber(words[4], "STATUS"));
  if (options.connections == 0) throw std::runtime_error("CONNECTIONS must be at least 1");
  options.request = "GET " + std::string(words[5]) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (size_t i = 6; i < words.size(); ++i) options.request += std::string(words[i]) + "\r\n";
  if (options.close) options.request += "Connection: close\r\n";
  options.request += "\r\n";
  return options;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// One connection and the reply it waits for.
class Connection {
 public:
  explicit Connection(const Options& options) : options_(options) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Drop(); }

  bool Busy() const { return waiting_; }
  int Fd() const { return fd_; }
  short Events() const { return static_cast<short>(POLLIN | (sent_ < options_.request.size() ? POLLOUT : 0)); }

  // Sends the request, on a new connection when there is none.
  void Send() {
    if (fd_ >= 0 && PeerClosed()) Drop();
    if (fd_ < 0) {
      fd_ = orvel::bench::StartConnect(options_.port);
      if (fd_ < 0) throw std::runtime_error(std::string("cannot connect: ") + std::strerror(errno));
    }
    waiting_ = true;
    sent_ = 0;
    received_.clear();
    WriteSome();
  }

  // Handles the socket's readiness; true when the reply is complete.
  bool Progress(short revents) {
    if ((revents & POLLOUT) != 0) WriteSome();
    if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return false;
    char buffer[65536];
    for (;;) {
      ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got > 0) {
        received_.append(buffer, static_cast<size_t>(got));
        if (!options_.close && Complete()) return Finish();
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (got < 0 && errno == EINTR) continue;
      // The server closed the connection (or it failed).
      Drop();
      if (!waiting_) return false;
      if (got < 0) throw std::runtime_error(std::string("connection lost: ") + std::strerror(errno));
      if (!Complete(true)) {
        throw std::runtime_error("connection closed before the reply was complete (" +
                                 std::to_string(received_.size()) + " bytes in)");
      }
      return Finish();
    }
  }

 private:
  // Whether the server has closed this idle connection (or reset it).
  bool PeerClosed() const {
    pollfd idle{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&idle, 1, 0) <= 0) return false;
    char byte;
    ssize_t got = ::recv(fd_, &byte, 1, MSG_PEEK);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  void WriteSome() {
    while (sent_ < options_.request.size()) {
      ssize_t put = ::send(fd_, options_.request.data() + sent_, options_.request.size() - sent_, MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN) return;
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
      }
      sent_ += static_cast<size_t>(put);
    }
  }

  // Whether `received_` holds one whole reply; at the end of the connection
  // a reply without Content-Length ends there.
  bool Complete(bool at_end = false) {
    size_t head_end = received_.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::string_view head(received_.data(), head_end + 2);
    if (!StartsWithNoCase(head, "HTTP/1.1 ") || head.size() < 12) {
      throw std::runtime_error("not an HTTP/1.1 reply: " + std::string(head.substr(0, 40)));
    }
    int status = static_cast<int>(ParseNumber(head.substr(9, 3), "the status"));
    if (status != options_.status) {
      throw std::runtime_error("status " + std::to_string(status) + ", expected " + std::to_string(options_.status));
    }
    size_t body_start = head_end + 4;
    for (size_t line = head.find("\r\n") + 2; line < head.size();) {
      size_t line_end = head.find("\r\n", line);
      std::string_view field = head.substr(line, line_end - line);
      if (StartsWithNoCase(field, "content-length:")) {
        std::string_view value = field.substr(15);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        size_t length = ParseNumber(value, "Content-Length");
        if (received_.size() > body_start + length) throw std::runtime_error("more bytes than the reply holds");
        return received_.size() == body_start + length;
      }
      line = line_end + 2;
    }
    return at_end;
  }

  bool Finish() {
    waiting_ = false;
    return true;
  }

  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const Options& options_;
  int fd_ = -1;
  bool waiting_ = false;
  size_t sent_ = 0;
  std::string received_;
};

// Sends `total` requests over the connections and returns once every reply
// is in.
void Run(std::deque<Connection>& connections, size_t total) {
  size_t issued = 0, completed = 0;
  for (auto& connection : connections) {
    if (issued == total) break;
    connection.Send();
    ++issued;
  }
  std::vector<pollfd> polled;
  std::vector<Connection*> owners;
  while (completed < total) {
    polled.clear();
    owners.clear();
    for (auto& connection : connections) {
      if (!connection.Busy()) continue;
      polled.push_back(pollfd{connection.Fd(), connection.Events(), 0});
      owners.push_back(&connection);
    }
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll failed: ") + std::strerror(errno));
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].revents == 0 || !owners[i]->Progress(polled[i].revents)) continue;
      ++completed;
      if (issued < total) {
        owners[i]->Send();
        ++issued;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options = ParseOptions(argc, argv);
    std::deque<Connection> connections;
    for (size_t i = 0; i < options.connections; ++i) connections.emplace_back(options);

    Run(connections, options.warmup);
    std::cout << "ready" << std::endl;
    std::string line;
    if (!std::getline(std::cin, line)) return 0;
    Run(connections, options.count);
    std::cout << "done " << options.count << std::endl;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "fixed_requests: " << error.what() << "\n";
    return 1;
  }
}
