#pragma once
// The main.ini that end-to-end tests give the program: the port to listen on
// and an SQLite database file, which start-up opens without complaint.

#include <cstdint>
#include <string>

#include "tests/support/temp_dir.h"

namespace orvel::test {

inline std::string TestSettings(uint16_t port, const std::string& database_file) {
  return "[Main]\nPort=" + std::to_string(port) + "\n[Database]\nConnectionString=Driver=SQLite3;Database=" +
         database_file + "\n";
}

// Writes main.ini into `folder` with `port` and the database main.db beside it.
inline void WriteTestSettings(const TempDir& folder, uint16_t port) {
  WriteFile(folder.File("main.ini"), TestSettings(port, folder.File("main.db")));
}

}  // namespace orvel::test
