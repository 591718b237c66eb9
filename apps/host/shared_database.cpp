#include "apps/host/shared_database.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "platform/tick_count.h"

namespace orvel::host {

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

}  // namespace

std::string DatabaseConnectionString(const platform::Profile& settings) {
  std::string configured = settings.ReadString(kDatabaseSection, kConnectionStringKey, "");
  return configured.empty() ? std::string(kStoredConnectionString) : configured;
}

SharedDatabase::SharedDatabase(const platform::Profile& settings, const ErrorReporter& report_error,
                               DeadProbe dead_probe)
    : connection_string_(platform::TranslateConnectionString(DatabaseConnectionString(settings))),
      start_folder_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)),
      dead_probe_(std::move(dead_probe)) {
  state_.names = NamesOfConnectionString(connection_string_);
  state_.settings_path = settings.Path();
  state_.configured = !settings.ReadString(kDatabaseSection, kConnectionStringKey, "").empty();
  char start_path[PATH_MAX];
  if (::getcwd(start_path, sizeof start_path) != nullptr) start_path_ = start_path;
  connection_.emplace();
  for (int attempt = 0; attempt < kOpenAttempts && !Connected(); ++attempt) {
    try {
      connection_->Open(connection_string_);
      NoteAttempt(nullptr);
    } catch (const platform::DbError& error) {
      NoteAttempt(&error);
      if (report_error) report_error(error.what());
    }
  }
  // A connection that could not be opened is in an outage from the start,
  // reported already: it is tried again by the rule of a lost one, the first
  // time just before the first plug-in call.
  outage_reported_ = !Connected();
}

void SharedDatabase::ReviveConnection(uint32_t now_ms, const ErrorReporter& report_error,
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
    NoteAttempt(nullptr);
    const bool after_failure = outage_reported_;
    last_failed_revive_.reset();
    outage_reported_ = false;
    if (after_failure && report_revived) report_revived(std::string(kRevivedText));
  } catch (const platform::DbError& error) {
    NoteAttempt(&error);
    last_failed_revive_ = now_ms;
    if (!outage_reported_ && report_error) report_error(std::string(kReviveFailedText) + error.what());
    outage_reported_ = true;
  }
}

void SharedDatabase::Open() {
  if (!connection_) connection_.emplace();
  connection_->SetLoginTimeout(kReviveLoginTimeoutSeconds);
  InFolder start(start_folder_);
  connection_->Open(connection_string_);
}

void SharedDatabase::NoteAttempt(const platform::DbError* error) {
  DatabaseState state = error != nullptr ? FailedState(state_.names, error->what(), start_path_)
                                          : OpenState(state_.names, start_path_);
  state.settings_path = std::move(state_.settings_path);
  state.configured = state_.configured;
  state_ = std::move(state);
  ++state_changes_;
}

std::function<void()> ReviveBeforeEachPluginCall(SharedDatabase& database, SharedDatabase::ErrorReporter report_error,
                                                 SharedDatabase::ErrorReporter report_revived) {
  return [&database, report_error = std::move(report_error), report_revived = std::move(report_revived)] {
    database.ReviveConnection(platform::MonotonicTickMs(), report_error, report_revived);
  };
}

}  // namespace orvel::host
