#include "apps/plugin_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <type_traits>
#include <utility>

#include "apps/plugin_crash_text.h"

namespace orvel::apps {

// One descriptor of the host on the loop, handed to a callback.
class PluginHost::Descriptor : public platform::LoopHandle {
 public:
  Descriptor(platform::EventLoop& loop, int fd, uint32_t events, std::function<void(uint32_t)> on_io)
      : platform::LoopHandle(loop), on_io_(std::move(on_io)) {
    WatchFd(fd, events);
  }
  ~Descriptor() override { UnwatchFd(); }
  void Want(uint32_t events) { SetWatchedEvents(events); }
  // Stops watching now, before the descriptor is closed and its number can
  // be taken by another.
  void Stop() { UnwatchFd(); }

 private:
  void OnIo(uint32_t ready) override { on_io_(ready); }
  std::function<void(uint32_t)> on_io_;
};

namespace {

// What one failure text names.
PluginCrashText TextOf(const RequestJob& job) {
  return RequestPluginCrashText(job.plugin_path, job.app_name, job.request_path);
}

CallFailure FailureOfExit(const platform::ChildExit& exit) {
  CallFailure failure;
  failure.kind = exit.signalled ? CallFailure::kCrashed : CallFailure::kExited;
  failure.code = exit.code;
  return failure;
}

std::string ExitText(const platform::ChildExit& exit) {
  return exit.signalled ? platform::SignalName(exit.code) : "exit status " + std::to_string(exit.code);
}

}  // namespace

PluginHost::PluginHost(platform::EventLoop& loop, Settings settings)
    : loop_(loop),
      settings_(std::move(settings)),
      start_folder_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)),
      time_limit_(loop, 1000, [this] { OnTimeLimit(); }),
      restart_timer_(loop, kFirstRestartDelayMs, [this] {
        unavailable_.reset();
        Pump();
      }) {
  time_limit_.SetPeriodic(false);
  restart_timer_.SetPeriodic(false);
}

PluginHost::~PluginHost() {
  waiting_.clear();
  sent_.clear();
  EndProcess();
}

pid_t PluginHost::Pid() const { return child_.Running() ? child_.Pid() : 0; }

void PluginHost::Start() {
  if (state_ != State::kNone) return;
  std::vector<std::string> arguments{settings_.build_identity, settings_.app_folder, settings_.settings_path};
  child_ = platform::ChildProcess::Start(settings_.program, arguments, start_folder_.Get());
  ::fcntl(child_.Socket(), F_SETFL, ::fcntl(child_.Socket(), F_GETFL) | O_NONBLOCK);
  in_.clear();
  out_.clear();
  out_sent_ = 0;
  last_words_.reset();
  timed_out_ = false;
  retiring_ = false;
  state_ = State::kStarting;
  socket_watch_ = std::make_unique<Descriptor>(loop_, child_.Socket(), platform::kReadable,
                                               [this](uint32_t ready) { OnSocket(ready); });
  exit_watch_ = std::make_unique<Descriptor>(loop_, child_.ExitDescriptor(), platform::kReadable,
                                             [this](uint32_t) { OnExit(); });
}

bool PluginHost::WaitReady(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (state_ == State::kStarting && !loop_.QuitRequested()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    loop_.RunOnce(static_cast<int>(std::min<int64_t>(left.count(), 100)));
  }
  return Ready();
}

void PluginHost::Restart() {
  if (state_ == State::kBusy) {
    retiring_ = true;
    return;
  }
  EndProcess();
  Pump();
  // With nothing to do the new host starts now, so it is ready when needed.
  if (state_ == State::kNone && !unavailable_) Start();
}

void PluginHost::Retire(std::unique_ptr<Descriptor>& watch) {
  if (!watch) return;
  // One of its callbacks may be running: it goes at the end of the turn.
  watch->Stop();
  loop_.ReleaseLater(std::unique_ptr<platform::LoopHandle>(watch.release()));
}

void PluginHost::Stop(std::chrono::milliseconds grace) {
  waiting_.clear();
  sent_.clear();
  restart_timer_.Stop();
  // A host between calls ends at once on its end of stream.
  EndProcess(state_ == State::kBusy ? grace : std::min(grace, std::chrono::milliseconds(1000)));
}

void PluginHost::EndProcess(std::chrono::milliseconds grace) {
  Retire(socket_watch_);
  Retire(exit_watch_);
  time_limit_.Stop();
  if (child_.Running()) {
    // Its end of stream tells the host to end once its call is done.
    child_.CloseSocket();
    child_.EndWithin(grace);
  }
  child_ = platform::ChildProcess();
  state_ = State::kNone;
}

