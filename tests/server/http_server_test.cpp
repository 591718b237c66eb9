/*
 * Runs a real HttpServer against loopback clients and checks its events, its connection count and
 * the bytes a client reads. The fixture turns each server callback into a line of text in one
 * shared list, so a test can compare what was raised and in what order. Accepting, reading and
 * noticing a closed peer happen while a test turns the event loop, which is why waits go through
 * RunLoopUntil. Start, Stop and the address and port setters do their work before they return, and
 * their events are checked without turning the loop.
 */
#include "server/http_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/loop_runner.h"
#include "tests/support/loopback_client.h"

namespace orvel::server {
namespace {

using namespace std::chrono_literals;
using test::LoopbackClient;
using test::RunLoopUntil;

// A server on a free loopback port that records its events.
class ServerFixture : public ::testing::Test {
 protected:
  // Port "0" lets the system pick a free port, so test runs don't collide. The server isn't
  // started here, which leaves each test free to change limits and hooks first. Error numbers
  // become part of the text: an orderly close by the peer is "disconnect 0".
  ServerFixture() {
    server.SetAddr("127.0.0.1");
    server.SetPort("0");
    server.OnServerStarted = [this](HttpServer&) { events.push_back("started"); };
    server.OnServerStopped = [this](HttpServer&) { events.push_back("stopped"); };
    server.OnClientConnect = [this](HttpServer&, HttpConnection&, int error) {
      events.push_back("connect " + std::to_string(error));
    };
    server.OnClientDisconnect = [this](HttpServer&, HttpConnection&, int error) {
      events.push_back("disconnect " + std::to_string(error));
    };
  }

  // The port really bound. server.Port() gives back the configured text instead, which may still
  // be "0".
  uint16_t Port() { return server.BoundPort(); }
  // Matches the whole text, so counting "disconnect 0" leaves out disconnects with another error
  // number.
  int Count(const std::string& event) { return static_cast<int>(std::count(events.begin(), events.end(), event)); }
  // Waits for exactly this count, going up or down. False means the wait ran out of time.
  bool RunUntilConnected(int count) {
    return RunLoopUntil(loop, [&] { return server.ConnectedCount() == count; });
  }

