#pragma once
// The one event loop of the program: descriptor readiness, timers and posted
// notices, all dispatched on the calling thread.
//
// A turn (RunOnce) reads as its phases: run due timers, wait for descriptor
// events with the timeout of the next timer, dispatch them, run the notices
// posted so far, release what was closed. The loop is reachable as one
// descriptor (Fd), readable whenever a turn has work, so a GUI toolkit can
// drive it from a single socket notifier.
//
// Re-entrancy: a callback may run a nested turn (a modal box does). Then
//  - a handle whose callback is on the stack gets no events or notices until
//    that callback returns: its descriptor is masked while the nested turn
//    runs, and its notices are held back;
//  - the rest of the outer batch of descriptor events is dropped, since it may
//    be stale; level-triggered readiness reports it again;
//  - nothing is freed while one of its callbacks is on the stack: objects
//    handed to ReleaseLater are destroyed at the end of a turn once idle.
//
// Handles that go first (SetFirstInTurn) are dispatched before every other
// descriptor of a turn's batch, so what they learn (a file changed) is known
// before any request of that turn is handled.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "platform/unique_fd.h"

struct epoll_event;

namespace orvel::platform {

class EventLoop;

// Readiness bits reported to LoopHandle::OnIo and asked for by WatchFd.
enum IoEvent : uint32_t {
  kReadable = 1u << 0,
  kWritable = 1u << 1,
  // The descriptor reported an error or a hang-up; read or write to learn which.
  kIoError = 1u << 2,
};

// Base of every object the loop dispatches to. A handle may watch one
// descriptor and receive notices posted to it; both stop when it is destroyed.
class LoopHandle {
 public:
  explicit LoopHandle(EventLoop& loop);
  virtual ~LoopHandle();
  LoopHandle(const LoopHandle&) = delete;
  LoopHandle& operator=(const LoopHandle&) = delete;

  EventLoop& Loop() const { return loop_; }
  // True while one of this handle's callbacks is running (possibly several, nested).
  bool Busy() const { return busy_ > 0; }

  // Posts a notice to this handle; it arrives through OnNotice in a later phase
  // of this turn or a later turn, in posting order, and is dropped when the
  // handle is destroyed first.
  void PostNotice(uint32_t code);

 protected:
  // Starts watching `fd` (owned elsewhere) for the given IoEvent bits.
  void WatchFd(int fd, uint32_t events);
  // Changes the bits asked for; a no-op when they are unchanged.
  void SetWatchedEvents(uint32_t events);
  uint32_t WatchedEvents() const { return events_; }
  // Stops watching; events already fetched for the descriptor are dropped.
  void UnwatchFd();
  // Makes this handle's OnIo run before the other descriptors of each
  // turn's batch. When a wait returns a full batch, the handle's descriptor
  // may be ready without being in it, so its OnIo then runs anyway, with
  // kReadable: it must read without blocking and take "nothing there".
  void SetFirstInTurn(bool first);
  // The same for a descriptor that is closed right after and that no other
  // descriptor shares (it was never duplicated and is close-on-exec):
  // closing it takes it out of the epoll set, so the loop is not told.
  void ForgetFd();

  virtual void OnIo(uint32_t ready);
  virtual void OnNotice(uint32_t code);
  // Runs when an exception escaped OnIo or OnNotice, before it goes to the
  // loop's error handler. A socket aborts its connection here.
  virtual void OnCallbackException();

 private:
  friend class EventLoop;
  EventLoop& loop_;
  uint32_t slot_;
  int fd_ = -1;
  uint32_t events_ = 0;
  uint32_t busy_ = 0;
  bool masked_ = false;
  bool first_in_turn_ = false;
};

// A timer on the loop. Periodic by default; equal deadlines fire in the order
// they were set. The callback may stop, restart or destroy nothing but itself
// through Stop/Start.
class LoopTimer : public LoopHandle {
 public:
  LoopTimer(EventLoop& loop, uint32_t interval_ms, std::function<void()> on_timer);
  ~LoopTimer() override;

  void Start();
  void Stop();
  bool Enabled() const { return armed_ != 0; }
  uint32_t Interval() const { return interval_ms_; }
  // Takes effect at the next Start (a running timer is restarted).
  void SetInterval(uint32_t interval_ms);
  void SetPeriodic(bool periodic) { periodic_ = periodic; }

 private:
  friend class EventLoop;
  void Fire();

  uint32_t interval_ms_;
  bool periodic_ = true;
  uint64_t armed_ = 0;  // sequence number of the pending heap entry; 0 when stopped
  std::function<void()> on_timer_;
};

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The descriptor that becomes readable whenever a turn has work to do
  // (descriptor events, a due timer, pending notices).
  int Fd() const { return epoll_.Get(); }

