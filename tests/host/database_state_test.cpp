/*
 * Checks how an attempt to open the database becomes a sentence for the user, comparing whole
 * results with fixed tables. NamesOfConnectionString picks the driver, data source and database
 * out of a connection string; FailedState joins those names with the driver's error and the start
 * folder to choose a kind and a full path; DatabaseStateText turns the result into words, with
 * DriverPackage's package names among them. The first tests call these steps one at a time with
 * made-up input. The last runs a real SharedDatabase from a settings file and depends on the
 * process's current directory, which it changes and puts back.
 */
#include "apps/host/database_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apps/host/shared_database.h"
#include "tests/support/temp_dir.h"

namespace orvel::host {
namespace {

using test::TempDir;
using test::WriteFile;

// Keys match in any letter case and blanks around keys and values are dropped. A semicolon inside
// braces does not end a pair: in "PWD={x;Database=y};Database=z.db" the first Database belongs to
// the password, so the database is z.db. Of a repeated key the last one counts, so
// Driver=A;Driver=B gives B, but DBQ wins over Database even when Database comes later.
TEST(NamesOfConnectionStringTest, DriverSourceAndDatabaseAreFoundAndNothingElse) {
  struct NamesCase {
    const char* label;
    const char* text;
    // Filled in the order driver, data source, database, database_is_file. The last is true for
    // the SQLite and MDBTools strings that name a database, and false for a PostgreSQL database
    // name or when no database is given.
    ConnectionNames expected;
  };
  const NamesCase cases[] = {
      {"translated Jet string", "Driver=MDBTools;DBQ=main.mdb", {"MDBTools", "", "main.mdb", true}},
      {"SQLite file", "Driver=SQLite3;Database=/srv/main.db", {"SQLite3", "", "/srv/main.db", true}},
      {"server database", " driver = PostgreSQL Unicode ; Server=db;Database=guestbook;Pwd={a;b}}c}",
       {"PostgreSQL Unicode", "", "guestbook", false}},
      {"braced driver, later pairs read", "Driver={SQLite3};PWD={x;Database=y};Database=z.db",
       {"SQLite3", "", "z.db", true}},
      {"data source", "DSN=site;UID=u", {"", "site", "", false}},
      {"last of a key counts, DBQ before Database", "Driver=A;Driver=B;DBQ=f.mdb;Database=g",
       {"B", "", "f.mdb", true}},
      {"pairs without = skipped", "junk;Driver=SQLite;;Database=a.db", {"SQLite", "", "a.db", true}},
      {"unclosed brace", "Driver={SQLite3", {"SQLite3", "", "", false}},
  };
  for (const NamesCase& c : cases) {
    SCOPED_TRACE(c.label);
    const ConnectionNames names = NamesOfConnectionString(c.text);
    EXPECT_EQ(names.driver, c.expected.driver);
    EXPECT_EQ(names.data_source, c.expected.data_source);
    EXPECT_EQ(names.database, c.expected.database);
    EXPECT_EQ(names.database_is_file, c.expected.database_is_file);
  }
}

// A driver may be given by its registered name or by the path of its library, in either letter
// case; "sqlite" and a path ending in libsqlite3odbc.so lead to the same package.
TEST(DriverPackageTest, TheThreeShippedKindsOfDatabaseAreNamed) {
  EXPECT_EQ(DriverPackage("SQLite3"), "libsqliteodbc");
  EXPECT_EQ(DriverPackage("sqlite"), "libsqliteodbc");
  EXPECT_EQ(DriverPackage("/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so"), "libsqliteodbc");
  EXPECT_EQ(DriverPackage("PostgreSQL Unicode"), "odbc-postgresql");
  EXPECT_EQ(DriverPackage("psqlodbcw.so"), "odbc-postgresql");
  EXPECT_EQ(DriverPackage("MDBTools"), "odbc-mdbtools");
  // The empty result matters to DatabaseStateText: without a package to name, its text points to
  // odbcinst -q -d instead.
  EXPECT_EQ(DriverPackage("Oracle 19"), "");
}

// The texts for the user, exactly: they name the driver, the file, the
// package and the key, and never another part of the connection string.
TEST(DatabaseStateTextTest, EachStateNamesWhatTheUserCanChange) {
  // The error is set for every kind, though only the kFailed text may show it. It ends in a full
  // stop on purpose: the expected text continues with a semicolon, so the stop has to be dropped
  // when the sentence is put together.
  const auto state = [](DatabaseState::Kind kind, const char* driver, const char* file, bool configured) {
    DatabaseState s;
    s.kind = kind;
    s.names.driver = driver;
    s.names.database = file;
    // An empty string, not a null pointer, stands for a state without a file, since the first
    // character is read here.
    s.names.database_is_file = *file != '\0';
    s.file_path = file;
    s.error = "[SQLite]connect failed.";
    s.settings_path = "/srv/www/main.ini";
    // Decides how the text ends: true says that the settings file names the database, false that
    // the built-in default is in use and the settings file can name another.
    s.configured = configured;
    return s;
  };
  struct TextCase {
    const char* label;
    DatabaseState state;
    std::string expected;
  };
  const TextCase cases[] = {
      {"open", state(DatabaseState::kOpen, "SQLite3", "/srv/main.db", true),
       "database open (driver SQLite3, file /srv/main.db)"},
      {"driver missing", state(DatabaseState::kDriverMissing, "SQLite3", "/srv/main.db", true),
       "database closed: the ODBC driver \"SQLite3\" is not installed (the package libsqliteodbc provides it);"
       " [Database] ConnectionString in /srv/www/main.ini names it"},
      {"unknown driver missing", state(DatabaseState::kDriverMissing, "Oracle", "", true),
       "database closed: the ODBC driver \"Oracle\" is not installed (odbcinst -q -d lists the installed ones);"
       " [Database] ConnectionString in /srv/www/main.ini names it"},
      {"default file missing", state(DatabaseState::kFileMissing, "MDBTools", "/start/main.mdb", false),
       "database closed: the database file /start/main.mdb does not exist (driver MDBTools); it is the built-in"
       " default; [Database] ConnectionString in /srv/www/main.ini names another"},
      {"folder missing", state(DatabaseState::kFolderMissing, "SQLite3", "/gone/main.db", true),
       "database closed: the folder of the database file /gone/main.db does not exist (driver SQLite3);"
       " [Database] ConnectionString in /srv/www/main.ini names it"},
      {"other failure", state(DatabaseState::kFailed, "SQLite3", "/srv/main.db", true),
       "database closed (driver SQLite3, file /srv/main.db): [SQLite]connect failed;"
       " [Database] ConnectionString in /srv/www/main.ini names it"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(DatabaseStateText(c.state), c.expected) << c.label;
  }
}

// No connection is opened here. The kind follows from the error text and from what exists on disk:
// "Can't open lib" means a missing driver even though there.db exists, a missing folder is told
// apart from a missing file, and a file that is present, or a database that is no file, leaves the
// general kFailed.
TEST(FailedStateTest, TheDriverManagersWordsAndTheFileSystemTellTheReason) {
  TempDir start;
  WriteFile(start.File("there.db"), "");
  struct FailCase {
    const char* label;
    const char* connection;
    const char* error;
    DatabaseState::Kind kind;
    // A relative name is joined to the start folder, so main.mdb becomes a path inside it; an
    // absolute path stays as it is. For PostgreSQL it is empty, although the string has
    // Database=gb.
    std::string file_path;
  };
  const FailCase cases[] = {
      {"library missing", "Driver=SQLite3;Database=there.db",
       "[unixODBC][Driver Manager]Can't open lib 'SQLite3' : file not found.", DatabaseState::kDriverMissing,
       start.File("there.db")},
      {"relative file missing", "Driver=MDBTools;DBQ=main.mdb", "Unable to locate database main.mdb.",
       DatabaseState::kFileMissing, start.File("main.mdb")},
      {"folder missing", "Driver=SQLite3;Database=/nonexistent/x/main.db", "[SQLite]connect failed.",
       DatabaseState::kFolderMissing, "/nonexistent/x/main.db"},
      {"file there, other failure", "Driver=SQLite3;Database=there.db", "[SQLite]locked.", DatabaseState::kFailed,
       start.File("there.db")},
      {"no file at all", "Driver=PostgreSQL Unicode;Database=gb", "could not connect.", DatabaseState::kFailed, ""},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.label);
    const DatabaseState state = FailedState(NamesOfConnectionString(c.connection), c.error, start.Path());
    EXPECT_EQ(state.kind, c.kind);
    EXPECT_EQ(state.file_path, c.file_path);
  }
}

// The shared database keeps the state of its last attempt, with the settings
// file's path and whether it names the database.
TEST(SharedDatabaseStateTest, MissingFileUnknownDriverAndOpenDatabase) {
  TempDir start;
  TempDir app;
  const std::filesystem::path previous = std::filesystem::current_path();
  // Relative database names are looked up from the current directory, so it has to be the start
  // folder before any SharedDatabase is built. The settings file lies in another folder, which
  // shows that main.db is not looked for beside it.
  std::filesystem::current_path(start.Path());
  const std::string ini = app.File("main.ini");
  struct ModuleCase {
    const char* label;
    std::string settings;
    std::string expected;
  };
  // The SQLite case needs no prepared file, because opening a SQLite database creates it. The
  // password in the second case must not reach the text, which the comparison of the whole
  // sentence proves.
  const ModuleCase cases[] = {
      {"no main.ini: the default main.mdb is missing", "",
       "database closed: the database file " + start.File("main.mdb") +
           " does not exist (driver MDBTools); it is the built-in default; [Database] ConnectionString in " + ini +
           " names another"},
      {"a driver that is not registered", "[Database]\nConnectionString=Driver=NoSuchDriver;Database=x;Pwd=secret\n",
       "database closed: the ODBC driver \"NoSuchDriver\" is not installed (odbcinst -q -d lists the installed"
       " ones); [Database] ConnectionString in " + ini + " names it"},
      {"SQLite opens", "[Database]\nConnectionString=Driver=SQLite3;Database=main.db\n",
       "database open (driver SQLite3, file " + start.File("main.db") + ")"},
  };
  for (const ModuleCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts without the previous case's file; removing a file that does not exist is no
    // error.
    std::filesystem::remove(ini);
    if (!c.settings.empty()) WriteFile(ini, c.settings);
    // Made after the file is written and before the database, so it also outlives the database
    // that is built from it.
    const platform::Profile settings(ini);
    SharedDatabase database(settings, nullptr);
    // The stored state and the live connection must agree, whether the attempt succeeded or
    // failed.
    EXPECT_EQ(database.State().Open(), database.Connected());
    EXPECT_EQ(DatabaseStateText(database.State()), c.expected);
  }
  std::filesystem::current_path(previous);
}

}  // namespace
}  // namespace orvel::host
