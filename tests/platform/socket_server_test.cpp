#include "platform/socket_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/loop_runner.h"
#include "tests/support/loopback_client.h"

namespace orvel::platform {
namespace {

using namespace std::chrono_literals;
using test::LoopbackClient;
using test::RunLoopUntil;

// A client that takes what it is handed line by line, recording each line,
// until a line says "bytes"; from then on it takes at most four bytes at a
// time. A partial line is left for the socket layer to hand over again.
class EchoClient : public SocketClient {
 public:
  using SocketClient::SocketClient;
  std::vector<std::string> received;
  int drained = 0;

 protected:
  void OnDataAvailable(int) override {
    const std::string_view bytes = ReceivedBytes();
    if (bytes_mode_) {
      const std::string_view piece = bytes.substr(0, 4);
      received.push_back("bin:" + std::string(piece));
      Consume(piece.size());
      return;
    }
    const size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) return;
    const std::string line(bytes.substr(0, newline + 1));
    Consume(line.size());
    received.push_back(line);
    if (line == "bytes\n") bytes_mode_ = true;
    if (line == "echo\n") Send("echoed\r\n");
  }
  void OnDataSent(int) override { ++drained; }

 private:
  bool bytes_mode_ = false;
};

class SocketServerFixture : public ::testing::Test {
 protected:
  SocketServerFixture() {
    server.Addr = "127.0.0.1";
    server.Port = "0";
    server.CreateClient = [](EventLoop& l) { return std::make_unique<EchoClient>(l); };
    server.OnClientCreate = [this](SocketClient&) { events.push_back("create"); };
    server.OnClientConnect = [this](SocketClient& c, int) { events.push_back(c.Connected() ? "connect" : "connect-unattached"); };
    server.OnClientDisconnect = [this](SocketClient&, int error) { events.push_back("disconnect " + std::to_string(error)); };
    server.Listen();
  }
  EchoClient& Only() { return static_cast<EchoClient&>(*server.Client(0)); }

  EventLoop loop;
  SocketServer server{loop};
  std::vector<std::string> events;
};

// The socket layer hands over bytes as they arrive; what a handler leaves is
// handed over again, in front of the bytes that arrive next, however the
// peer's writes were split.
TEST_F(SocketServerFixture, BytesAHandlerLeavesComeAgainWithTheNextOnes) {
  LoopbackClient peer(server.BoundPort());
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return server.ClientCount() == 1; }));
  EXPECT_EQ(events, (std::vector<std::string>{"create", "connect"}));
  peer.Send("GET / HT");
  RunLoopUntil(loop, [] { return false; }, 30ms);
  EXPECT_EQ(Only().PendingBytes(), 8u);
  peer.Send("TP/1.1\r\n\r\nsecond\nbytes\nabcdefg");
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return Only().received.size() >= 6; }));
  EXPECT_EQ(Only().received, (std::vector<std::string>{"GET / HTTP/1.1\r\n", "\r\n", "second\n", "bytes\n",
                                                        "bin:abcd", "bin:efg"}));
  EXPECT_EQ(Only().PendingBytes(), 0u);
}

TEST_F(SocketServerFixture, SendDrainsWithANoticeAndZeroByteSendOnlyFlushes) {
  LoopbackClient peer(server.BoundPort());
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return server.ClientCount() == 1; }));
  peer.Send("echo\n");
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return Only().drained == 1; }));
  EXPECT_EQ(peer.ReadExactly(8, 1s), "echoed\r\n");
  Only().Send("");
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return Only().drained == 2; }));
  Only().Queue("queued");
  EXPECT_EQ(peer.ReadExactly(1, 100ms), "") << "Queue must not start transmission";
  Only().Send("");
  EXPECT_EQ(peer.ReadExactly(6, 1s), "queued");
}

TEST_F(SocketServerFixture, ShutdownSendEndsTheStreamAfterQueuedBytes) {
  LoopbackClient peer(server.BoundPort());
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return server.ClientCount() == 1; }));
  Only().Send(std::string(3 << 20, 'z'));  // more than the socket takes at once
  Only().ShutdownSend();
  std::string got;
  ASSERT_TRUE(RunLoopUntil(loop, [&] {
    got += peer.ReadExactly(1 << 20, 20ms);
    return got.size() == (3u << 20);
  }, 10s));
  RunLoopUntil(loop, [] { return false; }, 20ms);
  EXPECT_TRUE(peer.WaitClosed(1s)) << "the peer must see the end of the stream";
  EXPECT_EQ(server.ClientCount(), 1u) << "a shut-down socket stays until the peer closes";
}

