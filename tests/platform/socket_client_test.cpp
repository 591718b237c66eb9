// Input held back while a connection is busy (as pipelined requests wait for
// the reply in progress) must not grow without bound: a peer that keeps
// sending meets TCP flow control, and nothing it sent is lost or reordered
// once the hold ends.

#include "platform/socket_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "platform/socket_server.h"
#include "tests/support/loopback_client.h"
#include "tests/support/loop_runner.h"
#include "tests/support/temp_dir.h"

namespace orvel::platform {
namespace {

using test::LoopbackClient;
using test::RunLoopFor;
using test::RunLoopUntil;
using test::TempDir;

// Each line: its number in six digits, filler, "\n".
constexpr size_t kLineBytes = 1024;
// Far more than the kernel's socket buffers and the hold bound together.
constexpr size_t kLineCount = 32 * 1024;
// Turns without progress after which the peer counts as pushed back.
constexpr int kStalledTurns = 20;

std::string NumberedLines() {
  std::string data;
  data.reserve(kLineBytes * kLineCount);
  char number[8];
  for (size_t i = 0; i < kLineCount; ++i) {
    std::snprintf(number, sizeof number, "%06zu", i);
    data += number;
    data.append(kLineBytes - 7, 'x');
    data += '\n';
  }
  return data;
}

// Holds its input after the line "hold", then checks that the numbered lines
// arrive complete and in order.
class HoldingClient : public SocketClient {
 public:
  using SocketClient::SocketClient;
  size_t lines = 0;
  bool in_order = true;

 protected:
  // Takes one whole line per call; a partial line waits for more bytes.
  void OnDataAvailable(int) override {
    const std::string_view bytes = ReceivedBytes();
    const size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) return;
    const std::string_view line = bytes.substr(0, newline + 1);
    Consume(line.size());
    if (line == "hold\n") {
      HoldReceiving(true);
      return;
    }
    char number[8];
    std::snprintf(number, sizeof number, "%06zu", lines);
    if (line.size() != kLineBytes || line.substr(0, 6) != number) in_order = false;
    ++lines;
  }
};

TEST(SocketClientTest, HeldInputStopsReadingAtTheBoundAndArrivesWholeAfterwards) {
  EventLoop loop;
  SocketServer server(loop);
  server.Addr = "127.0.0.1";
  server.Port = "0";
  server.CreateClient = [](EventLoop& l) { return std::make_unique<HoldingClient>(l); };
  server.Listen();
  LoopbackClient peer(server.BoundPort());
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return server.ClientCount() == 1; }));
  auto& client = static_cast<HoldingClient&>(*server.Client(0));
  peer.Send("hold\n");
  ASSERT_TRUE(RunLoopUntil(loop, [&] { return client.ReceivingHeld(); }));

  const std::string data = NumberedLines();
  ASSERT_EQ(::fcntl(peer.Fd(), F_SETFL, ::fcntl(peer.Fd(), F_GETFL) | O_NONBLOCK), 0);
  size_t sent = 0;
  // Sends what the socket takes, turning the loop whenever it takes nothing.
  // Returns false once the peer has been pushed back for kStalledTurns turns.
  auto pump = [&] {
    for (int stalled = 0; sent < data.size() && stalled < kStalledTurns;) {
      const ssize_t n = ::send(peer.Fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        stalled = 0;
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ADD_FAILURE() << "send failed: errno " << errno;
        return false;
      }
      loop.RunOnce(10);
      ++stalled;
    }
    return sent == data.size();
  };

  EXPECT_FALSE(pump()) << "the peer was never pushed back";
  EXPECT_LE(client.PendingBytes(), SocketClient::kMaxHeldBytes + EventLoop::kScratchSize);
  EXPECT_EQ(client.lines, 0u);

  client.HoldReceiving(false);
  ASSERT_TRUE(RunLoopUntil(
      loop,
      [&] {
        pump();
        return client.lines == kLineCount;
      },
      std::chrono::seconds(60)))
      << client.lines << " lines arrived";
  EXPECT_TRUE(client.in_order);
  EXPECT_EQ(client.PendingBytes(), 0u);
}

// A listening server on a free loopback port with one accepted connection.
class AcceptedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Addr = "127.0.0.1";
    server_.Port = "0";
    server_.OnClientDisconnect = [this](SocketClient&, int error) { disconnect_error_ = error; };
    server_.Listen();
    peer_ = LoopbackClient(server_.BoundPort());
    ASSERT_TRUE(RunLoopUntil(loop_, [&] { return server_.ClientCount() == 1; }));
  }
  SocketClient& Accepted() { return *server_.Client(0); }
  // A connection for the next case: the one there, or a new one once the
  // last case closed it.
  bool Reconnect() {
    disconnect_error_ = -1;
    if (server_.ClientCount() == 1) return true;
    peer_ = LoopbackClient(server_.BoundPort());
    return RunLoopUntil(loop_, [&] { return server_.ClientCount() == 1; });
  }

  EventLoop loop_;
  SocketServer server_{loop_};
  LoopbackClient peer_;
  int disconnect_error_ = -1;
};

