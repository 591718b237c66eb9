#include "platform/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <ctime>
#include <system_error>

namespace orvel::platform {
namespace {

// Slots of the loop's own descriptors in epoll data; handle slots count from 0.
constexpr uint32_t kTimerFdSlot = 0xFFFFFFFFu;
constexpr uint32_t kNoticeFdSlot = 0xFFFFFFFEu;
constexpr int kMaxEventsPerWait = 256;

uint64_t MonotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint64_t EpollData(uint32_t slot, uint32_t generation) {
  return (static_cast<uint64_t>(generation) << 32) | slot;
}

uint32_t ToEpoll(uint32_t events) {
  uint32_t result = 0;
  if (events & kReadable) result |= EPOLLIN;
  if (events & kWritable) result |= EPOLLOUT;
  return result;
}

uint32_t FromEpoll(uint32_t events) {
  uint32_t result = 0;
  if (events & EPOLLIN) result |= kReadable;
  if (events & EPOLLOUT) result |= kWritable;
  if (events & (EPOLLERR | EPOLLHUP)) result |= kIoError | kReadable;
  return result;
}

void DrainCounter(int fd) {
  uint64_t value;
  while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

// Orders the timer heap so that its front is the earliest deadline, and equal
// deadlines fire in the order they were set.
constexpr auto kTimerLater = [](const auto& a, const auto& b) {
  if (a.deadline_ms != b.deadline_ms) return a.deadline_ms > b.deadline_ms;
  return a.sequence > b.sequence;
};

}  // namespace

// ---------------------------------------------------------------- LoopHandle

LoopHandle::LoopHandle(EventLoop& loop) : loop_(loop), slot_(loop.AddHandle(this)) {}

LoopHandle::~LoopHandle() {
  // Memory of a handle is reclaimed only once none of its callbacks runs
  // (EventLoop::ReleaseLater); freeing it from inside one would leave that
  // callback running on a destroyed object.
  assert(!Busy() && "a loop handle destroyed inside its own callback");
  SetFirstInTurn(false);
  UnwatchFd();
  loop_.RemoveHandle(this);
}

void LoopHandle::PostNotice(uint32_t code) { loop_.PostNotice(*this, code); }

void LoopHandle::WatchFd(int fd, uint32_t events) {
  UnwatchFd();
  fd_ = fd;
  events_ = events;
  masked_ = false;
  ++loop_.slots_[slot_].io_generation;
  loop_.ApplyEvents(*this, EPOLL_CTL_ADD);
}

void LoopHandle::SetWatchedEvents(uint32_t events) {
  if (events == events_) return;
  events_ = events;
  if (fd_ >= 0 && !masked_) loop_.ApplyEvents(*this, EPOLL_CTL_MOD);
}

void LoopHandle::UnwatchFd() {
  if (fd_ < 0) return;
  if (!masked_) ::epoll_ctl(loop_.epoll_.Get(), EPOLL_CTL_DEL, fd_, nullptr);
  ++loop_.slots_[slot_].io_generation;
  fd_ = -1;
  events_ = 0;
  masked_ = false;
}

void LoopHandle::SetFirstInTurn(bool first) {
  if (first == first_in_turn_) return;
  first_in_turn_ = first;
  std::vector<LoopHandle*>& list = loop_.first_in_turn_;
  if (first)
    list.push_back(this);
  else
    std::erase(list, this);
}

void LoopHandle::ForgetFd() {
  if (fd_ < 0) return;
  ++loop_.slots_[slot_].io_generation;
  fd_ = -1;
  events_ = 0;
  masked_ = false;
}

void LoopHandle::OnIo(uint32_t) {}
void LoopHandle::OnNotice(uint32_t) {}
void LoopHandle::OnCallbackException() {}

// ----------------------------------------------------------------- LoopTimer

LoopTimer::LoopTimer(EventLoop& loop, uint32_t interval_ms, std::function<void()> on_timer)
    : LoopHandle(loop), interval_ms_(interval_ms), on_timer_(std::move(on_timer)) {}

LoopTimer::~LoopTimer() = default;

void LoopTimer::Start() { Loop().Schedule(*this, Loop().NowMs() + interval_ms_); }

void LoopTimer::Stop() { armed_ = 0; }

void LoopTimer::SetInterval(uint32_t interval_ms) {
  interval_ms_ = interval_ms;
  if (Enabled()) Start();
}

void LoopTimer::Fire() {
  if (on_timer_) on_timer_();
}

// ----------------------------------------------------------------- BusyGuard

class EventLoop::BusyGuard {
 public:
  BusyGuard(EventLoop& loop, LoopHandle& handle) : loop_(loop), handle_(handle) {
    ++handle_.busy_;
    loop_.running_.push_back(&handle_);
  }
  ~BusyGuard() {
    loop_.running_.pop_back();
    if (--handle_.busy_ == 0) loop_.Unmask(handle_);
  }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  EventLoop& loop_;
  LoopHandle& handle_;
};

// ----------------------------------------------------------------- EventLoop

EventLoop::EventLoop()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      timer_fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      notice_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!epoll_ || !timer_fd_ || !notice_fd_)
    throw std::system_error(errno, std::system_category(), "event loop");
  epoll_event timer_event{};
  timer_event.events = EPOLLIN;
  timer_event.data.u64 = EpollData(kTimerFdSlot, 0);
  epoll_event notice_event{};
  notice_event.events = EPOLLIN;
  notice_event.data.u64 = EpollData(kNoticeFdSlot, 0);
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, timer_fd_.Get(), &timer_event) != 0 ||
      ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, notice_fd_.Get(), &notice_event) != 0)
    throw std::system_error(errno, std::system_category(), "event loop");
  now_ms_ = MonotonicMs();
}

