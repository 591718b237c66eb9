#pragma once
// The app folder before the program serves it: the per-user folder made on
// first use, and the check that the folder can be served at all.

#include <string>
#include <string_view>

namespace orvel::shell {

// The port the main.ini of a seeded folder names: one an unprivileged user
// can open.
inline constexpr int kUserFolderPort = 8917;

// The main.ini of a seeded app folder: port kUserFolderPort, the lines
// `address_lines` of section "Main" (none: every address) and an SQLite
// database "main.db" in `database_folder` (the folder above the app folder,
// so that the database is never served).
std::string SeededMainIni(const std::string& database_folder, std::string_view address_lines = {});

// Makes the per-user app folder `app_folder` (absolute, ending with "/") when
// it does not exist yet: the folder itself (and its parents, the new ones
// readable by the user only), seeded as SeedEmptyAppFolder seeds, except
// that its main.ini also says Address=localhost (with a comment that says how
// to open the folder to the network). An existing folder is left as it is.
// Returns true when it made the folder. Throws std::system_error when the
// folder or a file cannot be made.
bool PrepareUserAppFolder(const std::string& app_folder);

// --seed: when `app_folder` (absolute, ending with "/") is an empty folder,
// as systemd's StateDirectory= makes it for the service, or is missing in a
// folder that exists, puts a welcome page index.htm and SeededMainIni of the
// folder above into it. A folder that holds anything is left as it is.
// Returns true when it seeded the folder. Throws std::system_error when it
// cannot be read or a file cannot be made.
bool SeedEmptyAppFolder(const std::string& app_folder);

// Throws std::system_error naming the folder when `app_folder` cannot be
// served: it is missing, is not a folder, or cannot be read and searched.
void CheckAppFolder(const std::string& app_folder);

}  // namespace orvel::shell
