#include "platform/socket_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>

#include "platform/listen_address.h"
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

// A socket bound to `address` (its port set) and listening; an empty
// descriptor with errno set when any step fails. An IPv6 socket takes IPv4
// connections too only when `v6_only` is false.
UniqueFd ListeningSocket(const sockaddr* address, socklen_t length, bool v6_only, int backlog) {
  UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int one = 1;
  const int v6_only_value = v6_only ? 1 : 0;
  // Lets a restarted server bind while old connections linger in TIME_WAIT; a
  // port that another socket listens on still fails with EADDRINUSE.
  // TCP_NODELAY is inherited by every accepted socket, which saves a call
  // per connection: replies go out in whole writes, and without it a reply
  // that needs two segments waits for the peer's delayed acknowledgement.
  if (!fd || ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
      (address->sa_family == AF_INET6 &&
       ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only_value, sizeof v6_only_value) != 0) ||
      ::bind(fd.Get(), address, length) != 0 || ::listen(fd.Get(), backlog) != 0) {
    const int error = errno;
    fd.Reset();
    errno = error;
  }
  return fd;
}

// The errors of a system that has no IPv6, or none on this interface.
bool NoIpv6(int error) { return error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == EPROTONOSUPPORT; }

sockaddr_storage Ipv4Address(in_addr_t host, uint16_t port) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(host);
  v4->sin_port = htons(port);
  return storage;
}

sockaddr_storage Ipv6Address(const in6_addr& host, uint16_t port) {
  sockaddr_storage storage{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_addr = host;
  v6->sin6_port = htons(port);
  return storage;
}

void SetPort(sockaddr_storage& address, uint16_t port) {
  if (address.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
  if (address.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
}

uint16_t PortOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&address)->sin_port
                                            : reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

socklen_t LengthOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// An unspecified address in words, any other as its numeric text.
std::string DescribeBound(const sockaddr_storage& address, bool v6_only) {
  if (address.ss_family == AF_INET) {
    if (reinterpret_cast<const sockaddr_in*>(&address)->sin_addr.s_addr == htonl(INADDR_ANY))
      return "every IPv4 address";
  } else if (IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr)) {
    return v6_only ? "every IPv6 address" : "every IPv4 and IPv6 address";
  }
  return AddressText(reinterpret_cast<const sockaddr*>(&address), LengthOf(address));
}

}  // namespace

class SocketServer::Listener : public LoopHandle {
 public:
  Listener(SocketServer& server, UniqueFd fd) : LoopHandle(server.Loop()), server_(server), fd_(std::move(fd)) {
    WatchFd(fd_.Get(), kReadable);
  }
  ~Listener() override { Shut(); }

  // Stops listening at once, so that the address is free for the next
  // Listen even while this object waits for its release.
  void Shut() {
    UnwatchFd();
    fd_.Reset();
  }

  int Fd() const { return fd_.Get(); }
  void SetAccepting(bool accepting) { SetWatchedEvents(accepting ? uint32_t{kReadable} : 0u); }

 private:
  void OnIo(uint32_t) override { server_.AcceptFrom(*this); }

  SocketServer& server_;
  UniqueFd fd_;
};

SocketServer::SocketServer(EventLoop& loop)
    : LoopHandle(loop), accept_retry_(loop, kAcceptRetryMs, [this] {
        if (listening_)
          for (auto& listener : listeners_) listener->SetAccepting(true);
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
  const std::string what = "listen on " + Addr + ":" + Port;
  uint16_t port = 0;
  const std::optional<ListenAddress> address = ParseListenAddress(Addr);
  if (!ParsePort(Port, port) || !address) {
    last_error_ = EINVAL;
    throw std::system_error(EINVAL, std::system_category(), what);
  }
  // The sockets to open in turn, each on the port the first one got (so that
  // port 0 gives one free port for all).
  struct Step {
    sockaddr_storage address;
    bool v6_only;
    // Left out, without an error, on a system that has no IPv6.
    bool skipped_without_ipv6;
    // Opened only when no socket is open yet.
    bool only_as_fallback;
  };
  std::vector<Step> steps;
  switch (address->kind) {
    case ListenAddress::Kind::kEvery:
      steps = {{Ipv6Address(in6addr_any, port), false, true, false},
               {Ipv4Address(INADDR_ANY, port), false, false, true}};
      break;
    case ListenAddress::Kind::kLoopback:
      steps = {{Ipv4Address(INADDR_LOOPBACK, port), false, false, false},
               {Ipv6Address(in6addr_loopback, port), true, true, false}};
      break;
    case ListenAddress::Kind::kLiteral:
      steps = {{address->literal, true, false, false}};
      SetPort(steps[0].address, port);
      break;
  }
  std::vector<UniqueFd> sockets;
  std::vector<std::string> described;
  for (Step& step : steps) {
    if (step.only_as_fallback && !sockets.empty()) continue;
    if (!sockets.empty()) SetPort(step.address, bound_port_);
    UniqueFd fd = ListeningSocket(reinterpret_cast<sockaddr*>(&step.address), LengthOf(step.address), step.v6_only,
                                  ListenBacklog);
    if (!fd) {
      if (step.skipped_without_ipv6 && NoIpv6(errno)) continue;
      last_error_ = errno;
      throw std::system_error(last_error_, std::system_category(), what);
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &length);
    if (sockets.empty()) bound_port_ = PortOf(bound);
    described.push_back(DescribeBound(bound, step.v6_only));
    sockets.push_back(std::move(fd));
  }
  for (UniqueFd& fd : sockets) listeners_.push_back(std::make_unique<Listener>(*this, std::move(fd)));
  bound_address_text_.clear();
  for (const std::string& text : described)
    bound_address_text_ += (bound_address_text_.empty() ? "" : " and ") + text;
  listening_ = true;
  last_error_ = 0;
  if (OnChangeState) OnChangeState(SocketState::kClosed, SocketState::kListening);
}

void SocketServer::Close() {
  accept_retry_.Stop();
  if (listeners_.empty()) return;
  // The sockets close now; a listener whose accept is on the stack goes at
  // the end of the turn.
  for (auto& listener : listeners_) {
    listener->Shut();
    Loop().ReleaseLater(std::move(listener));
  }
  listeners_.clear();
  bound_address_text_.clear();
  bool was_listening = listening_;
  listening_ = false;
  if (!was_listening) return;
  if (OnChangeState) OnChangeState(SocketState::kListening, SocketState::kClosed);
  if (OnSessionClosed) OnSessionClosed(0);
}

SocketClient* SocketServer::Client(size_t index) const {
  return index < clients_.size() ? clients_[index].get() : nullptr;
}

bool SocketServer::Contains(uint64_t serial) const {
  return std::any_of(clients_.begin(), clients_.end(),
                     [serial](const auto& client) { return client->Serial() == serial; });
}

void SocketServer::AcceptFrom(Listener& listener) {
  // Closing the server releases its listeners at the end of the turn: one
  // closed by a callback of an accepted client accepts no more.
  const auto open = [&] {
    return std::any_of(listeners_.begin(), listeners_.end(), [&](const auto& own) { return own.get() == &listener; });
  };
  for (int i = 0; i < kAcceptsPerEvent && open(); ++i) {
    int fd = ::accept4(listener.Fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
  for (auto& listener : listeners_) listener->SetAccepting(false);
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
