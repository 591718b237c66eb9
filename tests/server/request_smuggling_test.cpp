// The server reads no chunked bodies. A proxy in front that forwards a
// chunked body must not be able to slip a request past it that way: a
// request with any Transfer-Encoding is refused with 501 and its connection
// closed, so nothing after its header block is ever read as a request.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/server/server_fixture.h"

namespace orvel::server {
namespace {

class RequestSmugglingTest : public ServerThreadFixture {
 protected:
  RequestSmugglingTest() {
    server.OnGetDocument = [this](HttpServer&, HttpConnection& client) {
      if (client.Path() == "/smuggled") ++smuggled;
      if (client.Path() == "/first") ++refused_ran;
      client.SendTextReply("", "", "", "ok");
      return GetOutcome::kAnswered;
    };
    Run();
  }
  std::atomic<int> smuggled{0};
  std::atomic<int> refused_ran{0};
};

TEST_F(RequestSmugglingTest, AChunkedBodyCannotCarryARequest) {
  const std::string inner = "GET /smuggled HTTP/1.1\r\n\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", inner.size());
  const std::string chunked = std::string(size) + "\r\n" + inner + "\r\n0\r\n\r\n";
  const std::string not_implemented =
      "HTTP/1.1 501 Unimplemented\r\nContent-Type: text/plain\r\nContent-Length: 17\r\nConnection: Close\r\n\r\n"
      "501 Unimplemented";
  const std::vector<std::string> heads = {
      "GET /first HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
      // A Content-Length beside it changes nothing.
      "GET /first HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n",
  };
  for (const std::string& head : heads) {
    auto client = Client();
    client.Send(head + chunked);
    EXPECT_EQ(client.ReadUntilClosed(), not_implemented) << head;
  }
  EXPECT_EQ(smuggled, 0);
  EXPECT_EQ(refused_ran, 0) << "a refused request is not processed";
}

}  // namespace
}  // namespace orvel::server
