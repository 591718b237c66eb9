// NonBlockingOutput over real pipes and socket pairs, handed over blocking as
// an inherited stdout would be, with readers that stall, come back or go.

#include "platform/nonblocking_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/signal_watcher.h"
#include "platform/unique_fd.h"
#include "tests/support/loop_runner.h"
#include "tests/support/text_lines.h"

namespace orvel::platform {
namespace {

using test::SplitLines;

using namespace std::chrono_literals;

constexpr size_t kCapacity = 16 * 1024;
// About 64 bytes each: far more than the channel and the buffer hold.
constexpr uint64_t kLines = 1000;

// A channel whose writing end, blocking, goes to the output and whose
// reading end the test holds. Each keeps only a few kilobytes in flight, so
// it fills quickly.
struct Channel {
  const char* label;
  NonBlockingOutput::Method method;  // what the output should choose for it
  UniqueFd reader;
  UniqueFd writer;
};

Channel Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  return {"pipe", NonBlockingOutput::Method::kReopened, UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Channel SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  const int size = 4096;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return {"socket pair", NonBlockingOutput::Method::kSend, UniqueFd(fds[0]), UniqueFd(fds[1])};
}

using ChannelMaker = Channel (*)();
constexpr ChannelMaker kChannels[] = {Pipe, SocketPair};

std::string Dropped(uint64_t count) { return "dropped " + std::to_string(count); }

std::string Line(uint64_t i) { return "line " + std::to_string(i) + " " + std::string(50, 'x'); }

// Whatever the reader can take at once, without waiting.
std::string ReadAvailable(int fd) {
  std::string text;
  char chunk[4096];
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

TEST(NonBlockingOutputTest, AStalledReaderCostsCountedLinesNeverAWaitAndGetsTheCountWhenItReadsAgain) {
  for (ChannelMaker make : kChannels) {
    Channel channel = make();
    SCOPED_TRACE(channel.label);
    EventLoop loop;
    NonBlockingOutput out(loop, channel.writer.Get(), Dropped, kCapacity);
    EXPECT_EQ(out.WriteMethod(), channel.method);

    // Nobody reads: every call returns, and once the channel and the buffer
    // are full the lines are dropped and counted.
    uint64_t accepted = 0;
    for (uint64_t i = 0; i < kLines; ++i) {
      if (out.AddLine(Line(i))) ++accepted;
      out.Flush();
      loop.RunOnce(0);
    }
    EXPECT_GT(out.Dropped(), 0u);
    EXPECT_EQ(accepted + out.Dropped(), kLines);
    EXPECT_LE(out.Pending(), kCapacity);
    // The descriptor handed over is as blocking as before: nothing that
    // other processes share was changed.
    EXPECT_EQ(::fcntl(channel.writer.Get(), F_GETFL) & O_NONBLOCK, 0);

    // The reader comes back: the loop writes as room appears, the count
    // after the lines buffered before the drops, then new lines.
    std::string text;
    ASSERT_TRUE(test::RunLoopUntil(loop, [&] {
      text += ReadAvailable(channel.reader.Get());
      return out.Pending() == 0 && out.Dropped() == 0;
    }));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(out.AddLine("after " + std::to_string(i)));
    out.Flush();
    EXPECT_EQ(out.Pending(), 0u);
    text += ReadAvailable(channel.reader.Get());

    std::vector<std::string> expected;
    for (uint64_t i = 0; i < accepted; ++i) expected.push_back(Line(i));
    expected.push_back(Dropped(kLines - accepted));
    for (int i = 0; i < 3; ++i) expected.push_back("after " + std::to_string(i));
    EXPECT_EQ(SplitLines(text), expected);
  }
}

TEST(NonBlockingOutputTest, AReaderThatIsGoneCostsLinesButNeverAWait) {
  IgnoreBrokenPipes();
  for (ChannelMaker make : kChannels) {
    Channel channel = make();
    SCOPED_TRACE(channel.label);
    EventLoop loop;
    NonBlockingOutput out(loop, channel.writer.Get(), Dropped, kCapacity);
    channel.reader.Reset();

    uint64_t accepted = 0;
    for (uint64_t i = 0; i < kLines; ++i) {
      if (out.AddLine(Line(i))) ++accepted;
      out.Flush();
      loop.RunOnce(0);
    }
    EXPECT_EQ(accepted + out.Dropped(), kLines);
    EXPECT_GT(out.Dropped(), 0u);
    // A write error ends the wait at once, however long it could be.
    EXPECT_FALSE(out.FlushFor(std::chrono::hours(1)));
  }
}

TEST(NonBlockingOutputTest, FlushForWaitsForAReaderThatKeepsReadingAndGivesUpOnOneThatStopped) {
  for (ChannelMaker make : kChannels) {
    Channel channel = make();
    SCOPED_TRACE(channel.label);
    EventLoop loop;
    NonBlockingOutput out(loop, channel.writer.Get(), Dropped);
    std::string expected;
    for (uint64_t i = 0; i < kLines; ++i) {
      ASSERT_TRUE(out.AddLine(Line(i)));
      expected += Line(i) + "\n";
    }
    // Nobody reads: the limit ends the wait with the lines still buffered.
    EXPECT_FALSE(out.FlushFor(20ms));
    EXPECT_GT(out.Pending(), 0u);

    std::string text;
    std::thread reader([&] {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (text.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{channel.reader.Get(), POLLIN, 0};
        if (::poll(&ready, 1, 10) == 1) text += ReadAvailable(channel.reader.Get());
      }
    });
    EXPECT_TRUE(out.FlushFor(10s));
    reader.join();
    EXPECT_EQ(out.Pending(), 0u);
    EXPECT_EQ(text, expected);
  }
}

}  // namespace
}  // namespace orvel::platform
