// Which idle limit the idle check gives a connection: the short keep-alive
// limit only while it waits for its next request; a request being read or
// answered, a request body still arriving, and a reply still going out after
// its request's body has been read all have the transfer limit. The idle
// check is driven directly, with the connection's ticks set back, so no test
// waits for a limit to pass.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/tick_count.h"
#include "server/http_server.h"
#include "tests/support/loop_runner.h"
#include "tests/support/loopback_client.h"
#include "tests/support/temp_dir.h"

namespace orvel::server {
namespace {

// A reply far larger than loopback's socket buffers, so it is still going
// out while the client reads nothing.
const std::string kLargeBody(32u << 20, 'x');

struct Served {
  Served() {
    test::WriteFile(root.File("index.htm"), "<p>index</p>");
    server.SetAddr("127.0.0.1");
    server.SetPort("0");
    server.SetDocDir(root.Path() + "/");
    server.DefaultDoc = "index.htm";
    server.SetKeepAliveTimeSec(1);
    server.SetKeepAliveTimeXferSec(300);
    server.OnGetDocument = [](HttpServer&, HttpConnection& client) {
      if (client.Path() == "/large") {
        client.SendTextReply("", "text/plain", "", kLargeBody);
        return GetOutcome::kAnswered;
      }
      // Answered later, by nobody here: the reply waits.
      if (client.Path() == "/later") return GetOutcome::kAnswered;
      return GetOutcome::kServeDocument;
    };
    server.Start();
  }

  // Makes the one connection look idle for ten seconds and runs the check.
  void AgeAndCheck() {
    HttpConnection& connection = *server.ConnectionAt(0);
    const uint32_t past = platform::MonotonicTickMs() - 10'000;
    connection.ConnectTick = past;
    connection.LastReceiveTick = past;
    connection.LastSendTick = past;
    server.CheckIdleConnections();
  }

  test::TempDir root;
  platform::EventLoop loop;
  HttpServer server{loop};
};

TEST(IdleLimitTest, OnlyAConnectionWaitingForItsNextRequestGetsTheKeepAliveLimit) {
  struct Case {
    const char* label;
    std::string sent;
    // True once the connection stands where the case looks at it.
    std::function<bool(const HttpConnection&)> ready;
    bool kept;
  };
  const Case cases[] = {
      {"between requests", "GET /index.htm HTTP/1.1\r\n\r\n",
       [](const HttpConnection& c) { return c.BetweenRequests() && c.AllSent() && !c.HoldsRequestState(); },
       false},
      {"a head half read", "GET /index.htm HTTP/1.1\r\n",
       [](const HttpConnection& c) { return c.HoldsRequestState(); }, true},
      {"a reply waiting for its hook", "GET /later HTTP/1.1\r\n\r\n",
       [](const HttpConnection& c) { return c.AwaitingReply(); }, true},
      {"a reply going out after a GET's body", "GET /large HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       [](const HttpConnection& c) { return c.HoldsRequestState() && c.BodyRemaining() == 0 && !c.AllSent(); },
       true},
      {"a reply going out", "GET /large HTTP/1.1\r\n\r\n",
       [](const HttpConnection& c) { return c.HoldsRequestState() && !c.AllSent(); }, true},
      {"a POST's body still arriving after its reply", "POST /form HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
       [](const HttpConnection& c) { return c.BodyRemaining() == 7 && c.AllSent() && c.ReplyStatus() == 404; },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Served served;
    test::LoopbackClient client(served.server.BoundPort());
    ASSERT_TRUE(test::RunLoopUntil(served.loop, [&] { return served.server.ConnectedCount() == 1; }));
    ASSERT_TRUE(client.Send(c.sent));
    ASSERT_TRUE(test::RunLoopUntil(served.loop, [&] { return c.ready(*served.server.ConnectionAt(0)); }));
    served.AgeAndCheck();
    test::RunLoopFor(served.loop, std::chrono::milliseconds(20));
    EXPECT_EQ(served.server.ConnectedCount(), c.kept ? 1 : 0);
  }
}

}  // namespace
}  // namespace orvel::server
