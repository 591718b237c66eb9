#include "server/http_connection.h"

#include "server/http_server.h"

namespace orvel::server {

THttpConnection::THttpConnection(platform::EventLoop& loop) : platform::SocketClient(loop) {}

THttpConnection::~THttpConnection() = default;

void THttpConnection::OnDataAvailable(int) {}

}  // namespace orvel::server
