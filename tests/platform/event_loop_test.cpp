/*
 * Tests the event loop with real descriptors, timers and nested turns, all in one thread. A
 * Recorder watches one end of a SocketPair, counts what the loop delivers to it and runs the hook
 * a test has set; writing to the other end makes it readable. The tests drive the loop turn by
 * turn with RunOnce(), or through the helpers of loop_runner.h when time has to pass, and check
 * the order and number of the calls. Several hooks call RunOnce() themselves, which makes a nested
 * turn while their own handle is busy.
 */
#include "platform/event_loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/support/loop_runner.h"

namespace orvel::platform {
namespace {

using namespace std::chrono_literals;

// A handle over one end of a socket pair that records what reaches it.
class Recorder : public LoopHandle {
 public:
  Recorder(EventLoop& loop, int fd) : LoopHandle(loop) { WatchFd(fd, kReadable); fd_ = fd; }
  void GoFirst() { SetFirstInTurn(true); }
  std::function<void()> on_readable;
  std::function<void(uint32_t)> on_notice;
  int readable_calls = 0;
  int exceptions = 0;
  std::vector<uint32_t> notices;

 private:
  void OnIo(uint32_t) override {
    // Counted before the hook runs, so that the hook can tell from the count which call it is in.
    // Nothing is read here: a hook that leaves the input alone is called again in a later turn.
    ++readable_calls;
    if (on_readable) on_readable();
  }
  void OnNotice(uint32_t code) override {
    notices.push_back(code);
    if (on_notice) on_notice(code);
  }
  void OnCallbackException() override { ++exceptions; }
  int fd_;
};

struct SocketPair {
  SocketPair() {
    int fds[2];
    // Non-blocking, so that the loops that drain an end stop when it is empty. A constructor
    // cannot use ASSERT_EQ, which returns from the function, hence the exception.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    ours.Reset(fds[0]);
    theirs.Reset(fds[1]);
  }
  void Write(std::string_view bytes) { ASSERT_EQ(::write(theirs.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  UniqueFd ours, theirs;
};

TEST(EventLoopTest, TimersFireByDeadlineAndEqualDeadlinesInOrderSet) {
  EventLoop loop;
  std::string fired;
  LoopTimer late(loop, 30, [&] { fired += "L"; });
  LoopTimer first(loop, 10, [&] { fired += "1"; });
  LoopTimer second(loop, 10, [&] { fired += "2"; });
  LoopTimer stopped(loop, 10, [&] { fired += "S"; });
  // Timers repeat unless told otherwise, as the periodic test below relies on.
  for (LoopTimer* timer : {&late, &first, &second, &stopped}) timer->SetPeriodic(false);
  late.Start();
  first.Start();
  second.Start();
  stopped.Start();
  stopped.Stop();
  ASSERT_TRUE(test::RunLoopUntil(loop, [&] { return fired.size() == 3; }));
  // Time for a wrong extra call to show: the stopped timer's S or a second shot of another.
  test::RunLoopFor(loop, 50ms);
  EXPECT_EQ(fired, "12L");
}

TEST(EventLoopTest, AFirstInTurnHandleRunsBeforeTheRestOfItsBatch) {
  EventLoop loop;
  std::string order;
  SocketPair pairs[4];
  std::vector<std::unique_ptr<Recorder>> recorders;
  for (int i = 0; i < 4; ++i) {
    recorders.push_back(std::make_unique<Recorder>(loop, pairs[i].ours.Get()));
    recorders.back()->on_readable = [&order, i] { order += static_cast<char>('0' + i); };
  }
  recorders[3]->GoFirst();
  // The first handle's descriptor becomes ready last, so the system lists it last.
  for (SocketPair& pair : pairs) pair.Write("x");
  const uint64_t turn = loop.Turn();
  loop.RunOnce(1000);
  EXPECT_EQ(loop.Turn(), turn + 1);
  EXPECT_EQ(order, "3012");
  // A first handle destroyed leaves the loop's list (nothing dangles): the
  // rest, still readable, run in their own order.
  recorders[3].reset();
  order.clear();
  loop.RunOnce(1000);
  EXPECT_EQ(order, "012");
}

TEST(EventLoopTest, AFullBatchRunsTheFirstInTurnHandleEvenWhenItsDescriptorIsNotInIt) {
  // More ready descriptors than one wait returns: the first handle's own
  // readiness might be left for the next wait, so it runs anyway.
  constexpr int kReady = 300;
  EventLoop loop;
  std::vector<std::unique_ptr<SocketPair>> pairs;
  std::vector<std::unique_ptr<Recorder>> recorders;
  int others_called = 0;
  for (int i = 0; i < kReady; ++i) {
    pairs.push_back(std::make_unique<SocketPair>());
    recorders.push_back(std::make_unique<Recorder>(loop, pairs.back()->ours.Get()));
    recorders.back()->on_readable = [&others_called, fd = pairs.back()->ours.Get()] {
      ++others_called;
      char byte;
      ASSERT_EQ(::read(fd, &byte, 1), 1);
    };
    pairs.back()->Write("x");
  }
  // No byte is written to this pair, so only the full batch can be the reason for its handle to
  // run.
  SocketPair quiet;
  Recorder first(loop, quiet.ours.Get());
  first.GoFirst();
  bool first_before_others = false;
  first.on_readable = [&] { first_before_others = others_called == 0; };
  loop.RunOnce(1000);
  EXPECT_EQ(first.readable_calls, 1);
  EXPECT_TRUE(first_before_others);
  // Proves that the wait really left some descriptors out; without that the test would say nothing
  // about a full batch.
  EXPECT_LT(others_called, kReady);
  // A batch that is not full leaves a quiet first handle alone.
  first.readable_calls = 0;
  // Serves the rest of the 300, which must be fewer than one batch for this to hold.
  loop.RunOnce(1000);
  EXPECT_EQ(first.readable_calls, 0);
}

TEST(EventLoopTest, PeriodicTimerRepeatsAndADestroyedTimerNeverFires) {
  EventLoop loop;
  int ticks = 0;
  LoopTimer periodic(loop, 5, [&] { ++ticks; });
  periodic.Start();
  {
    LoopTimer doomed(loop, 5, [&] { ADD_FAILURE() << "destroyed timer fired"; });
    doomed.Start();
  }
  // Three ticks take about 15 ms, well past the 5 ms after which the destroyed timer would have
  // fired.
  ASSERT_TRUE(test::RunLoopUntil(loop, [&] { return ticks >= 3; }));
}

TEST(EventLoopTest, NoticesArriveInPostingOrderAndDieWithTheirHandle) {
  EventLoop loop;
  SocketPair pair;
  std::vector<std::string> order;
  auto kept = std::make_unique<Recorder>(loop, pair.ours.Get());
  SocketPair other;
  auto doomed = std::make_unique<Recorder>(loop, other.ours.Get());
  kept->on_notice = [&](uint32_t code) { order.push_back("kept" + std::to_string(code)); };
  doomed->on_notice = [&](uint32_t) { order.push_back("doomed"); };
  kept->PostNotice(1);
  loop.Post([&] { order.push_back("callback"); });
  doomed->PostNotice(7);
  kept->PostNotice(2);
  // Its notice is still queued here, between two entries that have to arrive.
  doomed.reset();
  loop.RunOnce(0);
  EXPECT_EQ(order, (std::vector<std::string>{"kept1", "callback", "kept2"}));
}

TEST(EventLoopTest, LoopDescriptorIsReadableWhileWorkIsPending) {
  EventLoop loop;
  auto readable = [&] {
    pollfd entry{loop.Fd(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
  };
  EXPECT_FALSE(readable());
  bool ran = false;
  loop.Post([&] { ran = true; });
  EXPECT_TRUE(readable()) << "a GUI notifier on Fd() must see posted work";
  loop.RunOnce(0);
  EXPECT_TRUE(ran);
  // The turn has to take back the wake-up as well, or a GUI watching Fd() would be called without
  // end.
  EXPECT_FALSE(readable());

  LoopTimer timer(loop, 20, [] {});
  timer.SetPeriodic(false);
  timer.Start();
  // No turn runs from here on, so it is the timer alone that makes the descriptor readable.
  pollfd entry{loop.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&entry, 1, 1000), 1) << "a due timer must make Fd() readable";
}

TEST(EventLoopTest, ExceptionFromCallbackGoesToHandleThenErrorHandler) {
  EventLoop loop;
  SocketPair pair;
  Recorder recorder(loop, pair.ours.Get());
  std::string reported;
  loop.SetErrorHandler([&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reported = e.what();
    }
  });
  recorder.on_readable = [&] {
    char byte;
    // Read first, so that the byte does not make the handle readable again.
    ASSERT_EQ(::read(pair.ours.Get(), &byte, 1), 1);
    throw std::runtime_error("handler failed");
  };
  pair.Write("x");
  loop.RunOnce(100);
  // RunOnce() has returned normally: the exception stops in the loop, which tells both the handle
  // and the error handler.
  EXPECT_EQ(recorder.exceptions, 1);
  EXPECT_EQ(reported, "handler failed");
}

TEST(EventLoopTest, NestedTurnServesOthersButMasksTheBusyHandleWithoutSpinning) {
  EventLoop loop;
  SocketPair busy_pair, other_pair;
  Recorder busy(loop, busy_pair.ours.Get());
  Recorder other(loop, other_pair.ours.Get());
  int nested_turns = 0;
  int other_served = 0;
  other.on_readable = [&] {
    char buffer[16];
    while (::read(other_pair.ours.Get(), buffer, sizeof buffer) > 0) {
    }
    ++other_served;
  };
  busy.on_readable = [&] {
    if (busy.readable_calls > 1) {
      char buffer[16];
      while (::read(busy_pair.ours.Get(), buffer, sizeof buffer) > 0) {
      }
      return;
    }
    // Leaves its input unread (as a handler blocked in a modal box would) and
    // runs nested turns for a while; more input arrives for it meanwhile.
    busy_pair.Write("more");
    other_pair.Write("x");
    auto until = std::chrono::steady_clock::now() + 200ms;
    // Each wait may last 50 ms. Were the busy handle still watched, its unread input would end
    // each one at once.
    while (std::chrono::steady_clock::now() < until) {
      loop.RunOnce(50);
      ++nested_turns;
    }
    // Posted after the last nested turn, so the check that follows shows that posting only queues
    // the notice and does not call the handle directly.
    busy.PostNotice(5);
    EXPECT_TRUE(busy.notices.empty()) << "a notice reached a handle whose callback is running";
  };
  busy_pair.Write("first");
  loop.RunOnce(100);
  EXPECT_EQ(busy.readable_calls, 1);
  EXPECT_EQ(other_served, 1);
  // 200 ms of 50 ms waits: a spinning loop would manage thousands of turns.
  EXPECT_LT(nested_turns, 40);
  // After the callback returns, the handle is watched again and gets its notice.
  loop.RunOnce(100);
  EXPECT_EQ(busy.notices, (std::vector<uint32_t>{5}));
  EXPECT_EQ(busy.readable_calls, 2);
}

TEST(EventLoopTest, PeerHangUpOfABusyHandleDoesNotSpinNestedTurns) {
  EventLoop loop;
  SocketPair pair;
  Recorder busy(loop, pair.ours.Get());
  int nested_turns = 0;
  busy.on_readable = [&] {
    if (busy.readable_calls > 1) return;
    // Poll and epoll report a hang-up even when no event is asked for, so clearing the event mask
    // of a busy handle is not enough; its descriptor has to leave the wait.
    pair.theirs.Reset();  // the peer goes: a hang-up stays reported on our end
    auto until = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < until) {
      loop.RunOnce(50);
      ++nested_turns;
    }
  };
  pair.Write("x");
  loop.RunOnce(100);
  EXPECT_LT(nested_turns, 40);
  loop.RunOnce(100);
  EXPECT_EQ(busy.readable_calls, 2) << "the hang-up is reported once the callback has returned";
}

TEST(EventLoopTest, ReleaseLaterWaitsUntilTheObjectsCallbackHasReturned) {
  EventLoop loop;
  SocketPair pair;
  bool destroyed = false;
  struct Tracked : Recorder {
    Tracked(EventLoop& loop, int fd, bool& flag) : Recorder(loop, fd), destroyed(flag) {}
    ~Tracked() override { destroyed = true; }
    bool& destroyed;
  };
  auto owned = std::make_unique<Tracked>(loop, pair.ours.Get(), destroyed);
  Tracked* raw = owned.get();
  raw->on_readable = [&] {
    char byte;
    ASSERT_EQ(::read(pair.ours.Get(), &byte, 1), 1);
    // The hook is a member of the object being released. Destroying it at once would take away the
    // very function that is running, so the loop has to hold the object until the callback has
    // returned.
    loop.ReleaseLater(std::move(owned));
    loop.RunOnce(0);  // a nested turn ends while this callback still runs
    EXPECT_FALSE(destroyed);
    raw->notices.push_back(99);  // the object must still be alive here
  };
  pair.Write("x");
  loop.RunOnce(100);
  // Gone by the end of the outer turn, without a further one.
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace orvel::platform