EventLoop::~EventLoop() {
  // Objects still waiting for release go now; handles owned elsewhere must
  // have been destroyed before the loop.
  while (!releasing_.empty()) {
    std::unique_ptr<LoopHandle> handle = std::move(releasing_.back());
    releasing_.pop_back();
  }
}

uint32_t EventLoop::AddHandle(LoopHandle* handle) {
  uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  // A slot is reused only once its handle is gone; its generation has
  // moved on since, so events and notices of the old handle never reach the
  // new one.
  assert(slots_[slot].handle == nullptr);
  slots_[slot].handle = handle;
  return slot;
}

void EventLoop::RemoveHandle(LoopHandle* handle) {
  Slot& slot = slots_[handle->slot_];
  assert(slot.handle == handle);
  slot.handle = nullptr;
  ++slot.generation;
  ++slot.io_generation;
  free_slots_.push_back(handle->slot_);
}

void EventLoop::ApplyEvents(LoopHandle& handle, int op) {
  epoll_event event{};
  event.events = ToEpoll(handle.events_);
  event.data.u64 = EpollData(handle.slot_, slots_[handle.slot_].io_generation);
  if (::epoll_ctl(epoll_.Get(), op, handle.fd_, &event) != 0)
    throw std::system_error(errno, std::system_category(), "epoll_ctl");
}

void EventLoop::Post(std::function<void()> callback) {
  notices_.push_back(Notice{0, 0, 0, std::move(callback)});
  if (depth_ == 0) SignalNotices();
}

void EventLoop::PostNotice(LoopHandle& handle, uint32_t code) {
  notices_.push_back(Notice{handle.slot_, slots_[handle.slot_].generation, code, {}});
  if (depth_ == 0) SignalNotices();
}