  // Declared before the server that is built on it. Members are destroyed in reverse order, so the
  // loop outlives the server.
  platform::EventLoop loop;
  HttpServer server{loop};
  std::vector<std::string> events;
};

TEST_F(ServerFixture, StartTwiceListensOnceAndRaisesOneStartedEvent) {
  server.Start();
  server.Start();
  EXPECT_TRUE(server.Listening());
  EXPECT_EQ(events, std::vector<std::string>{"started"});
}

TEST_F(ServerFixture, BusyPortFailsWithAddressInUseAndALaterStartSucceeds) {
  platform::EventLoop other_loop;
  HttpServer holder(other_loop);
  holder.SetAddr("127.0.0.1");
  holder.SetPort("0");
  holder.Start();
  // The server isn't listening yet, so this stores the port without a restart and without an
  // event.
  server.SetPort(std::to_string(holder.BoundPort()));
  try {
    server.Start();
    FAIL() << "Start on a busy port succeeded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EADDRINUSE);
  }
  // A failed Start must leave nothing behind: no listening state, no event, no connection. The
  // retry below then works with the same settings once the holder has let go of the port.
  EXPECT_FALSE(server.Listening());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(server.ConnectedCount(), 0);
  holder.Stop();
  server.Start();
  EXPECT_EQ(events, std::vector<std::string>{"started"});
}

TEST_F(ServerFixture, PortChangeWhileListeningRestartsAndKeepsConnections) {
  server.Start();
  LoopbackClient client(Port());
  ASSERT_TRUE(RunUntilConnected(1));
  // Drops "started" and "connect 0", so the comparisons below see just what the port changes
  // raise.
  events.clear();
  server.SetPort(server.Port());  // the same text: nothing happens
  EXPECT_TRUE(events.empty());
  LoopbackClient probe;
  uint16_t old_port = Port();
  // The text differs from the current one, so the old socket is closed before the new text is
  // tried. The exact list below also shows that the client was not disconnected.
  EXPECT_THROW(server.SetPort("0 "), std::system_error);  // not a number: stopped, restart fails
  EXPECT_EQ(events, std::vector<std::string>{"stopped"});
  events.clear();
  // The bad text stays stored after the failed move, so Start fails until SetPort replaces it.
  EXPECT_THROW(server.Start(), std::system_error);
  server.SetPort("0");
  server.Start();
  EXPECT_EQ(events, std::vector<std::string>{"started"});
  EXPECT_NE(Port(), 0);
  EXPECT_FALSE(probe.Connect(old_port)) << "the old port must be closed";
  EXPECT_EQ(server.ConnectedCount(), 1) << "open connections survive a move";
  LoopbackClient moved(Port());
  EXPECT_TRUE(RunUntilConnected(2));
}

// An address change moves the server at once: the old socket is closed
// before the new one binds, so the same fixed port serves the new address.
TEST_F(ServerFixture, AddressChangeWhileListeningMovesToTheNewAddressOnTheSamePort) {
  server.Start();
  const std::string port = std::to_string(Port());
  server.SetPort(port);  // from "0" to the port it got: a move to the same port
  ASSERT_TRUE(server.Listening());
  events.clear();
  server.SetAddr("localhost");
  EXPECT_EQ(events, (std::vector<std::string>{"stopped", "started"}));
  EXPECT_EQ(std::to_string(Port()), port);
  // Whether "localhost" also stands for ::1 depends on the machine, so both results are accepted.
  EXPECT_TRUE(server.BoundAddressText() == "127.0.0.1 and ::1" || server.BoundAddressText() == "127.0.0.1")
      << server.BoundAddressText();
  LoopbackClient client;
  EXPECT_TRUE(client.Connect(Port()));
  server.SetAddr("0.0.0.0");
  EXPECT_EQ(server.BoundAddressText(), "every IPv4 address");
  // The old listener is closed before the new address is tried, so a move that fails leaves the
  // server not listening.
  EXPECT_THROW(server.SetAddr("example.org"), std::system_error);
  EXPECT_FALSE(server.Listening());
}

TEST_F(ServerFixture, StopWithThreeConnectionsRaisesOneStoppedAndThreeAbortDisconnects) {
  server.Start();
  LoopbackClient a(Port()), b(Port()), c(Port());
  ASSERT_TRUE(RunUntilConnected(3));
  events.clear();
  // Unlike a port change, Stop also ends the open connections, and it raises their events before
  // it returns.
  server.Stop();
  std::string abort_code = "disconnect " + std::to_string(ECONNABORTED);
  EXPECT_EQ(events, (std::vector<std::string>{"stopped", abort_code, abort_code, abort_code}));
  EXPECT_EQ(server.ConnectedCount(), 0);
  EXPECT_TRUE(a.WaitClosed(2s));
  server.Stop();  // not listening: no second stopped event
  EXPECT_EQ(Count("stopped"), 1);
}

TEST_F(ServerFixture, PeerCloseRemovesTheConnectionThroughANotice) {
  server.Start();
  {
    // Leaving the inner block destroys the client and closes its socket. The server learns of it
    // in the loop turns that follow.
    LoopbackClient client(Port());
    ASSERT_TRUE(RunUntilConnected(1));
  }
  ASSERT_TRUE(RunUntilConnected(0));
  EXPECT_EQ(Count("disconnect 0"), 1);
}

TEST_F(ServerFixture, IdleConnectionClosesBetweenLimitAndLimitPlusCheckInterval) {
  server.SetKeepAliveTimeSec(1);
  server.Start();
  LoopbackClient idle(Port());
  ASSERT_TRUE(RunUntilConnected(1));
  auto connected = std::chrono::steady_clock::now();
  // The 10 s limit lies above the 6.5 s bound below, so a close after 8 s is reported as late and
  // not as missing.
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return server.ConnectedCount() == 0; }, 10s));
  auto waited = std::chrono::steady_clock::now() - connected;
  EXPECT_GT(waited, 1s);
  EXPECT_LT(waited, 6500ms);
  // A close by the idle check carries ECONNABORTED, where a close by the peer carries 0.
  EXPECT_EQ(Count("disconnect " + std::to_string(ECONNABORTED)), 1);
  EXPECT_TRUE(idle.WaitClosed(1s));
}