  // One turn. timeout_ms < 0 waits until something happens; the wait is cut
  // short by the next timer and skipped when notices are pending.
  void RunOnce(int timeout_ms = -1);
  // Turns until Quit().
  void Run();
  void Quit() { quit_ = true; }
  bool QuitRequested() const { return quit_; }
  // Milliseconds until the next timer is due (0 when due or notices are
  // pending), -1 when nothing is scheduled.
  int NextTimeoutMs() const;
  // How many turns are running on the stack (1 inside a plain callback).
  int Depth() const { return depth_; }
  // Counts the turns begun, nested ones included: two moments with the same
  // count lie in one turn with no turn nested between them.
  uint64_t Turn() const { return turns_started_; }

  // Posts a callback that is not tied to a handle.
  void Post(std::function<void()> callback);
  // Destroys the object at the end of a turn once none of its callbacks runs
  // (at once when called outside any turn).
  void ReleaseLater(std::unique_ptr<LoopHandle> handle);

  // A loop driven from outside (a GUI toolkit watching Fd) gets its
  // descriptor signalled whenever a turn ends with notices still pending; a
  // loop that runs its own turns needs no such wake-up, which saves two
  // system calls per turn.
  void SetDrivenByFd(bool driven) { driven_by_fd_ = driven; }

  // Where exceptions that escaped a callback go (after the handle's own
  // OnCallbackException). Without a handler they are dropped.
  void SetErrorHandler(std::function<void(std::exception_ptr)> handler) {
    error_handler_ = std::move(handler);
  }
  void ReportError(std::exception_ptr error);

  // Loop time: monotonic milliseconds, read at the start of each turn phase.
  uint64_t NowMs() const { return now_ms_; }

  // A 64 KiB scratch area for the callback running at the current depth; a
  // nested turn gets its own, so data being parsed survives nested turns.
  char* Scratch();
  static constexpr size_t kScratchSize = 65536;
  // How often the notice phase of one turn looks again for new notices.
  static constexpr int kNoticePassesPerTurn = 4;

 private:
  friend class LoopHandle;
  friend class LoopTimer;

  struct Slot {
    LoopHandle* handle = nullptr;
    uint32_t generation = 0;     // changes when the slot is freed
    uint32_t io_generation = 0;  // changes when the watched descriptor changes
  };
  struct Notice {
    uint32_t slot = 0;
    uint32_t generation = 0;
    uint32_t code = 0;
    std::function<void()> callback;  // set for Post(), empty for handle notices
  };
  struct TimerEntry {
    uint64_t deadline_ms;
    uint64_t sequence;
    uint32_t slot;
    uint32_t generation;
  };
  // Keeps a handle marked busy while one of its callbacks runs.
  class BusyGuard;

  uint32_t AddHandle(LoopHandle* handle);
  void RemoveHandle(LoopHandle* handle);
  void ApplyEvents(LoopHandle& handle, int op);
  void PostNotice(LoopHandle& handle, uint32_t code);
  void Schedule(LoopTimer& timer, uint64_t deadline_ms);
  void ArmTimerFd();
  void SignalNotices();
  void UpdateTime();

  LoopTimer* TimerOf(const TimerEntry& entry) const;
  // Runs one callback of a handle with the handle marked busy; an exception
  // goes to the handle, then to the error handler.
  template <class Callback>
  void Dispatch(LoopHandle& handle, const Callback& callback);
  void RunDueTimers();
  void WaitAndDispatch(int timeout_ms);
  // Dispatches the first-in-turn handles of a batch (all of them when the
  // batch is full); returns false when a nested turn ran meanwhile.
  bool DispatchFirst(const ::epoll_event* events, int count, uint64_t turn);
  // The handle an event of the batch is for, or nullptr when it is stale or
  // one of the loop's own descriptors.
  LoopHandle* HandleOf(uint64_t data) const;
  void RunNotices();
  void RunNoticeBatch();
  void ReleaseIdle();
  void MaskBusyHandles();
  void Unmask(LoopHandle& handle);

  UniqueFd epoll_;
  UniqueFd timer_fd_;
  UniqueFd notice_fd_;
  uint64_t timer_fd_deadline_ = 0;  // what the timerfd is armed for; 0 when disarmed
  bool notice_fd_signalled_ = false;

  std::vector<Slot> slots_;
  std::vector<uint32_t> free_slots_;
  std::vector<Notice> notices_;
  std::vector<std::unique_ptr<std::vector<Notice>>> running_notices_;  // one batch per depth
  std::vector<Notice> held_notices_;
  std::vector<TimerEntry> timers_;  // a min-heap by (deadline, sequence)
  uint64_t timer_sequence_ = 0;
  std::vector<std::unique_ptr<LoopHandle>> releasing_;
  std::vector<LoopHandle*> running_;  // handles whose callbacks are on the stack
  std::vector<LoopHandle*> first_in_turn_;  // handles that SetFirstInTurn marked
  std::vector<std::unique_ptr<char[]>> scratch_;
  std::function<void(std::exception_ptr)> error_handler_;

  uint64_t now_ms_ = 0;
  uint64_t turns_started_ = 0;
  int depth_ = 0;
  bool quit_ = false;
  bool driven_by_fd_ = false;
};

}  // namespace orvel::platform
