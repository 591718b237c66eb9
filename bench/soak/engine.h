/*
 * Drives a fixed number of slots through planned exchanges in a single loop and returns the
 * totals, with failures counted rather than thrown. Run starts each slot through Next, which
 * either opens a connection or begins an exchange on the one it has. From then on epoll events
 * move the slot from connecting to sending to receiving, and a finished reply leads back to Next
 * until the slot's quota is met. The loop ends when no slot is active. An epoll or planner error
 * still leaves as an exception.
 */
#pragma once
// The client engine of the soak program: many non-blocking connections on one
// epoll instance, each slot making its exchanges one after another on a
// keep-alive connection, reconnecting whenever the server ends one, and
// checking every reply byte for byte.

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/soak/common.h"
#include "bench/soak/exchange.h"
#include "bench/support/loopback.h"

namespace orvel::bench::soak {

// A run is stopped as failed when no byte moves for this long.
inline constexpr auto kStallLimit = 30s;
// Failures described in a result; the others are only counted.
inline constexpr size_t kMaxReportedFailures = 8;

// Closes with a reset (RST) instead of an orderly shutdown.
inline void CloseWithReset(int fd) {
  // Lingering switched on with a time of zero makes close discard unsent data and send the reset
  // at once.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// Plans exchange `index` of `slot`, the `number`-th request on its current
// connection (from 1).
using Planner = std::function<Exchange(size_t slot, size_t index, int number)>;

// The exchanges include those the client cut short on purpose; bytes counts received bytes only.
// The latencies stay empty unless RecordLatency was called.
struct EngineResult {
  uint64_t exchanges = 0;
  uint64_t bytes = 0;
  double seconds = 0;
  uint64_t failure_count = 0;
  std::vector<std::string> failures;
  std::vector<double> latencies_ms;
};

// Good for one Run: the slots keep their done counts and the result is moved out at the end.
class Engine {
 public:
  Engine(uint16_t port, size_t slots, size_t per_slot, Planner plan)
      : port_(port), per_slot_(per_slot), plan_(std::move(plan)), slots_(slots) {}

  // Failures are counted but not described (a run that is cut off on purpose).
  void QuietFailures() { quiet_ = true; }
  void RecordLatency() { record_latency_ = true; }
  // The flag is only read here and must outlive Run. Stopping is no failure: exchanges under way
  // are dropped uncounted.
  void StopWhen(const std::atomic<bool>* stop) { stop_ = stop; }

  EngineResult Run();

 private:
  // A slot is in kAwaitingClose when its reply is complete but the server has still to close the
  // connection. Every phase but kDone counts as active.
  enum class Phase { kConnecting, kSending, kReceiving, kAwaitingClose, kDone };
  struct Slot {
    int fd = -1;
    Phase phase = Phase::kDone;
    size_t done = 0;
    // Restarts with each connection, while done runs on. With five exchanges and a server that
    // closes after every second one, number goes 1, 2, 1, 2, 1 as done goes 0 to 4.
    int number = 0;
    Exchange current;
    size_t sent = 0;
    size_t received = 0;
    Clock::time_point started;
  };

  void Next(size_t index);
  void BeginExchange(size_t index);
  void Send(size_t index);
  void Receive(size_t index);
  bool Compare(Slot& slot, std::string_view chunk, std::string& why);
  void Watch(size_t index, uint32_t events, bool add);
  void Finish(size_t index);
  void Fail(size_t index, const std::string& why);

  uint16_t port_;
  size_t per_slot_;
  Planner plan_;
  std::vector<Slot> slots_;
  int epoll_ = -1;
  // Slots not yet kDone. Finish alone lowers it, so every way of ending a slot must pass through
  // there or Run never returns.
  size_t active_ = 0;
  bool quiet_ = false;
  bool record_latency_ = false;
  const std::atomic<bool>* stop_ = nullptr;
  // Shared by all slots, so one busy connection keeps the whole run from counting as stalled.
  // Received bytes and completed connects renew it.
  Clock::time_point last_progress_;
  EngineResult result_;
  std::vector<char> buffer_ = std::vector<char>(kReadChunk);
};

// A new socket must be added once and is modified after that. No removal is needed, because
// closing the descriptor takes it out of the epoll set.
inline void Engine::Watch(size_t index, uint32_t events, bool add) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = index;
  if (::epoll_ctl(epoll_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, slots_[index].fd, &event) != 0)
    Fatal(std::string("epoll_ctl: ") + std::strerror(errno));
}

inline void Engine::Finish(size_t index) {
  Slot& slot = slots_[index];
  if (slot.fd >= 0) ::close(slot.fd);
  slot.fd = -1;
  // The phase check keeps a slot from being subtracted twice.
  if (slot.phase != Phase::kDone) --active_;
  slot.phase = Phase::kDone;
}

inline void Engine::Fail(size_t index, const std::string& why) {
  Slot& slot = slots_[index];
  ++result_.failure_count;
  if (!quiet_ && result_.failures.size() < kMaxReportedFailures) {
    const std::string& request = slot.current.request;
    // Shows the request line only: up to the first carriage return, or 120 characters if that
    // comes later or is absent.
    result_.failures.push_back("connection " + std::to_string(index) + ", request " + std::to_string(slot.number) +
                               " on it (" + request.substr(0, std::min<size_t>(request.find('\r'), 120)) + "): " + why);
  }
  Finish(index);
}

// Starts the slot's next exchange, on a new connection when it has none.
inline void Engine::Next(size_t index) {
  Slot& slot = slots_[index];
  if (slot.done >= per_slot_ || (stop_ != nullptr && stop_->load())) {
    Finish(index);
    return;
  }
  if (slot.fd < 0) {
    slot.fd = StartConnect(port_);
    if (slot.fd < 0) {
      Fail(index, std::string("cannot connect: ") + std::strerror(errno));
      return;
    }
    slot.number = 0;
    slot.phase = Phase::kConnecting;
    // A non-blocking connect reports its outcome by making the socket writable.
    Watch(index, EPOLLOUT, true);
    return;
  }
  BeginExchange(index);
}

inline void Engine::BeginExchange(size_t index) {
  Slot& slot = slots_[index];
  ++slot.number;
  slot.current = plan_(index, slot.done, slot.number);
  slot.sent = 0;
  slot.received = 0;
  slot.started = Clock::now();
  slot.phase = Phase::kSending;
  Send(index);
}

inline void Engine::Send(size_t index) {
  Slot& slot = slots_[index];
  const std::string& request = slot.current.request;
  while (slot.sent < request.size()) {
    ssize_t n = ::send(slot.fd, request.data() + slot.sent, request.size() - slot.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The socket's send buffer is full. The slot stays in kSending, and the next writable event
      // resumes at slot.sent.
      if (errno == EAGAIN) {
        Watch(index, EPOLLOUT, false);
        return;
      }
      Fail(index, std::string("send: ") + std::strerror(errno));
      return;
    }
    slot.sent += static_cast<size_t>(n);
  }
  slot.phase = Phase::kReceiving;
  // Interest in writing has to be dropped here, since an idle socket is nearly always writable and
  // would wake the loop continually.
  Watch(index, EPOLLIN, false);
}

inline bool Engine::Compare(Slot& slot, std::string_view chunk, std::string& why) {
  return CompareWithExpected(slot.current, slot.received, chunk, why);
}

inline void Engine::Receive(size_t index) {
  Slot& slot = slots_[index];
  for (;;) {
    ssize_t n = ::recv(slot.fd, buffer_.data(), buffer_.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      Fail(index, "after " + std::to_string(slot.received) + " of " + std::to_string(slot.current.Total()) +
                      " bytes: " + std::strerror(errno));
      return;
    }
    if (n == 0) {
      // An end of stream is right only after a complete reply that announced it; anywhere else the
      // reply was cut off.
      if (slot.phase == Phase::kAwaitingClose) {
        ::close(slot.fd);
        slot.fd = -1;
        Next(index);
      } else {
        Fail(index, "the server closed after " + std::to_string(slot.received) + " of " +
                        std::to_string(slot.current.Total()) + " bytes");
      }
      return;
    }
    last_progress_ = Clock::now();
    result_.bytes += static_cast<uint64_t>(n);
    std::string why;
    // Compared before received is advanced, because received is the offset of this chunk within
    // the reply.
    if (!Compare(slot, std::string_view(buffer_.data(), static_cast<size_t>(n)), why)) {
      Fail(index, why);
      return;
    }
    slot.received += static_cast<size_t>(n);
    const Exchange& x = slot.current;
    // The count starts after the bytes in expected: with 200 of those and vanish_after at 1000,
    // the client leaves once 1200 have arrived. It may have read more, as a chunk is taken whole.
    if (x.vanish_after && slot.received >= x.expected.size() + *x.vanish_after) {
      ++result_.exchanges;
      ++slot.done;
      if (x.vanish_with_reset) {
        CloseWithReset(slot.fd);
      } else {
        ::close(slot.fd);
      }
      slot.fd = -1;
      Next(index);
      return;
    }
    if (slot.received < x.Total()) continue;
    ++result_.exchanges;
    ++slot.done;
    if (record_latency_) result_.latencies_ms.push_back(Milliseconds(Clock::now() - slot.started));
    // Already counted and timed, so the latency leaves out the wait for the close. The loop reads
    // on to meet the end of stream.
    if (x.closes) {
      slot.phase = Phase::kAwaitingClose;
      continue;
    }
    // Next only sends; the reply is read on a later event. The calls therefore do not nest deeper
    // with each exchange.
    Next(index);
    return;
  }
}

inline EngineResult Engine::Run() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) Fatal("epoll_create1 failed");
  const Clock::time_point start = Clock::now();
  last_progress_ = start;
  active_ = slots_.size();
  for (size_t i = 0; i < slots_.size(); ++i) {
    // Set before Next so that a slot that ends at once, by a failed connect or a quota of zero, is
    // still taken off active_.
    slots_[i].phase = Phase::kConnecting;
    Next(i);
  }
  std::vector<epoll_event> events(1024);
  while (active_ > 0) {
    // The 100 ms limit lets the stop flag and the stall check be looked at even when no socket has
    // an event.
    int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
    if (ready < 0 && errno != EINTR) Fatal("epoll_wait failed");
    for (int i = 0; i < ready; ++i) {
      const size_t index = events[static_cast<size_t>(i)].data.u64;
      Slot& slot = slots_[index];
      if (slot.fd < 0) continue;
      switch (slot.phase) {
        case Phase::kConnecting: {
          int error = 0;
          // Writable can also mean that the connect failed; SO_ERROR tells which.
          socklen_t length = sizeof error;
          ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length);
          if (error != 0) {
            Fail(index, std::string("connect: ") + std::strerror(error));
          } else {
            last_progress_ = Clock::now();
            BeginExchange(index);
          }
          break;
        }
        case Phase::kSending:
          Send(index);
          break;
        case Phase::kReceiving:
        case Phase::kAwaitingClose:
          Receive(index);
          break;
        case Phase::kDone:
          break;
      }
    }
    if (stop_ != nullptr && stop_->load()) {
      for (size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].phase != Phase::kDone) Finish(i);
    }
    if (Clock::now() - last_progress_ > kStallLimit) {
      size_t shown = 0;
      for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].phase == Phase::kDone) continue;
        // Ends every remaining slot, describing the first three. With ten stalled, three go
        // through Fail and seven are only counted, making ten failures.
        if (shown++ < 3) {
          Fail(i, "no progress for " + std::to_string(kStallLimit.count()) + " s (" +
                      std::to_string(slots_[i].received) + " of " + std::to_string(slots_[i].current.Total()) +
                      " bytes)");
        } else {
          Finish(i);
          ++result_.failure_count;
        }
      }
    }
  }
  ::close(epoll_);
  result_.seconds = Seconds(Clock::now() - start);
  // A member is not moved implicitly on return, so without the move the vectors would be copied.
  return std::move(result_);
}

}  // namespace orvel::bench::soak
