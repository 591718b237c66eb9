#pragma once
// The shared database: owner of the one database connection that request
// plug-ins receive, in the plug-in host process. It opens the connection
// when it is created, as the host starts; a failure is reported and the host
// goes on with the connection closed, to be tried again before plug-in
// calls. A connection that was open and is later found dead (the database
// server stopped or restarted) is opened again on the same handle, so that
// the service recovers by itself once the database is back.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apps/database_setting.h"
#include "apps/host/database_state.h"
#include "platform/db_connection.h"
#include "platform/profile.h"
#include "platform/unique_fd.h"

namespace orvel::host {

// The stored connection string: the Jet database "main.mdb" in the current
// directory the program was started in.
inline constexpr std::string_view kStoredConnectionString =
    "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=main.mdb;Persist Security Info=False";
using apps::kConnectionStringKey;
using apps::kDatabaseSection;

// The connection string to open: the value of "ConnectionString" in section
// "Database" of `settings` when it is present and not empty, else the stored
// one. A missing or unreadable file gives the stored one.
std::string DatabaseConnectionString(const platform::Profile& settings);

class SharedDatabase {
 public:
  // Receives the text of each failed open attempt (a "." at its end, never
  // the connection string); the window shows it in an error box, the headless
  // front end prints it.
  using ErrorReporter = std::function<void(const std::string& error_text)>;
  // Tells whether the open connection has been found dead. The default asks
  // the driver (platform::DbConnection::Dead).
  using DeadProbe = std::function<bool(platform::DbConnection& connection)>;

  // A connection found dead is opened again at once, and then at most once
  // per this interval while the database stays away: every attempt holds up
  // the whole server while it runs, so a database that is down must not cost
  // one attempt per request.
  static constexpr uint32_t kReviveIntervalMs = 3000;
  // How long one such attempt waits for the database. Start-up keeps the
  // driver's own limit.
  static constexpr unsigned kReviveLoginTimeoutSeconds = 3;
  // Starts the text reported for the first failed attempt of an outage.
  static constexpr std::string_view kReviveFailedText =
      "The database connection was lost and cannot be opened again yet: ";
  // Reported when the connection is open again after failed attempts.
  static constexpr std::string_view kRevivedText = "The database connection is open again.";

  // Opens DatabaseConnectionString(settings), translated by
  // platform::TranslateConnectionString, and, only when that failed, once
  // more. Each failure goes to `report_error`. Relative file names are taken
  // from the current directory. Throws platform::DbError only when the
  // driver manager cannot provide a connection handle at all.
  SharedDatabase(const platform::Profile& settings, const ErrorReporter& report_error, DeadProbe dead_probe = nullptr);

  // Call just before a request plug-in is called. When the connection is
  // found dead, or is closed because an earlier attempt (at start-up or
  // here) failed or none was made yet, it is closed and opened again on the
  // same handle (so plug-ins keep receiving the handle they were given),
  // waiting at most kReviveLoginTimeoutSeconds, and no sooner than
  // kReviveIntervalMs after the last failed attempt. A database that is not
  // up yet when the service starts (a service started at boot before its database server) is thus
  // used once it is up. The first failed attempt of an outage goes to
  // `report_error`, with kReviveFailedText before the driver's text (a
  // failure at start-up was reported there already); later ones are not
  // reported. When an attempt succeeds after a failure, kRevivedText goes to
  // `report_revived`. `now_ms` is the tick count (platform::MonotonicTickMs).
  void ReviveConnection(uint32_t now_ms, const ErrorReporter& report_error,
                        const ErrorReporter& report_revived = nullptr);

  // Whether the shared connection is open: an attempt succeeded and the
  // connection has not been found dead since.
  bool Connected() const { return connection_ && connection_->Connected(); }

  // What the user is told about the connection (DatabaseStateText): open,
  // or why not, as of the last attempt.
  const DatabaseState& State() const { return state_; }
  // How many attempts have set State() so far: while this stays the same,
  // so does State().
  uint64_t StateChanges() const { return state_changes_; }

  // The connection's SQLHDBC, valid whether or not it is open: what request
  // plug-ins receive.
  void* ConnectionHandle() const { return connection_ ? connection_->Handle() : nullptr; }

 private:
  // Opens the connection once, allocating its handle first when needed.
  void Open();
  // Records the outcome of an attempt in state_: open, or `error`.
  void NoteAttempt(const platform::DbError* error);

  // The shared connection; empty until its handle is allocated.
  std::optional<platform::DbConnection> connection_;
  std::string connection_string_;
  DatabaseState state_;
  uint64_t state_changes_ = 0;
  // The absolute path of the start folder, for the names in state_.
  std::string start_path_;
  // The folder the program was started in, where relative file names of the
  // connection string point. The app catalogue later makes the app folder
  // the current one, so a reopened connection must go back here first.
  platform::UniqueFd start_folder_;
  DeadProbe dead_probe_;
  // The tick count of the last failed attempt to reopen; empty while the
  // connection is not in an outage or has not been tried yet.
  std::optional<uint32_t> last_failed_revive_;
  // An outage (or a failed start) has been reported and not yet ended.
  bool outage_reported_ = false;
};

// The hook that revives `database`'s connection
// (SharedDatabase::ReviveConnection) just before a request plug-in is called,
// for GetDocumentHandler::BeforeRequestPlugin; `database` must outlive it.
std::function<void()> ReviveBeforeEachPluginCall(SharedDatabase& database, SharedDatabase::ErrorReporter report_error,
                                                 SharedDatabase::ErrorReporter report_revived);

}  // namespace orvel::host
