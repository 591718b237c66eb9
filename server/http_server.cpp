/*
 * Runs a listening socket and supervises the connections it accepts. Settings are kept here and
 * copied outward: Start hands the listening ones to the socket, and each new client gets its time
 * limits in PrepareConnection, then its document settings and request allowance in
 * AttachConnection. Socket events are passed on to the server's own handlers through lambdas
 * installed by Start. A timer repeatedly calls CheckIdleConnections, which closes connections by
 * comparing their tick stamps with their limits.
 */
#include "server/http_server.h"

#include <algorithm>
#include <cerrno>

#include "platform/tick_count.h"
#include "server/normalise_path.h"
#include "server/reply_text.h"

namespace orvel::server {

HttpServer::HttpServer(platform::EventLoop& loop)
    : ListenSocket(std::make_unique<platform::SocketServer>(loop)),
      IdleTimer(loop, kIdleCheckIntervalMs, [this] { CheckIdleConnections(); }),
      file_cache_(loop) {
  // Started once the members are built, and independent of listening, because connections outlive
  // a Restart and still need their idle check.
  IdleTimer.Start();
}

HttpServer::~HttpServer() {
  // The server's end drops its connections silently: no stopped or
  // disconnect events reach handlers that may be gone already.
  ListenSocket->OnChangeState = nullptr;
  ListenSocket->OnSessionClosed = nullptr;
  ListenSocket->OnClientDisconnect = nullptr;
  ListenSocket->Close();
}

void HttpServer::SetPort(const std::string& port) {
  if (port == port_) return;
  // Stored before Restart, since Start copies port_ into the socket. While the server isn't
  // listening, the new text simply waits for the next Start.
  port_ = port;
  Restart();
}

void HttpServer::SetAddr(const std::string& addr) {
  if (addr == addr_) return;
  addr_ = addr;
  Restart();
}

void HttpServer::Restart() {
  if (!Listening()) return;
  ListenSocket->Close();  // raises OnServerStopped; connections stay
  Start();
}

void HttpServer::SetDocDir(std::string_view doc_dir) { doc_dir_ = NormaliseFolderPath(doc_dir); }

void HttpServer::SetKeepAliveTimeSec(uint32_t seconds) {
  // The cap keeps the idle check's limit * 1000u within 32 bits: 4294967 gives 4294967000, which
  // fits, while 4294968 would wrap round to 704 ms.
  keep_alive_time_sec_ = std::min(seconds, kMaxKeepAliveSeconds);
}

void HttpServer::SetKeepAliveTimeXferSec(uint32_t seconds) {
  keep_alive_time_xfer_sec_ = std::min(seconds, kMaxKeepAliveSeconds);
}

bool HttpServer::Listening() const { return ListenSocket->State() == platform::SocketState::kListening; }

void HttpServer::Start() {
  platform::SocketServer& socket = *ListenSocket;
  if (socket.State() == platform::SocketState::kListening) return;
  socket.CreateClient = [](platform::EventLoop& loop) -> std::unique_ptr<platform::SocketClient> {
    return std::make_unique<HttpConnection>(loop);
  };
  // This and the lambdas below look up the server's handlers when an event fires, so a handler
  // assigned after Start is still called.
  socket.OnClientCreate = [this](platform::SocketClient& client) { PrepareConnection(client); };
  socket.OnClientConnect = [this](platform::SocketClient& client, int error) { AttachConnection(client, error); };
  socket.OnClientDisconnect = [this](platform::SocketClient& client, int error) {
    if (OnClientDisconnect) OnClientDisconnect(*this, static_cast<HttpConnection&>(client), error);
  };
  socket.OnSessionClosed = [this](int) {
    if (OnServerStopped) OnServerStopped(*this);
  };
  socket.OnChangeState = [this](platform::SocketState, platform::SocketState new_state) {
    if (new_state == platform::SocketState::kListening && OnServerStarted) OnServerStarted(*this);
  };
  socket.Banner.clear();
  socket.Port = port_;
  socket.Addr = addr_;
  // MaxClients and ListenBacklog are plain fields read only here, so changing them while listening
  // has no effect until the next Start.
  socket.MaxClients = MaxClients;
  socket.ListenBacklog = ListenBacklog;
  socket.BannerTooBusy = TooBusyReply();
  socket.Listen();
}

std::string HttpServer::TooBusyReply() {
  ReplyHead head;
  head.form = ReplyForm::kRefusal;
  head.version = "HTTP/1.0";
  head.status = "503 Service Unavailable";
  head.content_type = "text/plain";
  // Counts the 33 bytes of kTooBusyBody with its own line end, but not the further one the socket
  // layer adds.
  head.content_length = kTooBusyBody.size();
  std::string reply;
  AppendReplyHead(reply, head);
  reply += kTooBusyBody;
  return reply;
}

void HttpServer::Stop() {
  // Listening ends first, so no new client is accepted while the existing ones are dropped.
  ListenSocket->Close();
  ListenSocket->DisconnectAll();
}

int HttpServer::ConnectedCount() const { return static_cast<int>(ListenSocket->ClientCount()); }

HttpConnection* HttpServer::FindConnection(uint64_t serial) const {
  for (size_t i = 0; i < ListenSocket->ClientCount(); ++i) {
    platform::SocketClient* client = ListenSocket->Client(i);
    if (client->Serial() == serial) return static_cast<HttpConnection*>(client);
  }
  return nullptr;
}

HttpConnection* HttpServer::ConnectionAt(int position) const {
  // A negative position must be caught before the cast, which would turn -1 into the largest
  // size_t.
  if (position < 0) return nullptr;
  return static_cast<HttpConnection*>(ListenSocket->Client(static_cast<size_t>(position)));
}

void HttpServer::PrepareConnection(platform::SocketClient& client) {
  // Every client the listening socket creates is a HttpConnection
  // (CreateClient).
  auto& connection = static_cast<HttpConnection&>(client);
  connection.KeepAliveSeconds = keep_alive_time_sec_;
  connection.TransferSeconds = keep_alive_time_xfer_sec_;
  // Gives a connection that has neither received nor sent anything a starting point for its idle
  // time, as the other two ticks are still 0.
  connection.ConnectTick = platform::MonotonicTickMs();
  connection.LastReceiveTick = 0;
  connection.LastSendTick = 0;
}

void HttpServer::AttachConnection(platform::SocketClient& client, int error) {
  auto& connection = static_cast<HttpConnection&>(client);
  connection.Server = this;
  // Each connection has the settings as they are now; connections accepted
  // under the same settings share one copy.
  if (!document_settings_ || document_settings_->DocDir != doc_dir_ || document_settings_->DefaultDoc != DefaultDoc)
    document_settings_ = std::make_shared<const DocumentSettings>(DocumentSettings{doc_dir_, DefaultDoc});
  connection.SetDocumentSettings(document_settings_);
  connection.RequestsLeft = MaxRequestsKeepAlive;
  // Called last, so the handler sees a connection that is already set up and can adjust it,
  // RequestsLeft for example.
  if (OnClientConnect) OnClientConnect(*this, connection, error);
}

std::unique_ptr<RequestState> HttpServer::AcquireRequestState() {
  if (spare_request_states_.empty()) return std::make_unique<RequestState>();
  std::unique_ptr<RequestState> state = std::move(spare_request_states_.back());
  spare_request_states_.pop_back();
  return state;
}

void HttpServer::ReleaseRequestState(std::unique_ptr<RequestState> state) {
  // With kKeptRequestStates spares already held, the returned state is destroyed on leaving the
  // function.
  if (spare_request_states_.size() >= kKeptRequestStates) return;
  state->Clear(kKeptRequestStateCapacity);
  spare_request_states_.push_back(std::move(state));
}

void HttpServer::CheckIdleConnections() {
  if (checking_idle_) return;
  checking_idle_ = true;
  // Resets the flag on every way out, even when a disconnect handler throws; left set, it would
  // turn all later checks into no-ops.
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{checking_idle_};
  const uint32_t now = platform::MonotonicTickMs();
  // Goes from the last position down, so that closing a connection doesn't disturb the lower
  // positions still to be visited.
  for (int i = ConnectedCount() - 1; i >= 0; --i) {
    if (i >= ConnectedCount()) continue;  // a disconnect handler removed others
    HttpConnection& connection = *ConnectionAt(i);
    if (connection.SendingShutDown()) {
      // A connection in its staged close waits for the client's end of
      // stream only so long.
      const uint32_t lingering = platform::TicksElapsed(now, connection.ShutdownTick);
      // Silence counts from the shutdown at the earliest: with the shutdown 2 s ago and the last
      // receive 40 s ago, quiet is 2 s and the connection stays.
      const uint32_t quiet = std::min(lingering, platform::TicksElapsed(now, connection.LastReceiveTick));
      if (lingering > kMaxLingerSeconds * 1000u || quiet > kLingerQuietSeconds * 1000u)
        ListenSocket->Disconnect(connection);
      continue;
    }
    // Between requests the keep-alive limit holds; a request being read or
    // answered (a reply waiting for a plug-in among them), and a reply still
    // going out after the request's body has been read, have the longer one.
    uint32_t limit = connection.BetweenRequests() ? connection.KeepAliveSeconds : connection.TransferSeconds;
    // A limit of 0 means no time limit; the staged close above has its own limits and ignores
    // this.
    if (limit == 0) continue;
    // The smallest value belongs to the latest activity. Connected 5 s ago with nothing received
    // or sent, a connection is 5 s idle and stays under a 10 s limit.
    uint32_t idle = std::min({platform::TicksElapsed(now, connection.ConnectTick),
                              platform::TicksElapsed(now, connection.LastReceiveTick),
                              platform::TicksElapsed(now, connection.LastSendTick)});
    if (limit * 1000u < idle) ListenSocket->Disconnect(connection);
  }
}

}  // namespace orvel::server
