// The server reads no chunked bodies: bytes after a header block are the next
// request unless a POST announces them with Content-Length. A proxy in front
// that forwards a chunked body must not be able to slip a request past it
// that way: the first line of such a body is a chunk size, never a method, so
// the connection ends with 501 before anything after it runs.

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
    server.OnGetDocument = [this](THttpServer&, THttpConnection& client, THttpGetFlag& flags) {
      if (client.Path() == "/smuggled") ++smuggled;
      client.SendTextReply(flags, "", "", "", "ok");
    };
    Run();
  }
  std::atomic<int> smuggled{0};
};

TEST_F(RequestSmugglingTest, AChunkedBodyCannotCarryARequest) {
  const std::string inner = "GET /smuggled HTTP/1.1\r\n\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", inner.size());
  const std::string chunked = std::string(size) + "\r\n" + inner + "\r\n0\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nok";
  // The chunk size line is a request without a version, so HTTP/1.0.
  const std::string not_implemented =
      "HTTP/1.0 501 Unimplemented\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n\r\n501 Unimplemented";
  const std::vector<std::string> heads = {
      "GET /first HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
      // A zero Content-Length beside it changes nothing.
      "GET /first HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n",
  };
  for (const std::string& head : heads) {
    auto client = Client();
    client.Send(head + chunked);
    EXPECT_EQ(client.ReadUntilClosed(), ok + not_implemented) << head;
  }
  EXPECT_EQ(smuggled, 0);
}

}  // namespace
}  // namespace orvel::server
