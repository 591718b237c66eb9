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
  client.list_index_ = clients_.size();
  clients_.push_back(std::move(owned));
  try {
    if (OnClientCreate) OnClientCreate(client);
  } catch (...) {
    // The pending socket is closed with `accepted`, the object released.
    Loop().ReleaseLater(Remove(client));
    throw;
  }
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
  if (!Owns(client) || !client.Connected()) return;
  if (MaxClients > 0 && clients_.size() > static_cast<size_t>(MaxClients)) {
    client.Send(BannerTooBusy + "\n");
    client.ShutdownSend();
    client.Close();
  } else if (!Banner.empty()) {
    client.Send(Banner + "\n");
  }
}

void SocketServer::ClientSessionClosed(SocketClient& client, int error) {
  client.close_reported_ = true;
  closed_.push_back(ClosedClient{&client, error});
  PostNotice(kClientsClosed);
}

void SocketServer::OnNotice(uint32_t code) {
  if (code != kClientsClosed) return;
  closing_now_.swap(closed_);
  for (ClosedClient& closed : closing_now_) {
    SocketClient* client = closed.client;
    if (client == nullptr) continue;  // already disconnected by the server
    client->close_reported_ = false;
    closed.client = nullptr;
    if (OnClientDisconnect) OnClientDisconnect(*client, closed.error);
    if (Owns(*client)) Loop().ReleaseLater(Remove(*client));
  }
  closing_now_.clear();
}

void SocketServer::Disconnect(SocketClient& client) {
  if (!Owns(client)) return;
  if (OnClientDisconnect) OnClientDisconnect(client, ECONNABORTED);
  if (!Owns(client)) return;
  std::unique_ptr<SocketClient> owned = Remove(client);
  owned->Close();
  Loop().ReleaseLater(std::move(owned));
}

void SocketServer::DisconnectAll() {
  while (!clients_.empty()) Disconnect(*clients_.front());
}

std::unique_ptr<SocketClient> SocketServer::Remove(SocketClient& client) {
  // The last client takes the place of the one that leaves.
  const size_t index = client.list_index_;
  std::unique_ptr<SocketClient> owned = std::move(clients_[index]);
  if (index + 1 != clients_.size()) {
    clients_[index] = std::move(clients_.back());
    clients_[index]->list_index_ = index;
  }
  clients_.pop_back();
  owned->server_ = nullptr;
  // A close still waiting in the report must not reach a released client.
  if (owned->close_reported_) {
    owned->close_reported_ = false;
    for (std::vector<ClosedClient>* list : {&closed_, &closing_now_})
      for (ClosedClient& closed : *list)
        if (closed.client == owned.get()) closed.client = nullptr;
  }
  return owned;
}

}  // namespace orvel::platform
