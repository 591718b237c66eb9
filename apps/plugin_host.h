#pragma once
// The plug-in host: a process of its own (the program orvel-plugin-host)
// that opens the shared database connection and runs every plug-in call, so
// that no plug-in can stop or freeze the server. This object starts it,
// hands it one call at a time in the order they were queued, and watches it:
//   - a host that ends during a call (a crash, an abort, an exception out of
//     a static constructor, exit) costs that call only: it completes with a
//     CallFailure, and the next call gets a new host (with a new database
//     connection);
//   - a call that runs past the time limit is stopped by ending the host;
//   - the server never waits: calls complete through callbacks on the event
//     loop while every other connection is served.
// A host that ends before it is ready (a database driver that crashes while
// the connection opens) fails the calls that wait, and is started again no
// sooner than a back-off that grows up to kMaxRestartDelayMs.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "apps/plugin_host_protocol.h"
#include "apps/plugin_runner.h"
#include "platform/child_process.h"
#include "platform/event_loop.h"

namespace orvel::apps {

class PluginHost : public PluginRunner {
 public:
  // The default time limit of one call; 0 stands for none.
  static constexpr uint32_t kDefaultTimeLimitSeconds = 60;
  // How long the end of the program waits for a running call.
  static constexpr std::chrono::milliseconds kStopGrace{3000};
  static constexpr uint32_t kFirstRestartDelayMs = 1000;
  // At most this many calls are sent to the host ahead of their turn.
  static constexpr size_t kMaxCallsAhead = 8;
  static constexpr uint32_t kMaxRestartDelayMs = 30000;

  struct Settings {
    // The host program's path, and the build identity it must have (its
    // first argument; a host of another build refuses to run).
    std::string program;
    std::string build_identity;
    // The app folder (ending with "/") and its main.ini.
    std::string app_folder;
    std::string settings_path;
    uint32_t time_limit_seconds = kDefaultTimeLimitSeconds;
  };

  // Every host starts in the folder that is current now (the one the
  // program was started in), where relative names of the database start
  // from; it then makes the app folder its current one.
  PluginHost(platform::EventLoop& loop, Settings settings);
  // Ends the host at once, dropping the calls it holds.
  ~PluginHost() override;
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // Lines for the user: what the host reports (the database connection's
  // failures and recovery), one line per failed request plug-in call
  // (FailureLine; a failed page call ends its catalogue build, which
  // reports it) and one for a host that could not start.
  std::function<void(const std::string& line)> OnReport;
  std::function<void(const std::string& line)> OnFailure;
  // A host is ready; its process id.
  std::function<void(pid_t pid)> OnReady;
  // The host has said how the database connection stands (at its start,
  // and whenever it opens or fails again); DatabaseStatus() holds it.
  std::function<void()> OnDatabaseStatus;

  // Starts a host when none runs or starts. Throws std::system_error when
  // the host program cannot be started at all.
  void Start();
  // Runs the loop's turns until the host that starts is ready, has ended,
  // the loop is asked to quit or `limit` has passed; true when ready. Start
  // up waits here, so that the database's reports come before the window.
  bool WaitReady(std::chrono::milliseconds limit);
  // The next call gets a new host (and so a new database connection): the
  // current one ends after the call it runs, or now when it runs none.
  void Restart();
  // Ends the host for the end of the program: a running call gets `grace` to
  // finish, then the host is killed. Queued calls are dropped.
  void Stop(std::chrono::milliseconds grace = kStopGrace);

  void SetTimeLimit(uint32_t seconds) { settings_.time_limit_seconds = seconds; }
  uint32_t TimeLimit() const { return settings_.time_limit_seconds; }
  // The running host's process id, or 0.
  pid_t Pid() const;
  // The last that a host said of the database connection: whether it is
  // open, and a line for the user (see host::DatabaseStateText); nothing
  // before the first host has said it.
  const std::optional<host_protocol::DatabaseStatus>& DatabaseStatus() const { return database_status_; }
  bool Ready() const { return state_ == State::kIdle || state_ == State::kBusy; }

  void CallRequest(RequestJob job, std::function<void(RequestOutcome)> done) override;
  void RenderPage(PageJob job, std::function<void(PageOutcome)> done) override;

 private:
  struct RequestCallEntry {
    RequestJob job;
    std::function<void(RequestOutcome)> done;
  };
  struct PageCallEntry {
    PageJob job;
    std::function<void(PageOutcome)> done;
  };
  using Call = std::variant<RequestCallEntry, PageCallEntry>;
  enum class State : uint8_t { kNone, kStarting, kIdle, kBusy };
  class Descriptor;

  void Enqueue(Call call);
  void Pump();
  // The first call sent has begun: its time runs from now.
  void BeginCall();
  void Send(const Call& call);
  void Write();
  void OnSocket(uint32_t ready);
  void OnExit();
  void OnTimeLimit();
  void Handle(host_protocol::Message message);
  // The host is gone (or must go): fails the running call with `failure`
  // and forgets the process.
  void HostEnded(const CallFailure& failure);
  void Complete(Call& call, host_protocol::RequestResult* request, const host_protocol::PageResult* page,
                const CallFailure& failure);
  void FailWaiting(const CallFailure& failure);
  // Ends the host: its socket closed, `grace` to end by itself, then killed.
  void EndProcess(std::chrono::milliseconds grace = std::chrono::milliseconds(0));
  void Retire(std::unique_ptr<Descriptor>& watch);

  platform::EventLoop& loop_;
  Settings settings_;
  platform::UniqueFd start_folder_;
  platform::ChildProcess child_;
  std::unique_ptr<Descriptor> socket_watch_;
  std::unique_ptr<Descriptor> exit_watch_;
  platform::LoopTimer time_limit_;
  platform::LoopTimer restart_timer_;
  State state_ = State::kNone;
  std::deque<Call> waiting_;
  // Calls sent to the host and not answered yet, the running one first.
  std::deque<Call> sent_;
  std::string in_;
  std::string out_;
  size_t out_sent_ = 0;
  // What the running request plug-in had stored when it ended the host.
  std::optional<std::string> last_words_;
  bool timed_out_ = false;
  bool retiring_ = false;
  // Back-off after a host that ended before it was ready.
  uint32_t restart_delay_ms_ = 0;
  // The reason the last host that could not start gave.
  std::string last_start_failure_;
  std::optional<CallFailure> unavailable_;
  std::optional<host_protocol::DatabaseStatus> database_status_;
};

}  // namespace orvel::apps
