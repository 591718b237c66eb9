#pragma once
// One client connection of the HTTP server. It reads requests line by line,
// runs them through the server's hooks and sends the replies.

#include <cstdint>
#include <string>

#include "platform/socket_client.h"
#include "server/http_types.h"
#include "server/request_reader.h"

namespace orvel::server {

class THttpServer;

class THttpConnection : public platform::SocketClient {
 public:
  explicit THttpConnection(platform::EventLoop& loop);
  ~THttpConnection() override;

  // Copies of the server's settings, taken when the connection is accepted.
  TSocketLingerOnOff LingerOnOff = slLingerNoSet;
  int LingerTimeout = 0;
  THttpOptions Options = 0;
  uint32_t KeepAliveSeconds = 0;  // idle limit while awaiting a request
  uint32_t TransferSeconds = 0;   // idle limit while a request is read or answered
  std::string DocDir;
  std::string TemplateDir;
  std::string DefaultDoc;
  int RequestsLeft = 0;
  THttpServer* Server = nullptr;

  THttpConnectionState HttpState = hcRequest;

 protected:
  void OnDataAvailable(int error) override;
};

// The connection class this program creates; it adds no behaviour.
class TMyHttpConnection : public THttpConnection {
 public:
  using THttpConnection::THttpConnection;
};

}  // namespace orvel::server
