#pragma once
// The app folder before the program serves it: the per-user folder made on
// first use, and the check that the folder can be served at all.

#include <string>

namespace orvel::shell {

// The port the per-user folder's main.ini names: one an unprivileged user
// can open.
inline constexpr int kUserFolderPort = 8917;

// Makes the per-user app folder `app_folder` (absolute, ending with "/") when
// it does not exist yet: the folder itself (and its parents, the new ones
// readable by the user only), a welcome page index.htm, and a main.ini that
// names kUserFolderPort, Address=localhost (with a comment that says how to
// open the folder to the network) and an SQLite database "main.db" beside
// the folder, not in it (so it is never served). An existing folder is left as it is.
// Returns true when it made the folder. Throws std::system_error when the
// folder or a file cannot be made.
bool PrepareUserAppFolder(const std::string& app_folder);

// Throws std::system_error naming the folder when `app_folder` cannot be
// served: it is missing, is not a folder, or cannot be read and searched.
void CheckAppFolder(const std::string& app_folder);

}  // namespace orvel::shell
