#pragma once
// The HTTP server object: owns the listening socket and every connection,
// copies its settings into each new connection, forwards connection events to
// its own, and closes connections that stay idle too long.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/socket_server.h"
#include "server/document_cache.h"
#include "server/http_connection.h"
#include "server/http_types.h"
#include "server/mime_types_list.h"

namespace orvel::server {

class HttpServer {
 public:
  // Keep-alive limits above this many seconds are stored as this.
  static constexpr uint32_t kMaxKeepAliveSeconds = 4294967;
  static constexpr uint32_t kIdleCheckIntervalMs = 5000;
  // A connection whose sending is shut down (its last reply has gone out)
  // reads and drops what the client still sends until the client ends its
  // stream, for at most this long in all, and closes sooner when the client
  // sends nothing for kLingerQuietSeconds (checked every
  // kIdleCheckIntervalMs).
  static constexpr uint32_t kMaxLingerSeconds = 30;
  static constexpr uint32_t kLingerQuietSeconds = 5;
  static constexpr std::string_view kTooBusyBody = "Server overloaded. Retry later.\r\n";
  // The reply the listening socket sends a client beyond MaxClients before
  // it closes the connection (the socket layer adds a line end).
  static std::string TooBusyReply();

  explicit HttpServer(platform::EventLoop& loop);
  // Stops listening and drops every connection without disconnect events.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // --- settings with behaviour
  const std::string& Port() const { return port_; }
  // A different text while listening moves the server: stopped, then started.
  void SetPort(const std::string& port);
  // The listening address (platform::SocketServer::Addr: "*", "localhost"
  // or a literal); a different text while listening moves the server too.
  const std::string& Addr() const { return addr_; }
  void SetAddr(const std::string& addr);
  const std::string& DocDir() const { return doc_dir_; }
  // Drops one trailing "/" and normalises the rest.
  void SetDocDir(std::string_view doc_dir);
  uint32_t KeepAliveTimeSec() const { return keep_alive_time_sec_; }
  void SetKeepAliveTimeSec(uint32_t seconds);
  uint32_t KeepAliveTimeXferSec() const { return keep_alive_time_xfer_sec_; }
  void SetKeepAliveTimeXferSec(uint32_t seconds);

  // --- plain settings
  int ListenBacklog = 5;
  int MaxClients = 0;  // 0: no limit
  std::string DefaultDoc = "index.html";
  int MaxRequestsKeepAlive = 100;
  // Files that are never served, under any name: a file about to be sent is
  // compared with each by device and inode (after following links), so a
  // hard or symbolic link of another name is refused too. They are answered
  // as missing (404).
  std::vector<std::string> WithheldFiles;
  int MaxBlkSize = 8192;
  // Content types of served files; without a table the fixed list serves.
  // The table must outlive the server.
  MimeTypeTable* MimeTypesList = nullptr;

  // --- operations
  // Begins listening; does nothing when already listening. Throws
  // std::system_error when the socket cannot listen (EADDRINUSE: port taken).
  void Start();
  // Stops listening (OnServerStopped when it was listening) and disconnects
  // every connection (OnClientDisconnect with ECONNABORTED each).
  void Stop();
  bool Listening() const;
  // The port actually bound; useful when Port is "0".
  uint16_t BoundPort() const { return ListenSocket->BoundPort(); }
  // What the server listens on, in words (platform::SocketServer).
  const std::string& BoundAddressText() const { return ListenSocket->BoundAddressText(); }
  int ConnectedCount() const;
  HttpConnection* ConnectionAt(int position) const;
  // The live connection of `serial` (SocketClient::Serial), or nullptr when
  // it has gone: a handler that answers later holds the serial, never the
  // connection.
  HttpConnection* FindConnection(uint64_t serial) const;
  platform::EventLoop& Loop() const { return ListenSocket->Loop(); }
  // The idle check of the IdleTimer, also callable directly.
  void CheckIdleConnections();

  // Request states of connections between requests (see RequestState):
  // a connection takes one for each request and gives it back when the
  // request is done, so idle connections hold none and busy ones reuse them.
  static constexpr size_t kKeptRequestStates = 64;
  // Buffers of a returned state larger than this are given back first.
  static constexpr size_t kKeptRequestStateCapacity = 4096;
  std::unique_ptr<RequestState> AcquireRequestState();
  void ReleaseRequestState(std::unique_ptr<RequestState> state);

  // What GET and HEAD requests found under the document root, and the
  // withheld files' identities, kept between requests (see DocumentCache).
  DocumentCache& FileCache() { return file_cache_; }

  // --- events; unassigned ones are skipped
  std::function<void(HttpServer& sender)> OnServerStarted;
  std::function<void(HttpServer& sender)> OnServerStopped;
  std::function<void(HttpServer& sender, HttpConnection& client, int error)> OnClientConnect;
  std::function<void(HttpServer& sender, HttpConnection& client, int error)> OnClientDisconnect;
  // Sees every GET before its path is mapped: it answers the request itself
  // (or later) or leaves it to the server, which then maps and serves it.
  std::function<GetOutcome(HttpServer& sender, HttpConnection& client)> OnGetDocument;

 private:
  void PrepareConnection(platform::SocketClient& client);
  void AttachConnection(platform::SocketClient& client, int error);
  void Restart();

  std::string port_ = "80";
  std::string addr_ = "0.0.0.0";
  std::string doc_dir_ = "/var/www";
  uint32_t keep_alive_time_sec_ = 10;
  uint32_t keep_alive_time_xfer_sec_ = 300;
  std::unique_ptr<platform::SocketServer> ListenSocket;
  platform::LoopTimer IdleTimer;
  DocumentCache file_cache_;
  bool checking_idle_ = false;
  // The document settings as the connections accepted last copied them.
  std::shared_ptr<const DocumentSettings> document_settings_;
  std::vector<std::unique_ptr<RequestState>> spare_request_states_;
};

}  // namespace orvel::server
