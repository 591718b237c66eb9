#pragma once
// The temporary files that settings writes cut short left in the app folder:
// found and removed at start-up, before anything is served.

#include <sys/types.h>

#include <string>
#include <system_error>
#include <vector>

namespace orvel::shell {

// A temporary file of main.ini (platform::TemporaryNameOwner) whose writer is
// no running process.
struct SettingsLeftover {
  std::string path;
  pid_t writer;
  // Empty when the file was removed, else the system's reason it was not.
  std::error_code error;
};

// A settings write replaces main.ini by renaming a new file over it
// (platform::WriteFileAtomically); a process killed before the rename leaves
// that new file, holding the whole settings, in the app folder. This removes
// from `app_folder` (ending with "/") every such file of main.ini whose
// writer is gone (kill(2) finds no such process), and returns what it found.
// It leaves alone:
// - a file of a process that runs: another instance on the same folder may be
//   writing it at this moment (one whose id was reused by now goes at a later
//   start);
// - anything that is no regular file (links are not followed);
// - every name that is not exactly a temporary name of main.ini.
// A folder that cannot be listed gives nothing. Never throws.
std::vector<SettingsLeftover> RemoveSettingsLeftovers(const std::string& app_folder);

// The line that reports one leftover: its path, its writer, and whether it
// was removed.
std::string SettingsLeftoverLine(const SettingsLeftover& leftover);

}  // namespace orvel::shell
