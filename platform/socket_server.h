#pragma once
// The listening socket: accepts connections, creates one client object per
// connection, keeps the live list, and tells its owner when clients come and
// go, in the order of the accept sequence:
//   construct the client (it joins the live list) -> OnClientCreate ->
//   attach the accepted socket -> OnClientConnect(0) -> unless the client has
//   gone meanwhile: the too-busy banner and close when the live count exceeds
//   MaxClients, else the banner when there is one.
// A client whose session closes is removed through a posted notice:
// OnClientDisconnect(error), then the object is released. The live list has
// no order: a client leaves it in constant time, its place taken by the last.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/socket_client.h"
#include "platform/unique_fd.h"

namespace orvel::platform {

class SocketServer : public LoopHandle {
 public:
  // How long accepting pauses when the process or system is out of descriptors.
  static constexpr uint32_t kAcceptRetryMs = 100;
  // Connections accepted per readiness event, so a flood cannot starve the rest.
  static constexpr int kAcceptsPerEvent = 64;

  using ClientFactory = std::function<std::unique_ptr<SocketClient>(EventLoop&)>;

  explicit SocketServer(EventLoop& loop);
  // Destroys every client without disconnect events.
  ~SocketServer() override;

  // Settings, read by Listen. Addr is read by ParseListenAddress: "*" for
  // every IPv4 and IPv6 address, "localhost" for 127.0.0.1 and ::1, or one
  // literal address.
  std::string Port = "80";
  std::string Addr = "0.0.0.0";
  int ListenBacklog = 5;
  int MaxClients = 0;  // 0: no limit
  std::string Banner;
  std::string BannerTooBusy;
  ClientFactory CreateClient;

  // Binds and listens on one socket per address (two for "localhost" on a
  // system with IPv6, all on the same port); throws std::system_error
  // (EADDRINUSE for a busy port, EADDRNOTAVAIL for an address this machine
  // does not have, EINVAL for a port or address that cannot be read) and
  // stays closed.
  void Listen();
  // Stops listening; OnSessionClosed when it was listening. Clients stay.
  void Close();
  SocketState State() const { return listening_ ? SocketState::kListening : SocketState::kClosed; }
  int LastError() const { return last_error_; }
  // The port actually bound (differs from Port when Port is "0").
  uint16_t BoundPort() const { return bound_port_; }
  // What the sockets listen on, for people: "every IPv4 and IPv6 address",
  // "every IPv4 address", "127.0.0.1 and ::1", "192.168.1.5"; empty when
  // closed.
  const std::string& BoundAddressText() const { return bound_address_text_; }

  size_t ClientCount() const { return clients_.size(); }
  SocketClient* Client(size_t index) const;
  bool Contains(uint64_t serial) const;
  // OnClientDisconnect(ECONNABORTED), then the socket is closed and the client
  // released (at the end of the turn, or later while one of its callbacks runs).
  void Disconnect(SocketClient& client);
  // Disconnects the first client until none is left.
  void DisconnectAll();

  // Events.
  std::function<void(SocketClient&)> OnClientCreate;
  std::function<void(SocketClient&, int error)> OnClientConnect;
  std::function<void(SocketClient&, int error)> OnClientDisconnect;
  std::function<void(int error)> OnSessionClosed;
  std::function<void(SocketState old_state, SocketState new_state)> OnChangeState;

 private:
  friend class SocketClient;
  // One listening socket.
  class Listener;
  enum Notice : uint32_t { kClientsClosed = 1 };
  // A client whose session closed, until the notice reports it; `client` is
  // cleared when the client leaves the list first.
  struct ClosedClient {
    SocketClient* client;
    int error;
  };

  void OnNotice(uint32_t code) override;
  // Accepts what waits on `listener`.
  void AcceptFrom(Listener& listener);
  void AcceptOne(int fd);
  void ClientSessionClosed(SocketClient& client, int error);
  // Whether `client` (alive until the end of the turn at least) is in the list.
  bool Owns(const SocketClient& client) const { return client.server_ == this; }
  std::unique_ptr<SocketClient> Remove(SocketClient& client);
  void PauseAccepting();

  std::vector<std::unique_ptr<Listener>> listeners_;
  bool listening_ = false;
  int last_error_ = 0;
  uint16_t bound_port_ = 0;
  std::string bound_address_text_;
  std::vector<std::unique_ptr<SocketClient>> clients_;
  std::vector<ClosedClient> closed_;
  std::vector<ClosedClient> closing_now_;
  LoopTimer accept_retry_;
};

}  // namespace orvel::platform