void PluginHost::CallRequest(RequestJob job, std::function<void(RequestOutcome)> done) {
  Enqueue(RequestCallEntry{std::move(job), std::move(done)});
}

void PluginHost::RenderPage(PageJob job, std::function<void(PageOutcome)> done) {
  Enqueue(PageCallEntry{std::move(job), std::move(done)});
}

void PluginHost::Enqueue(Call call) {
  if (unavailable_) {
    // While no host can start, a call fails at once instead of waiting out
    // the back-off.
    Complete(call, nullptr, nullptr, *unavailable_);
    return;
  }
  waiting_.push_back(std::move(call));
  Pump();
}

void PluginHost::Pump() {
  if (waiting_.empty()) return;
  if (state_ == State::kNone) {
    if (unavailable_) {
      FailWaiting(*unavailable_);
      return;
    }
    try {
      Start();
    } catch (const std::exception& error) {
      CallFailure failure;
      failure.kind = CallFailure::kUnavailable;
      failure.reason = error.what();
      FailWaiting(failure);
      return;
    }
  }
  if (state_ == State::kStarting || retiring_) return;
  // The calls go to the host ahead of their turn, so that it reads the next
  // as soon as it has answered one, without waiting for the server's turn.
  // It still runs them one at a time, in this order.
  const bool was_idle = sent_.empty();
  while (!waiting_.empty() && sent_.size() < kMaxCallsAhead) {
    sent_.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
    Send(sent_.back());
  }
  state_ = State::kBusy;
  if (was_idle) BeginCall();
}

void PluginHost::BeginCall() {
  last_words_.reset();
  timed_out_ = false;
  if (settings_.time_limit_seconds > 0) {
    time_limit_.SetInterval(static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{settings_.time_limit_seconds} * 1000, std::numeric_limits<uint32_t>::max())));
    time_limit_.Start();
  }
}

void PluginHost::Send(const Call& call) {
  if (const auto* request = std::get_if<RequestCallEntry>(&call)) {
    const RequestJob& job = request->job;
    host_protocol::AppendFrame(
        out_, host_protocol::CallRequest{job.plugin_path, job.app_name, job.request_path, job.request_json});
  } else {
    const PageJob& job = std::get<PageCallEntry>(call).job;
    host_protocol::AppendFrame(out_, host_protocol::RenderPage{job.plugin_path, job.app_folder, job.app_name});
  }
  Write();
}

void PluginHost::Write() {
  while (out_sent_ < out_.size()) {
    const ssize_t sent = ::send(child_.Socket(), out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // A host that cannot take its call has ended: its end is told by its
      // exit, which the exit watch reports.
      break;
    }
    out_sent_ += static_cast<size_t>(sent);
  }
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
  }
  if (socket_watch_) socket_watch_->Want(platform::kReadable | (out_.empty() ? 0u : platform::kWritable));
}

void PluginHost::OnSocket(uint32_t ready) {
  if (ready & platform::kWritable) Write();
  char* scratch = loop_.Scratch();
  for (;;) {
    const ssize_t got = ::recv(child_.Socket(), scratch, platform::EventLoop::kScratchSize, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The host has closed its end (it ended, or is ending): its exit tells
      // how. Reading stops until then.
      if (got == 0 && socket_watch_) socket_watch_->Want(out_.empty() ? 0u : platform::kWritable);
      break;
    }
    in_.append(scratch, static_cast<size_t>(got));
  }
  try {
    for (;;) {
      const std::optional<size_t> size = host_protocol::FrameSize(in_);
      if (!size || in_.size() < *size) break;
      host_protocol::Message message = host_protocol::DecodeFrame(std::string_view(in_).substr(0, *size));
      in_.erase(0, *size);
      Handle(std::move(message));
      if (!child_.Running()) return;
    }
  } catch (const host_protocol::ProtocolError& error) {
    // A host that says something unreadable cannot be trusted with calls.
    CallFailure failure;
    failure.kind = CallFailure::kUnavailable;
    failure.reason = std::string("the plug-in host sent ") + error.what();
    HostEnded(failure);
    Pump();
  }
}