TEST_F(SocketServerFixture, PeerThatResetsMidSendIsRemovedWithAnError) {
  LoopbackClient peer(server.BoundPort());
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return server.ClientCount() == 1; }));
  Only().Send(std::string(8 << 20, 'r'));
  peer.ReadExactly(1000, 200ms);
  peer.Reset();
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return server.ClientCount() == 0; }));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events.back(), "disconnect 0");
}

TEST_F(SocketServerFixture, PeerHalfCloseStillGetsItsAnswer) {
  LoopbackClient peer(server.BoundPort());
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return server.ClientCount() == 1; }));
  peer.Send("echo\n");
  peer.ShutdownSend();
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return server.ClientCount() == 0; }));
  EXPECT_EQ(peer.ReadUntilClosed(1s), "echoed\r\n");
}

// Clients leave the live list in any order and each is reported once, also
// when a disconnect handler disconnects another client whose close waits in
// the same report; the clients left stay in the list.
TEST_F(SocketServerFixture, ClientsLeaveInAnyOrderAndEachIsReportedOnce) {
  std::vector<LoopbackClient> peers;
  for (int i = 0; i < 5; ++i) peers.emplace_back(server.BoundPort());
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return server.ClientCount() == 5; }));
  std::vector<uint64_t> serials;  // in the order the peers connected
  for (size_t i = 0; i < 5; ++i) serials.push_back(server.Client(i)->Serial());
  std::vector<uint64_t> reported;
  bool taken_along = false;
  server.OnClientDisconnect = [&](SocketClient& client, int) {
    reported.push_back(client.Serial());
    // The first of the two peers that close together takes the other along.
    const uint64_t partner = client.Serial() == serials[0]   ? serials[1]
                             : client.Serial() == serials[1] ? serials[0]
                                                             : 0;
    if (partner == 0 || std::exchange(taken_along, true)) return;
    for (size_t i = 0; i < server.ClientCount(); ++i)
      if (server.Client(i)->Serial() == partner) server.Disconnect(*server.Client(i));
  };
  peers[0].Close();
  peers[1].Close();
  std::this_thread::sleep_for(50ms);  // both ends of stream arrive before the next turn
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return server.ClientCount() == 3; }));
  peers[3].Close();
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return server.ClientCount() == 2; }));
  std::vector<uint64_t> left;
  for (size_t i = 0; i < server.ClientCount(); ++i) left.push_back(server.Client(i)->Serial());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<uint64_t>{serials[2], serials[4]}));
  for (const size_t i : {size_t{2}, size_t{4}}) {
    peers[i].Send("echo\n");
    std::string echoed;
    EXPECT_TRUE(RunLoopUntil(loop, [&] {
      echoed += peers[i].ReadExactly(8 - echoed.size(), 5ms);
      return echoed.size() == 8;
    })) << i;
    EXPECT_EQ(echoed, "echoed\r\n") << i;
  }
  server.DisconnectAll();
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, serials);
}

// Run in a child process: lowers the descriptor limit so accepting fails with
// EMFILE, checks that the loop idles instead of spinning, then frees
// descriptors and checks that accepting resumes.
void AcceptUnderDescriptorExhaustion() {
  EventLoop loop;
  SocketServer server(loop);
  server.Addr = "127.0.0.1";
  server.Port = "0";
  server.ListenBacklog = 64;
  server.Listen();
  // The peers connect first (the backlog holds them); then the limit leaves
  // room for only five accepted sockets.
  std::vector<LoopbackClient> peers(40);
  for (LoopbackClient& peer : peers)
    if (!peer.Connect(server.BoundPort())) _exit(10);
  int next_fd = ::dup(0);
  ::close(next_fd);
  rlimit limit{static_cast<rlim_t>(next_fd + 5), static_cast<rlim_t>(next_fd + 5)};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(10);
  for (int i = 0; i < 20; ++i) loop.RunOnce(0);
  size_t accepted = server.ClientCount();
  if (accepted == 0 || accepted >= peers.size()) _exit(11);  // exhaustion never happened
  int turns = 0;
  auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) {
    loop.RunOnce(50);
    ++turns;
  }
  if (turns > 100) _exit(12);  // spinning
  if (server.State() != SocketState::kListening) _exit(13);
  // Free descriptors: drop the peers that were accepted and the server's ends.
  while (server.ClientCount() > 0) server.Disconnect(*server.Client(0));
  for (LoopbackClient& peer : peers) peer.Close();
  loop.RunOnce(0);
  if (!RunLoopUntil(loop, [&] { return server.ClientCount() > 0; }, 3s)) _exit(14);
  _exit(0);
}

TEST(SocketServerLimitsTest, AcceptPausesOnDescriptorExhaustionAndResumes) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime needs descriptors of its own to check memory and
  // reports false errors when there are none left; the plain build runs this.
  GTEST_SKIP() << "runs without sanitizers only";
#endif
  EXPECT_EXIT(AcceptUnderDescriptorExhaustion(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvel::platform
