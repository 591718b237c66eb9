// The per-request state of a connection: taken for a request, given back once
// the request is done, so idle connections hold none of it. The loop runs on
// the test's own thread here, so the connection can be looked at between
// turns.

#include <gtest/gtest.h>

#include <string>

#include "server/http_server.h"
#include "tests/support/loop_runner.h"
#include "tests/support/loopback_client.h"
#include "tests/support/temp_dir.h"

namespace orvel::server {
namespace {

class RequestStateTest : public ::testing::Test {
 protected:
  RequestStateTest() {
    test::WriteFile(root.File("index.htm"), "<p>index</p>");
    server.SetAddr("127.0.0.1");
    server.SetPort("0");
    server.SetDocDir(root.Path() + "/");
    server.DefaultDoc = "index.htm";
    server.MaxRequestsKeepAlive = 1000;
    server.OnGetDocument = [this](HttpServer&, HttpConnection& client) {
      done_paths.emplace_back(client.Path());
      return GetOutcome::kServeDocument;
    };
    server.Start();
  }

  // Runs the loop until the server holds `count` connections.
  void AwaitConnections(int count) {
    ASSERT_TRUE(test::RunLoopUntil(loop, [&] { return server.ConnectedCount() == count; }));
  }
  // Runs the loop until `done_paths` has `count` entries (the GET hook saw
  // that many requests) and the connection, its reply complete, has given
  // its state back.
  void AwaitIdle(size_t count) {
    ASSERT_TRUE(test::RunLoopUntil(loop, [&] {
      return done_paths.size() == count && !server.ConnectionAt(0)->HoldsRequestState();
    }));
  }

  test::TempDir root;
  platform::EventLoop loop;
  HttpServer server{loop};
  std::vector<std::string> done_paths;
};

TEST_F(RequestStateTest, AnIdleConnectionHoldsNoRequestState) {
  test::LoopbackClient client(server.BoundPort());
  AwaitConnections(1);
  test::RunLoopFor(loop, std::chrono::milliseconds(20));
  EXPECT_FALSE(server.ConnectionAt(0)->HoldsRequestState());

  // A request line alone starts a request: its state stays while the
  // header block is still coming.
  client.Send("GET /index.htm HTTP/1.1\r\n");
  ASSERT_TRUE(test::RunLoopUntil(loop, [&] { return server.ConnectionAt(0)->HoldsRequestState(); }));
  test::RunLoopFor(loop, std::chrono::milliseconds(20));
  EXPECT_TRUE(server.ConnectionAt(0)->HoldsRequestState());

  client.Send("Connection: keep-alive\r\n\r\n");
  AwaitIdle(1);
  EXPECT_EQ(done_paths, std::vector<std::string>{"/index.htm"});
  EXPECT_EQ(server.ConnectionAt(0)->Path(), "");
}

// The GET hook sees each request; the state given back serves
// the next request whole, ranges and all, with nothing left of the last one.
TEST_F(RequestStateTest, EachRequestStartsFromAClearedState) {
  test::LoopbackClient client(server.BoundPort());
  AwaitConnections(1);
  client.Send("GET /index.htm HTTP/1.1\r\nRange: bytes=0-2\r\n\r\n");
  AwaitIdle(1);
  const std::string partial = client.ReadReply();
  EXPECT_EQ(partial.substr(0, partial.find("\r\n")), "HTTP/1.1 206 Partial Content");
  EXPECT_TRUE(partial.ends_with("\r\n\r\n<p>")) << partial;

  client.Send("GET / HTTP/1.1\r\n\r\n");
  AwaitIdle(2);
  const std::string whole = client.ReadReply();
  EXPECT_EQ(whole.substr(0, whole.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_TRUE(whole.ends_with("\r\n\r\n<p>index</p>")) << whole;
  EXPECT_EQ(done_paths, (std::vector<std::string>{"/index.htm", "/"}));
}

}  // namespace
}  // namespace orvel::server