void PluginHost::Handle(host_protocol::Message message) {
  namespace protocol = host_protocol;
  if (const auto* ready = std::get_if<protocol::Ready>(&message)) {
    if (state_ != State::kStarting) return;
    state_ = State::kIdle;
    restart_delay_ms_ = 0;
    last_start_failure_.clear();
    if (OnReady) OnReady(static_cast<pid_t>(ready->pid));
    Pump();
  } else if (const auto* report = std::get_if<protocol::Report>(&message)) {
    if (OnReport) OnReport(report->text);
  } else if (auto* status = std::get_if<protocol::DatabaseStatus>(&message)) {
    database_status_ = std::move(*status);
    if (OnDatabaseStatus) OnDatabaseStatus();
  } else if (auto* words = std::get_if<protocol::LastWords>(&message)) {
    last_words_ = std::move(words->reply);
  } else if (state_ == State::kBusy && !sent_.empty()) {
    time_limit_.Stop();
    Call call = std::move(sent_.front());
    sent_.pop_front();
    // The host goes on with the next call it was sent at once.
    if (sent_.empty()) {
      state_ = State::kIdle;
    } else {
      BeginCall();
    }
    // A retiring host goes before the call completes, so that a call its
    // callback queues goes to the new one.
    if (retiring_ && sent_.empty()) EndProcess();
    Complete(call, std::get_if<protocol::RequestResult>(&message), std::get_if<protocol::PageResult>(&message),
             CallFailure{});
    Pump();
  }
}

void PluginHost::OnExit() {
  const std::optional<platform::ChildExit> exit = child_.PollExit();
  if (!exit) return;
  // What it said before it ended is still in the socket.
  OnSocket(platform::kReadable);
  if (state_ == State::kNone) return;
  CallFailure failure = FailureOfExit(*exit);
  if (timed_out_) {
    failure.kind = CallFailure::kTimedOut;
    failure.code = static_cast<int>(settings_.time_limit_seconds);
  }
  if (state_ == State::kStarting) {
    // It never got ready: the calls that wait cannot run, and a new host is
    // tried only after a growing pause.
    failure.kind = CallFailure::kUnavailable;
    failure.reason = "the plug-in host ended during its start (" + ExitText(*exit) + ")";
    // Said once while it keeps ending the same way.
    if (OnFailure && failure.reason != last_start_failure_) OnFailure(failure.reason);
    last_start_failure_ = failure.reason;
    restart_delay_ms_ = restart_delay_ms_ == 0 ? kFirstRestartDelayMs
                                               : std::min(restart_delay_ms_ * 2, kMaxRestartDelayMs);
    unavailable_ = failure;
    restart_timer_.SetInterval(restart_delay_ms_);
    restart_timer_.Start();
  }
  HostEnded(failure);
  Pump();
}

void PluginHost::OnTimeLimit() {
  if (state_ != State::kBusy) return;
  timed_out_ = true;
  child_.Signal(SIGKILL);
}

void PluginHost::HostEnded(const CallFailure& failure) {
  // The first call sent was running; the others had not begun and wait for
  // the next host, in their order.
  std::optional<Call> call;
  if (!sent_.empty()) {
    call = std::move(sent_.front());
    sent_.pop_front();
  }
  while (!sent_.empty()) {
    waiting_.push_front(std::move(sent_.back()));
    sent_.pop_back();
  }
  EndProcess();
  if (call) Complete(*call, nullptr, nullptr, failure);
  if (unavailable_) FailWaiting(*unavailable_);
}

void PluginHost::FailWaiting(const CallFailure& failure) {
  std::deque<Call> waiting = std::move(waiting_);
  waiting_.clear();
  for (Call& call : waiting) Complete(call, nullptr, nullptr, failure);
}

void PluginHost::Complete(Call& call, host_protocol::RequestResult* request,
                          const host_protocol::PageResult* page, const CallFailure& failure) {
  if (auto* entry = std::get_if<RequestCallEntry>(&call)) {
    RequestOutcome outcome;
    outcome.failure = failure;
    if (request != nullptr) {
      outcome.call.called = request->called;
      outcome.call.reply = std::move(request->reply);
      outcome.call.why_not = NoPluginReasonOf(request->why_not);
      outcome.call.loader_error = std::move(request->loader_error);
      if (request->malformed)
        outcome.call.malformed_reply = MalformedReply{entry->job.plugin_path, request->claimed_bytes,
                                                      static_cast<size_t>(request->block_bytes)};
    } else if (failure.kind == CallFailure::kExited && last_words_) {
      outcome.call.called = true;
      outcome.call.reply = std::move(*last_words_);
    }
    if (failure.Failed() && failure.kind != CallFailure::kUnavailable && OnFailure) {
      const PluginCrashText text = TextOf(entry->job);
      OnFailure(FailureLine(text.what, text.when, failure));
    }
    if (entry->done) entry->done(std::move(outcome));
  } else {
    auto& page_entry = std::get<PageCallEntry>(call);
    PageOutcome outcome;
    outcome.failure = failure;
    if (page != nullptr) {
      if (page->failed)
        outcome.error = page->text;
      else
        outcome.text = page->text;
    }
    // A page call's failure ends its catalogue build, which reports it.
    if (page_entry.done) page_entry.done(std::move(outcome));
  }
}

}  // namespace orvel::apps