TEST_F(AcceptedClientTest, AcceptedSocketsSendWithoutDelay) {
  // Replies are written whole; Nagle's algorithm would hold a reply's last
  // segment back until the client acknowledged the one before.
  int value = 0;
  socklen_t length = sizeof value;
  ASSERT_EQ(::getsockopt(Accepted().Handle(), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
  EXPECT_NE(value, 0);
}

TEST_F(AcceptedClientTest, FileBytesReadIntoTheQueueKeepTheirPlace) {
  // Each case queues text, a piece read from the file, a piece sent with
  // sendfile and more text, on a fresh connection.
  TempDir dir;
  const std::string path = dir.File("digits.txt");
  test::WriteFile(path, "0123456789");
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  struct Case {
    const char* label;
    uint64_t offset;
    size_t count;
    bool queued;
    std::string expected;  // what the peer receives before the connection ends
  };
  const Case cases[] = {
      {"inside the file", 2, 5, true, "head|23456012|tail"},
      {"up to its end", 5, 5, true, "head|56789012|tail"},
      {"nothing", 9, 0, true, "head|012|tail"},
      // A file shorter than announced cannot complete the reply: nothing
      // queued goes out and the connection ends.
      {"past its end", 8, 5, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(Reconnect());
    SocketClient& client = Accepted();
    client.Queue("head|");
    EXPECT_EQ(client.QueueFileBytes(file, c.offset, c.count), c.queued);
    client.QueueFile(file, 0, 3);
    client.Send("|tail");
    // So few bytes leave within Send; the peer then sees the end of the stream.
    client.ShutdownSend();
    EXPECT_EQ(peer_.ReadUntilClosed(), c.expected);
    if (c.queued) client.Close();
    ASSERT_TRUE(RunLoopUntil(loop_, [&] { return server_.ClientCount() == 0; }));
    EXPECT_EQ(disconnect_error_, c.queued ? 0 : EIO);
  }
  ::close(file);
}

TEST_F(AcceptedClientTest, AShutDownSocketClosesOnlyWhenThePeerHasProvablySentItsLast) {
  // Closing with bytes unread would answer them with a reset, which can cost
  // the peer the part of the reply it has not read yet: a shut-down socket
  // takes and drops what the peer still sends, and closes when the peer
  // ends its stream, or at once when it has ended it already.
  struct Case {
    const char* label;
    bool peer_ended_first;   // the peer's end of stream arrives before the shutdown
    size_t peer_sends_after;  // bytes the peer sends after the reply
    bool closes_by_itself;   // the socket closes without the peer's end of stream
  };
  const Case cases[] = {
      {"the peer ended its stream first", true, 0, true},
      {"the peer is still open", false, 0, false},
      {"the peer sends more after the reply", false, 5, false},
      {"the peer sends without end", false, SocketClient::kMaxDroppedBytes + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(Reconnect());
    SocketClient& client = Accepted();
    if (c.peer_ended_first) {
      // The reply is already on its way when the peer's end arrives; the
      // socket closes once it has gone out.
      client.Send("reply");
      peer_.ShutdownSend();
    } else {
      client.Queue("reply");
      client.ShutdownSend();
      EXPECT_TRUE(client.Connected()) << "the queue has not gone out yet";
      client.Send({});
    }
    EXPECT_EQ(peer_.ReadUntilClosed(), "reply") << "the sending direction is shut down";
    // The peer sends from a thread of its own while the loop runs here; it
    // stops when the socket is gone.
    std::thread sender([&peer = peer_, count = c.peer_sends_after] {
      const std::string chunk(64 * 1024, 'm');
      for (size_t sent = 0; sent < count; sent += chunk.size())
        if (!peer.Send(std::string_view(chunk).substr(0, std::min(chunk.size(), count - sent)))) return;
    });
    if (c.closes_by_itself) {
      EXPECT_TRUE(RunLoopUntil(loop_, [&] { return server_.ClientCount() == 0; }, std::chrono::seconds(30)));
      sender.join();
      EXPECT_EQ(disconnect_error_, 0);
      continue;
    }
    EXPECT_TRUE(RunLoopUntil(loop_, [&] { return client.PendingBytes() == c.peer_sends_after; }));
    sender.join();
    RunLoopFor(loop_, std::chrono::milliseconds(50));
    ASSERT_EQ(server_.ClientCount(), 1u) << "the socket waits for the peer's end of stream";
    EXPECT_EQ(client.PendingBytes(), c.peer_sends_after) << "what the peer sent was taken";
    client.Consume(client.PendingBytes());
    peer_.ShutdownSend();
    ASSERT_TRUE(RunLoopUntil(loop_, [&] { return server_.ClientCount() == 0; }));
    EXPECT_EQ(disconnect_error_, 0);
  }
}

}  // namespace
}  // namespace orvel::platform
