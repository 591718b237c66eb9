/*
 * Reads the names out of an ODBC connection string, sorts the outcome of opening it into a kind of
 * state, and words that state for the user. The names from NamesOfConnectionString go into
 * OpenState or FailedState, which also work out the database file's path, and DatabaseStateText
 * turns the result into one line. Neither of those two sets `configured` or `settings_path`, which
 * the text of a closed database uses, so the caller fills them in between.
 */
#include "apps/host/database_state.h"

#include <sys/stat.h>

#include <utility>

#include "platform/ascii_text.h"

namespace orvel::host {
namespace {

constexpr std::string_view kBlanks = " \t";
// The driver manager's words when it cannot load a driver's library (an
// unregistered name is taken for a library path and fails the same way).
constexpr std::string_view kCannotOpenLibrary = "Can't open lib";
constexpr std::string_view kSettingsKey = "[Database] ConnectionString";

// Only `text` is lowered, so `part` must be given in lower case.
bool Contains(std::string_view text, std::string_view part) {
  std::string lower(text);
  for (char& c : lower) c = platform::AsciiLower(c);
  return lower.find(part) != std::string::npos;
}

// stat follows links, and a folder counts as existing too.
bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// "/x/main.db" gives "/x", "/main.db" gives "/", and a bare "main.db" gives ".", the current
// directory.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// "driver SQLite3, file /x/main.db": what the connection names, as far as
// it names anything.
std::string WhatIsNamed(const DatabaseState& state) {
  std::string text;
  const auto add = [&text](std::string_view part) {
    if (!text.empty()) text += ", ";
    text += part;
  };
  if (!state.names.driver.empty()) add("driver " + state.names.driver);
  if (!state.names.data_source.empty()) add("data source " + state.names.data_source);
  // The worked-out path is preferred to the name as written, since it shows which file was meant.
  if (!state.file_path.empty()) {
    add("file " + state.file_path);
  } else if (!state.names.database.empty()) {
    add("database " + state.names.database);
  }
  return text;
}

// Where the user changes what is opened.
std::string WhereItIsSet(const DatabaseState& state) {
  if (state.configured) return std::string(kSettingsKey) + " in " + state.settings_path + " names it";
  return "it is the built-in default; " + std::string(kSettingsKey) + " in " + state.settings_path +
         " names another";
}

}  // namespace

ConnectionNames NamesOfConnectionString(std::string_view odbc_string) {
  ConnectionNames names;
  std::string_view rest = odbc_string;
  while (!rest.empty()) {
    const size_t equals = rest.find('=');
    const size_t semicolon = rest.find(';');
    // npos is the largest value, so the comparison holds only for a real ";" before the "=". In
    // "abc;DSN=x" they stand at 3 and 7: "abc;" is dropped and reading goes on at "DSN".
    if (equals == std::string_view::npos || semicolon < equals) {
      // A pair without "=": skipped.
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
      continue;
    }
    const std::string_view key = platform::TrimCharacters(rest.substr(0, equals), kBlanks);
    rest.remove_prefix(equals + 1);
    std::string value;
    const std::string_view lead = platform::TrimCharacters(rest, kBlanks);
    // A braced value may hold ";" and keeps its blanks, and "}}" in it stands for one "}":
    // "{a}}b;c}" gives "a}b;c".
    if (!lead.empty() && lead.front() == '{') {
      rest = lead.substr(1);
      size_t i = 0;
      for (; i < rest.size(); ++i) {
        if (rest[i] != '}') {
          value += rest[i];
        } else if (i + 1 < rest.size() && rest[i + 1] == '}') {
          value += '}';
          ++i;
        } else {
          break;
        }
      }
      // Without a closing brace the value runs to the end of the string. Text between the closing
      // brace and the next ";" is dropped.
      rest.remove_prefix(i < rest.size() ? i + 1 : rest.size());
      const size_t end = rest.find(';');
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    } else {
      const size_t end = rest.find(';');
      value = platform::TrimCharacters(rest.substr(0, end), kBlanks);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    // For a repeated Driver, DSN or DBQ the last one wins.
    if (platform::EqualsIgnoringAsciiCase(key, "Driver")) {
      names.driver = std::move(value);
    } else if (platform::EqualsIgnoringAsciiCase(key, "DSN")) {
      names.data_source = std::move(value);
    } else if (platform::EqualsIgnoringAsciiCase(key, "DBQ")) {
      // DBQ beats Database in either order: it overwrites an earlier one, and the flag keeps a
      // later one out.
      names.database = std::move(value);
      names.database_is_file = true;
    } else if (platform::EqualsIgnoringAsciiCase(key, "Database") && !names.database_is_file) {
      names.database = std::move(value);
    }
  }
  // Decided after the loop because Driver may follow Database, as in
  // "Database=main.db;Driver=SQLite3", where main.db is a file.
  if (!names.database_is_file) names.database_is_file = !names.database.empty() && Contains(names.driver, "sqlite");
  return names;
}

// Matches a part of the name, so a registered name and a library path both work. An empty result
// means no package is known, and the text then tells how to list the installed drivers.
std::string_view DriverPackage(std::string_view driver) {
  if (Contains(driver, "sqlite")) return "libsqliteodbc";
  if (Contains(driver, "postgres") || Contains(driver, "psqlodbc")) return "odbc-postgresql";
  if (Contains(driver, "mdbtools") || Contains(driver, "libmdbodbc")) return "odbc-mdbtools";
  return {};
}

std::string DatabaseFilePath(const ConnectionNames& names, std::string_view start_folder) {
  if (!names.database_is_file || names.database.empty()) return {};
  // Without a start folder (its path could not be had) the name stays as
  // written.
  if (names.database.front() == '/' || start_folder.empty()) return names.database;
  // "/srv" and "/srv/" both give "/srv/main.db" for "main.db".
  return std::string(start_folder) + (start_folder.ends_with('/') ? "" : "/") + names.database;
}

DatabaseState OpenState(ConnectionNames names, std::string_view start_folder) {
  DatabaseState state;
  state.kind = DatabaseState::kOpen;
  // Worked out before `names` is moved from; FailedState keeps the same order.
  state.file_path = DatabaseFilePath(names, start_folder);
  state.names = std::move(names);
  return state;
}

DatabaseState FailedState(ConnectionNames names, std::string error, std::string_view start_folder) {
  DatabaseState state;
  state.file_path = DatabaseFilePath(names, start_folder);
  state.names = std::move(names);
  state.error = std::move(error);
  // Tested first, so a driver that did not load is reported even when the file is missing too.
  if (state.error.find(kCannotOpenLibrary) != std::string::npos) {
    state.kind = DatabaseState::kDriverMissing;
  } else if (!state.file_path.empty() && !Exists(state.file_path)) {
    // A missing folder is told apart from a missing file, as the user has to mend something else.
    state.kind = Exists(FolderOf(state.file_path)) ? DatabaseState::kFileMissing : DatabaseState::kFolderMissing;
  } else {
    // Left for a connection that names no file, or whose file exists; the text then carries the
    // driver's own error.
    state.kind = DatabaseState::kFailed;
  }
  return state;
}

std::string DatabaseStateText(const DatabaseState& state) {
  const std::string named = WhatIsNamed(state);
  switch (state.kind) {
    case DatabaseState::kOpen:
      return "database open" + (named.empty() ? std::string() : " (" + named + ")");
    case DatabaseState::kDriverMissing: {
      std::string text = "database closed: the ODBC driver \"" + state.names.driver + "\" is not installed";
      const std::string_view package = DriverPackage(state.names.driver);
      text += package.empty() ? std::string(" (odbcinst -q -d lists the installed ones)")
                              : " (the package " + std::string(package) + " provides it)";
      return text + "; " + WhereItIsSet(state);
    }
    case DatabaseState::kFileMissing:
      return "database closed: the database file " + state.file_path + " does not exist (driver " +
             state.names.driver + "); " + WhereItIsSet(state);
    case DatabaseState::kFolderMissing:
      return "database closed: the folder of the database file " + state.file_path + " does not exist (driver " +
             state.names.driver + "); " + WhereItIsSet(state);
    case DatabaseState::kFailed: {
      std::string error = state.error;
      // One final full stop is dropped, because the sentence goes on with "; ".
      if (error.ends_with('.')) error.pop_back();
      return "database closed" + (named.empty() ? std::string() : " (" + named + ")") + ": " + error + "; " +
             WhereItIsSet(state);
    }
  }
  // Reached only if `kind` holds none of the values above.
  return {};
}

}  // namespace orvel::host
