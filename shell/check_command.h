#pragma once
// orvel-server --check: what a start would find, without serving.

#include "shell/command_line.h"

namespace orvel::shell {

// Reads main.ini of the app folder (every problem named, as a start names
// them), has a plug-in host open the database once as a start would, lists
// the apps, and ends without listening or writing anything:
// - stdout: the app folder, the port and address a start would use (with
//   --port and --address applied), the database's state, the apps, and a
//   last line that counts the problems;
// - stderr: one line per problem, each starting with "orvel-server:".
// Returns the exit status: 0 when no problem was found, 1 otherwise. A
// per-user app folder that does not exist yet is no problem: the first
// start makes it.
int RunCheck(const CommandLine& command_line);

}  // namespace orvel::shell
