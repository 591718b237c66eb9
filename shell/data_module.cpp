#include "shell/data_module.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/tick_count.h"

namespace orvel::shell {

namespace {

// Makes `folder` the current folder for its lifetime, then goes back. A
// folder that cannot be entered leaves the current one as it is.
class InFolder {
 public:
  explicit InFolder(const platform::UniqueFd& folder)
      : previous_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    if (!folder || !previous_ || ::fchdir(folder.Get()) != 0) previous_ = platform::UniqueFd();
  }
  ~InFolder() {
    if (previous_) (void)::fchdir(previous_.Get());
  }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  platform::UniqueFd previous_;
};

// Opening the connection at creation is tried at most twice, and each
// failure is reported: a database that cannot be opened at start is named
// twice.
constexpr int kOpenAttempts = 2;

// The records a check in a child process sends back, each ended by a NUL
// (the driver manager's texts hold none): a failure's text after
// kFailureRecord, kConnectedRecord once an attempt succeeded, and
// kDoneRecord when the check has come to its end.
constexpr char kFailureRecord = 'F';
constexpr char kConnectedRecord = 'C';
constexpr char kDoneRecord = 'E';
// Starts the report of a check that could not be made or ended early.
constexpr std::string_view kCheckFailedText = "The database connection could not be checked: ";

// The signals on which the front end's crash report writes out the pending
// log lines: in the child they would be the parent's lines a second time.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::string SystemText(int error) { return std::error_code(error, std::system_category()).message(); }

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

// The child's part: the attempts of creation, each outcome sent at once, so
// that a driver that crashes in a later attempt loses no earlier report.
[[noreturn]] void CheckInThisChild(int fd, const std::string& connection_string) {
  for (int signal : kCrashSignals) ::signal(signal, SIG_DFL);
  const auto send = [fd](char kind, std::string_view text) {
    std::string record(1, kind);
    record += text;
    record += '\0';
    WriteAll(fd, record);
  };
  try {
    platform::TDbConnection connection;
    for (int attempt = 0; attempt < kOpenAttempts && !connection.Connected(); ++attempt) {
      try {
        connection.Open(connection_string);
      } catch (const platform::DbError& error) {
        send(kFailureRecord, error.what());
      }
    }
    if (connection.Connected()) send(kConnectedRecord, "");
  } catch (const std::exception& error) {
    send(kFailureRecord, error.what());
  }
  send(kDoneRecord, "");
  // Without exit handlers and stdio flushes, which belong to the parent.
  ::_exit(0);
}

struct StartCheck {
  std::vector<std::string> failures;
  bool connected = false;
};

// The attempts of creation made in a child process, which ends after them.
StartCheck CheckInChildProcess(const std::string& connection_string) {
  StartCheck check;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    const int error = errno;
    check.failures.push_back(std::string(kCheckFailedText) + SystemText(error) + ".");
    return check;
  }
  platform::UniqueFd read_end(ends[0]);
  platform::UniqueFd write_end(ends[1]);
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    check.failures.push_back(std::string(kCheckFailedText) + SystemText(error) + ".");
    return check;
  }
  if (child == 0) {
    read_end = platform::UniqueFd();
    CheckInThisChild(write_end.Get(), connection_string);
  }
  write_end = platform::UniqueFd();

  std::string records;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(read_end.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    records.append(buffer, static_cast<size_t>(got));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  bool done = false;
  for (size_t start = 0, end; (end = records.find('\0', start)) != std::string::npos; start = end + 1) {
    const std::string_view record = std::string_view(records).substr(start, end - start);
    if (record.starts_with(kFailureRecord)) check.failures.emplace_back(record.substr(1));
    if (record.starts_with(kConnectedRecord)) check.connected = true;
    if (record.starts_with(kDoneRecord)) done = true;
  }
  // A check that did not come to its end (the driver crashed or ended the
  // process) says nothing about the connection: it counts as failed.
  if (!done) {
    check.connected = false;
    const std::string how = WIFSIGNALED(status) ? "on signal " + std::to_string(WTERMSIG(status)) + " (" +
                                                      ::strsignal(WTERMSIG(status)) + ")"
                                                : "with status " + std::to_string(WEXITSTATUS(status));
    check.failures.push_back(std::string(kCheckFailedText) + "the check ended " + how + ".");
  }
  return check;
}

}  // namespace

std::string DatabaseConnectionString(const platform::Profile& settings) {
  std::string configured = settings.ReadString(kDatabaseSection, kConnectionStringKey, "");
  return configured.empty() ? std::string(kStoredConnectionString) : configured;
}

TDM::TDM(const platform::Profile& settings, const ErrorReporter& report_error, DeadProbe dead_probe,
         Opening opening)
    : connection_string_(platform::TranslateConnectionString(DatabaseConnectionString(settings))),
      start_folder_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)),
      dead_probe_(std::move(dead_probe)) {
  if (opening == Opening::kCheckedAtCreationOpenedOnFirstUse) {
    const StartCheck check = CheckInChildProcess(connection_string_);
    if (report_error)
      for (const std::string& failure : check.failures) report_error(failure);
    // As below: a failed check is an outage reported already.
    outage_reported_ = !check.connected;
    return;
  }
  connection_.emplace();
  for (int attempt = 0; attempt < kOpenAttempts && !Connected(); ++attempt) {
    try {
      connection_->Open(connection_string_);
    } catch (const platform::DbError& error) {
      if (report_error) report_error(error.what());
    }
  }
  // A connection that could not be opened is in an outage from the start,
  // reported already: it is tried again by the rule of a lost one, the first
  // time just before the first plug-in call.
  outage_reported_ = !Connected();
}

void TDM::ReviveConnection(uint32_t now_ms, const ErrorReporter& report_error,
                           const ErrorReporter& report_revived) {
  if (Connected()) {
    const bool dead = dead_probe_ ? dead_probe_(*connection_) : connection_->Dead();
    if (!dead) return;
    // Found dead: the first attempt comes at once.
    connection_->Close();
    last_failed_revive_.reset();
  } else if (last_failed_revive_ && platform::TicksElapsed(now_ms, *last_failed_revive_) < kReviveIntervalMs) {
    return;
  }
  try {
    Open();
    const bool after_failure = outage_reported_;
    last_failed_revive_.reset();
    outage_reported_ = false;
    if (after_failure && report_revived) report_revived(std::string(kRevivedText));
  } catch (const platform::DbError& error) {
    last_failed_revive_ = now_ms;
    if (!outage_reported_ && report_error) report_error(std::string(kReviveFailedText) + error.what());
    outage_reported_ = true;
  }
}

void TDM::Open() {
  if (!connection_) connection_.emplace();
  connection_->SetLoginTimeout(kReviveLoginTimeoutSeconds);
  InFolder start(start_folder_);
  connection_->Open(connection_string_);
}

std::function<void()> ReviveBeforeEachPluginCall(TDM& dm, TDM::ErrorReporter report_error,
                                                 TDM::ErrorReporter report_revived) {
  return [&dm, report_error = std::move(report_error), report_revived = std::move(report_revived)] {
    dm.ReviveConnection(platform::GetTickCount(), report_error, report_revived);
  };
}

}  // namespace orvel::shell