void EventLoop::SignalNotices() {
  if (notice_fd_signalled_) return;
  uint64_t one = 1;
  while (::write(notice_fd_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  notice_fd_signalled_ = true;
}

void EventLoop::ReleaseLater(std::unique_ptr<LoopHandle> handle) {
  if (!handle) return;
  // Outside any turn no callback of ours is on the stack: nothing to wait for.
  if (depth_ == 0 && !handle->Busy()) return;
  releasing_.push_back(std::move(handle));
}

void EventLoop::ReportError(std::exception_ptr error) {
  if (!error_handler_) return;
  try {
    error_handler_(error);
  } catch (...) {
    // An error handler that fails has nowhere left to report to.
  }
}

char* EventLoop::Scratch() {
  size_t level = depth_ > 0 ? static_cast<size_t>(depth_ - 1) : 0;
  while (scratch_.size() <= level) scratch_.push_back(std::make_unique<char[]>(kScratchSize));
  return scratch_[level].get();
}

void EventLoop::UpdateTime() { now_ms_ = MonotonicMs(); }

void EventLoop::Schedule(LoopTimer& timer, uint64_t deadline_ms) {
  timer.armed_ = ++timer_sequence_;
  timers_.push_back(TimerEntry{deadline_ms, timer.armed_, timer.slot_, slots_[timer.slot_].generation});
  std::push_heap(timers_.begin(), timers_.end(), kTimerLater);
  // Stopped timers leave entries behind until they come due; a timer restarted
  // in a tight loop would pile them up, so sweep them out when they dominate.
  if (timers_.size() > 64 && timers_.size() > 4 * slots_.size()) {
    std::erase_if(timers_, [this](const TimerEntry& entry) { return TimerOf(entry) == nullptr; });
    std::make_heap(timers_.begin(), timers_.end(), kTimerLater);
  }
  if (depth_ == 0) ArmTimerFd();
}

void EventLoop::ArmTimerFd() {
  uint64_t deadline = timers_.empty() ? 0 : timers_.front().deadline_ms;
  if (deadline == timer_fd_deadline_) return;
  itimerspec setting{};
  if (deadline != 0) {
    if (deadline <= MonotonicMs()) {
      setting.it_value.tv_nsec = 1;  // due already: make the descriptor readable at once
      ::timerfd_settime(timer_fd_.Get(), 0, &setting, nullptr);
    } else {
      setting.it_value.tv_sec = static_cast<time_t>(deadline / 1000u);
      setting.it_value.tv_nsec = static_cast<long>((deadline % 1000u) * 1000000u);
      ::timerfd_settime(timer_fd_.Get(), TFD_TIMER_ABSTIME, &setting, nullptr);
    }
  } else {
    ::timerfd_settime(timer_fd_.Get(), 0, &setting, nullptr);
  }
  timer_fd_deadline_ = deadline;
}

LoopTimer* EventLoop::TimerOf(const TimerEntry& entry) const {
  const Slot& slot = slots_[entry.slot];
  if (slot.handle == nullptr || slot.generation != entry.generation) return nullptr;
  auto* timer = static_cast<LoopTimer*>(slot.handle);
  return timer->armed_ == entry.sequence ? timer : nullptr;
}

int EventLoop::NextTimeoutMs() const {
  if (!notices_.empty()) return 0;
  if (timers_.empty()) return -1;
  uint64_t now = MonotonicMs();
  uint64_t deadline = timers_.front().deadline_ms;
  if (deadline <= now) return 0;
  uint64_t wait = deadline - now;
  return wait > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(wait);
}

void EventLoop::RunOnce(int timeout_ms) {
  ++depth_;
  ++turns_started_;
  if (depth_ > 1) MaskBusyHandles();
  RunDueTimers();
  int next = NextTimeoutMs();
  int wait = timeout_ms;
  if (next >= 0 && (wait < 0 || next < wait)) wait = next;
  WaitAndDispatch(wait);
  RunNotices();
  ReleaseIdle();
  ArmTimerFd();
  if (driven_by_fd_ && !notices_.empty()) SignalNotices();
  --depth_;
}

void EventLoop::Run() {
  quit_ = false;
  while (!quit_) RunOnce(-1);
}

void EventLoop::RunDueTimers() {
  UpdateTime();
  while (!timers_.empty() && timers_.front().deadline_ms <= now_ms_) {
    std::pop_heap(timers_.begin(), timers_.end(), kTimerLater);
    TimerEntry entry = timers_.back();
    timers_.pop_back();
    LoopTimer* armed = TimerOf(entry);
    if (armed == nullptr) continue;  // destroyed, stopped or restarted since
    LoopTimer& timer = *armed;
    // The next deadline is at least one millisecond ahead, so this phase ends.
    if (timer.periodic_)
      Schedule(timer, now_ms_ + std::max<uint32_t>(timer.interval_ms_, 1u));
    else
      timer.armed_ = 0;
    if (timer.Busy()) continue;  // its callback is on the stack below a nested turn
    BusyGuard guard(*this, timer);
    try {
      timer.Fire();
    } catch (...) {
      ReportError(std::current_exception());
    }
  }
}

LoopHandle* EventLoop::HandleOf(uint64_t data) const {
  const auto slot_index = static_cast<uint32_t>(data);
  const auto generation = static_cast<uint32_t>(data >> 32);
  if (slot_index >= slots_.size()) return nullptr;  // the loop's own descriptors too
  const Slot& slot = slots_[slot_index];
  if (slot.handle == nullptr || slot.io_generation != generation) return nullptr;
  return slot.handle;
}

bool EventLoop::DispatchFirst(const epoll_event* events, int count, uint64_t turn) {
  // A full batch may have left a first handle's event for the next wait: it
  // runs anyway, so nothing it would report waits behind this batch.
  const bool full = count == kMaxEventsPerWait;
  for (size_t n = 0; n < first_in_turn_.size(); ++n) {
    if (turns_started_ != turn) return false;
    LoopHandle* handle = first_in_turn_[n];
    if (handle->Busy() || handle->fd_ < 0) continue;
    uint32_t ready = full ? uint32_t{kReadable} : 0u;
    for (int i = 0; i < count; ++i)
      if (HandleOf(events[i].data.u64) == handle) ready |= FromEpoll(events[i].events);
    if (ready != 0) Dispatch(*handle, [handle, ready] { handle->OnIo(ready); });
  }
  return turns_started_ == turn;
}

void EventLoop::WaitAndDispatch(int timeout_ms) {
  epoll_event events[kMaxEventsPerWait];
  int count = ::epoll_wait(epoll_.Get(), events, kMaxEventsPerWait, timeout_ms);
  if (count < 0) count = 0;  // EINTR: a signal arrived; the turn goes on
  UpdateTime();
  const uint64_t turn = turns_started_;
  if (!first_in_turn_.empty() && !DispatchFirst(events, count, turn)) return;
  for (int i = 0; i < count; ++i) {
    if (turns_started_ != turn) break;  // a nested turn ran: the rest may be stale
    uint64_t data = events[i].data.u64;
    auto slot_index = static_cast<uint32_t>(data);
    if (slot_index == kTimerFdSlot) {
      DrainCounter(timer_fd_.Get());
      timer_fd_deadline_ = 0;  // re-armed at the end of the turn
      continue;
    }
    if (slot_index == kNoticeFdSlot) {
      DrainCounter(notice_fd_.Get());
      notice_fd_signalled_ = false;
      continue;
    }
    LoopHandle* handle = HandleOf(data);
    if (handle == nullptr || handle->first_in_turn_ || handle->Busy()) continue;
    const uint32_t ready = FromEpoll(events[i].events);
    Dispatch(*handle, [handle, ready] { handle->OnIo(ready); });
  }
}

template <class Callback>
void EventLoop::Dispatch(LoopHandle& handle, const Callback& callback) {
  // A handle whose callback is on the stack (below a nested turn) gets no
  // further callbacks until that one returns: its events are dropped and its
  // notices held back before they come here.
  assert(!handle.Busy());
  BusyGuard guard(*this, handle);
  try {
    callback();
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    try {
      handle.OnCallbackException();
    } catch (...) {
      // The handle's own clean-up failed too; the first error is the one told.
    }
    ReportError(error);
  }
}

void EventLoop::RunNotices() {
  if (notice_fd_signalled_) {
    DrainCounter(notice_fd_.Get());
    notice_fd_signalled_ = false;
  }
  // Notices posted while the phase runs get a few more passes in the same
  // turn (a reply typically completes in two); a notice that keeps re-posting
  // itself waits for the next turn, so it cannot starve descriptors.
  for (int pass = 0; pass < kNoticePassesPerTurn && !notices_.empty(); ++pass) RunNoticeBatch();
}

void EventLoop::RunNoticeBatch() {
  // Each depth runs its own batch, so a nested turn leaves the outer one intact.
  auto level = static_cast<size_t>(depth_ - 1);
  while (running_notices_.size() <= level) running_notices_.push_back(std::make_unique<std::vector<Notice>>());
  std::vector<Notice>& batch = *running_notices_[level];
  batch.swap(notices_);
  for (Notice& notice : batch) {
    if (notice.callback) {
      std::function<void()> callback = std::move(notice.callback);
      try {
        callback();
      } catch (...) {
        ReportError(std::current_exception());
      }
      continue;
    }
    Slot& slot = slots_[notice.slot];
    LoopHandle* handle = slot.handle;
    if (handle == nullptr || slot.generation != notice.generation) continue;
    if (handle->Busy()) {
      held_notices_.push_back(std::move(notice));
      continue;
    }
    const uint32_t code = notice.code;
    Dispatch(*handle, [handle, code] { handle->OnNotice(code); });
  }
  batch.clear();
}

void EventLoop::ReleaseIdle() {
  for (size_t i = 0; i < releasing_.size();) {
    if (releasing_[i]->Busy()) {
      ++i;
      continue;
    }
    std::unique_ptr<LoopHandle> handle = std::move(releasing_[i]);
    releasing_[i] = std::move(releasing_.back());
    releasing_.pop_back();
    handle.reset();  // may release more; the loop condition sees them
  }
}

void EventLoop::MaskBusyHandles() {
  // The descriptor leaves the epoll set altogether: with its events merely
  // masked, epoll would still report a hang-up or an error on it, again and
  // again, for as long as the nested turns last.
  for (LoopHandle* handle : running_) {
    if (handle->masked_ || handle->fd_ < 0) continue;
    handle->masked_ = true;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, handle->fd_, nullptr);
  }
}

void EventLoop::Unmask(LoopHandle& handle) {
  if (handle.masked_) {
    handle.masked_ = false;
    if (handle.fd_ >= 0) {
      ++slots_[handle.slot_].io_generation;
      ApplyEvents(handle, EPOLL_CTL_ADD);
    }
  }
  if (held_notices_.empty()) return;
  const uint32_t slot = handle.slot_;
  for (Notice& notice : held_notices_)
    if (notice.slot == slot) notices_.push_back(std::move(notice));
  std::erase_if(held_notices_, [slot](const Notice& notice) { return notice.slot == slot && !notice.callback; });
}

}  // namespace orvel::platform
