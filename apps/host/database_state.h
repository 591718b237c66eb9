#pragma once
// What the user is told about the shared database connection: whether it is
// open, and if not why, in words that name the driver and the database file,
// the Debian package that provides a missing driver and the main.ini key that
// names the database. The connection string itself is never quoted (it may
// hold a password); only the driver, the data source name and the database
// (file) are taken from it.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::host {

// The parts of an ODBC connection string that may be shown.
struct ConnectionNames {
  // The value of "Driver" (a registered driver's name or a library path).
  std::string driver;
  // The value of "DSN".
  std::string data_source;
  // The database: the value of "DBQ", or of "Database" ("Database" is a
  // file for the SQLite drivers, a database name on a server for others).
  std::string database;
  // The database names a file (DBQ, or a driver of the SQLite family).
  bool database_is_file = false;
};

// Reads `odbc_string` as "key=value" pairs separated by ";", keys matched
// without regard to ASCII case and trimmed, a value in braces taken up to its
// closing "}" ("}}" inside stands for "}"); of a key given twice the last
// counts. Pairs it cannot read are skipped.
ConnectionNames NamesOfConnectionString(std::string_view odbc_string);

// The Debian package that provides an ODBC driver named `driver` (a name
// registered in /etc/odbcinst.ini or a library path): libsqliteodbc for the
// SQLite drivers, odbc-postgresql for PostgreSQL, odbc-mdbtools for
// MDBTools; "" for any other.
std::string_view DriverPackage(std::string_view driver);

struct DatabaseState {
  enum Kind : uint8_t {
    kOpen,
    // The driver manager cannot load the driver: it is not registered, or
    // its library is gone.
    kDriverMissing,
    // The database file does not exist.
    kFileMissing,
    // The folder the database file should be in does not exist.
    kFolderMissing,
    // Any other failure: `error` holds the driver's text.
    kFailed,
  };
  Kind kind = kFailed;
  ConnectionNames names;
  // The database file made absolute against the folder the program was
  // started in (relative names are taken from there); "" when the database
  // is no file.
  std::string file_path;
  // The driver's text of the last failed attempt.
  std::string error;
  // main.ini's path, and whether its [Database] ConnectionString is set (or
  // the built-in default is used).
  std::string settings_path;
  bool configured = false;

  bool Open() const { return kind == kOpen; }
};

// The database file of `names` made absolute against `start_folder` (where
// relative file names are taken from; "" leaves them as written); "" when
// the database is no file.
std::string DatabaseFilePath(const ConnectionNames& names, std::string_view start_folder);

// The state of a connection that opened.
DatabaseState OpenState(ConnectionNames names, std::string_view start_folder);

// Classifies a failed open by what the driver said (`error`) and by the
// file system: the driver manager "Can't open lib" is a missing driver; a
// database file that is missing, or whose folder is, is named as such.
// `start_folder` is where relative file names are taken from (absolute).
DatabaseState FailedState(ConnectionNames names, std::string error, std::string_view start_folder);

// One line for the status line and the start line, without a final period,
// beginning "database open" or "database closed: ", for example
//   database open (driver SQLite3, file /var/lib/orvel-server/main.db)
//   database closed: the ODBC driver "SQLite3" is not installed (the package
//   libsqliteodbc provides it); [Database] ConnectionString in /srv/main.ini
//   names it
std::string DatabaseStateText(const DatabaseState& state);

}  // namespace orvel::host
