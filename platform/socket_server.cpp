#include "platform/socket_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "platform/tick_count.h"

namespace orvel::platform {
namespace {

// The port text as a number, or nullopt when it is not 0..65535 in decimal.
bool ParsePort(const std::string& text, uint16_t& port) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

SocketServer::SocketServer(EventLoop& loop)
    : LoopHandle(loop), accept_retry_(loop, kAcceptRetryMs, [this] {
        if (listening_) SetWatchedEvents(kReadable);
      }) {
  accept_retry_.SetPeriodic(false);
}

SocketServer::~SocketServer() {
  for (auto& client : clients_) client->server_ = nullptr;
  for (auto& client : clients_) Loop().ReleaseLater(std::move(client));
  clients_.clear();
}

void SocketServer::Listen() {
  if (listening_) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  uint16_t port = 0;
  if (!ParsePort(Port, port) || ::inet_pton(AF_INET, Addr.c_str(), &address.sin_addr) != 1) {
    last_error_ = EINVAL;
    throw std::system_error(EINVAL, std::system_category(), "listen on " + Addr + ":" + Port);
  }
  address.sin_port = htons(port);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int one = 1;
  // Lets a restarted server bind while old connections linger in TIME_WAIT; a
  // port that another socket listens on still fails with EADDRINUSE.
  // TCP_NODELAY is inherited by every accepted socket, which saves a call
  // per connection: replies go out in whole writes, and without it a reply
  // that needs two segments waits for the peer's delayed acknowledgement.
  if (!fd || ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
      ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.Get(), ListenBacklog) != 0) {
    last_error_ = errno;
    throw std::system_error(last_error_, std::system_category(), "listen on " + Addr + ":" + Port);
  }
  socklen_t length = sizeof address;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  bound_port_ = ntohs(address.sin_port);
  socklen_t size_length = sizeof listen_send_buffer_;
  if (::getsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &listen_send_buffer_, &size_length) != 0) listen_send_buffer_ = 0;
  listen_fd_ = std::move(fd);
  WatchFd(listen_fd_.Get(), kReadable);
  listening_ = true;
  last_error_ = 0;
  if (OnChangeState) OnChangeState(ssClosed, ssListening);
}

void SocketServer::Close() {
  accept_retry_.Stop();
  if (!listen_fd_) return;
  UnwatchFd();
  listen_fd_.Reset();
  bool was_listening = listening_;
  listening_ = false;
  if (!was_listening) return;
  if (OnChangeState) OnChangeState(ssListening, ssClosed);
  if (OnSessionClosed) OnSessionClosed(0);
}

SocketClient* SocketServer::Client(size_t index) const {
  return index < clients_.size() ? clients_[index].get() : nullptr;
}

bool SocketServer::Contains(uint64_t serial) const {
  return std::any_of(clients_.begin(), clients_.end(),
                     [serial](const auto& client) { return client->Serial() == serial; });
}

void SocketServer::OnIo(uint32_t) {
  for (int i = 0; i < kAcceptsPerEvent && listen_fd_; ++i) {
    int fd = ::accept4(listen_fd_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) PauseAccepting();
      return;  // EAGAIN: nothing more waits
    }
    AcceptOne(fd);
  }
}

void SocketServer::PauseAccepting() {
  // Out of descriptors: the pending connection stays in the backlog. Watching
  // stops for a moment so the loop does not spin on a socket it cannot accept.
  SetWatchedEvents(0);
  accept_retry_.Start();
}

void SocketServer::AcceptOne(int fd) {
  UniqueFd accepted(fd);
  std::unique_ptr<SocketClient> owned = CreateClient ? CreateClient(Loop()) : std::make_unique<SocketClient>(Loop());
  SocketClient& client = *owned;
  client.server_ = this;
  clients_.push_back(std::move(owned));
  try {
    if (OnClientCreate) OnClientCreate(client);
  } catch (...) {
    // The pending socket is closed with `accepted`, the object released.
    Loop().ReleaseLater(Remove(client));
    throw;
  }
  const uint64_t serial = client.Serial();
  client.send_buffer_floor_ = listen_send_buffer_;
  client.Attach(std::move(accepted));
  try {
    if (OnClientConnect) OnClientConnect(client, 0);
  } catch (...) {
    // As with any failure in a connection's event: that connection is
    // aborted, the error reported, and accepting goes on.
    client.Abort(ECONNABORTED);
    Loop().ReportError(std::current_exception());
    return;
  }
  if (!Contains(serial) || !client.Connected()) return;
  if (MaxClients > 0 && clients_.size() > static_cast<size_t>(MaxClients)) {
    client.Send(BannerTooBusy + "\n");
    client.ShutdownSend();
    client.Close();
  } else if (!Banner.empty()) {
    client.Send(Banner + "\n");
  }
}

void SocketServer::ClientSessionClosed(SocketClient& client, int error) {
  closed_.push_back(ClosedClient{client.Serial(), error});
  PostNotice(kClientsClosed);
}

void SocketServer::OnNotice(uint32_t code) {
  if (code != kClientsClosed) return;
  closing_now_.swap(closed_);
  for (const ClosedClient& closed : closing_now_) {
    auto it = std::find_if(clients_.begin(), clients_.end(),
                           [&](const auto& client) { return client->Serial() == closed.serial; });
    if (it == clients_.end()) continue;  // already disconnected by the server
    SocketClient& client = **it;
    if (OnClientDisconnect) OnClientDisconnect(client, closed.error);
    if (Contains(closed.serial)) Loop().ReleaseLater(Remove(client));
  }
  closing_now_.clear();
}

void SocketServer::Disconnect(SocketClient& client) {
  const uint64_t serial = client.Serial();
  if (!Contains(serial)) return;
  if (OnClientDisconnect) OnClientDisconnect(client, ECONNABORTED);
  if (!Contains(serial)) return;
  std::unique_ptr<SocketClient> owned = Remove(client);
  owned->server_ = nullptr;
  owned->Close();
  Loop().ReleaseLater(std::move(owned));
}

void SocketServer::DisconnectAll() {
  while (!clients_.empty()) Disconnect(*clients_.front());
}

std::unique_ptr<SocketClient> SocketServer::Remove(SocketClient& client) {
  auto it = std::find_if(clients_.begin(), clients_.end(),
                         [&](const auto& owned) { return owned.get() == &client; });
  std::unique_ptr<SocketClient> owned = std::move(*it);
  clients_.erase(it);
  owned->server_ = nullptr;
  return owned;
}

}  // namespace orvel::platform