TEST_F(ServerFixture, ThirdClientAboveMaxClientsGetsTheExactRefusal) {
  server.MaxClients = 2;
  server.Start();
  LoopbackClient a(Port()), b(Port());
  ASSERT_TRUE(RunUntilConnected(2));
  LoopbackClient third(Port());
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return Count("disconnect 0") == 1; }));
  // The third client sends nothing: the refusal answers the connection itself, before any request.
  EXPECT_EQ(third.ReadUntilClosed(2s),
            "HTTP/1.0 503 Service Unavailable\r\nContent-type: text/plain\r\nContent-length: 33\r\n\r\n"
            "Server overloaded. Retry later.\r\n\n");
  EXPECT_EQ(Count("connect 0"), 3) << "a refused client is connected, then disconnected";
  EXPECT_EQ(server.ConnectedCount(), 2);
}

// A GET hook that waits in nested loop turns (as a modal box would) until a
// second client has been accepted.
TEST_F(ServerFixture, NestedTurnInsideAHandlerServesOtherClients) {
  bool nested_done = false;
  // This hook runs inside a turn of the outer loop. The nested turns must accept the second client
  // while the first request is still open, and the reply to the first must still go out
  // afterwards.
  server.OnGetDocument = [&](HttpServer& sender, HttpConnection& client) {
    LoopbackClient second(sender.BoundPort());
    nested_done = test::RunLoopUntil(sender.Loop(), [&] { return sender.ConnectedCount() == 2; }, 3s);
    client.SendTextReply("", "", "", "done");
    return GetOutcome::kAnswered;
  };
  server.Start();
  LoopbackClient first(Port());
  first.Send("GET /go HTTP/1.1\r\n\r\n");
  // If the nested wait times out, nested_done stays false and this wait fails too.
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return nested_done; }));
  EXPECT_TRUE(first.ReadUntil("\r\n\r\ndone", 1s).ends_with("\r\n\r\ndone"));
}

TEST_F(ServerFixture, HandlerExceptionAbortsOnlyItsConnectionAndReachesTheErrorHandler) {
  std::vector<std::string> errors;
  loop.SetErrorHandler([&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      errors.push_back(e.what());
    }
  });
  server.Start();
  LoopbackClient survivor(Port());
  ASSERT_TRUE(RunUntilConnected(1));
  // Set after the survivor has connected, so the throwing hook meets the victim alone.
  server.OnClientConnect = [](HttpServer&, HttpConnection&, int) { throw std::runtime_error("boom"); };
  LoopbackClient victim(Port());
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return !errors.empty(); }));
  EXPECT_EQ(errors, std::vector<std::string>{"boom"});
  EXPECT_TRUE(victim.WaitClosed(2s));
  // Back to one connection: the victim is gone and the survivor is still held.
  ASSERT_TRUE(RunUntilConnected(1));
  EXPECT_TRUE(server.Listening());
}

TEST(HttpServerSettingsTest, ClampsKeepAliveAndNormalisesDocDir) {
  platform::EventLoop loop;
  HttpServer server(loop);
  // 4294967 is the largest number of seconds whose milliseconds fit in 32 unsigned bits:
  // 4294967000 fits, 4294968000 does not. Both setters clamp to it instead of wrapping around.
  server.SetKeepAliveTimeSec(5000000);
  server.SetKeepAliveTimeXferSec(4294967295u);
  EXPECT_EQ(server.KeepAliveTimeSec(), 4294967u);
  EXPECT_EQ(server.KeepAliveTimeXferSec(), 4294967u);
  server.SetDocDir("/srv/app/");
  EXPECT_EQ(server.DocDir(), "/srv/app");
  server.SetDocDir("/srv/app/sub/../");
  EXPECT_EQ(server.DocDir(), "/srv/app");
}

}  // namespace
}  // namespace orvel::server
