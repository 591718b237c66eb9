#pragma once
// The data module: owner of the shared database connection that request
// plug-ins receive. It is created before the window and opens the connection
// during its creation; a failure is reported and start-up goes on with the
// connection closed for the whole run.

#include <functional>
#include <string>
#include <string_view>

#include "platform/db_connection.h"
#include "platform/profile.h"

namespace orvel::shell {

// The stored connection string: the Jet database "main.mdb" in the current
// directory the program was started in.
inline constexpr std::string_view kStoredConnectionString =
    "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=main.mdb;Persist Security Info=False";
// main.ini may name another database: [Database] ConnectionString=...
inline constexpr std::string_view kDatabaseSection = "Database";
inline constexpr std::string_view kConnectionStringKey = "ConnectionString";

// The connection string to open: the value of "ConnectionString" in section
// "Database" of `settings` when it is present and not empty, else the stored
// one. A missing or unreadable file gives the stored one.
std::string DatabaseConnectionString(const platform::Profile& settings);

class TDM {
 public:
  // Receives the text of each failed open attempt (a "." at its end, never
  // the connection string); the window shows it in an error box, the headless
  // front end prints it.
  using ErrorReporter = std::function<void(const std::string& error_text)>;

  // Opens DatabaseConnectionString(settings), translated by
  // platform::TranslateConnectionString, as the stored Connected=true does,
  // and, only when that failed, once more as the creation handler does. Each
  // failure goes to `report_error`. Relative file names are taken from the
  // current directory. Throws platform::DbError only when the driver manager
  // cannot provide a connection handle at all.
  TDM(const platform::Profile& settings, const ErrorReporter& report_error);

  // The shared connection: open when an attempt succeeded, closed otherwise.
  platform::TDbConnection Connection;

  // The connection's SQLHDBC, valid whether or not it is open: what request
  // plug-ins receive.
  void* ConnectionHandle() const { return Connection.Handle(); }
};

}  // namespace orvel::shell
