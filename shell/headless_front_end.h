#pragma once
// The front end for machines without a display, or with --headless: the same
// start-up order as the window (settings read, port, start command about
// 100 ms later), with errors and log rows printed instead of shown.

#include <string>

#include "shell/command_line.h"

namespace orvel::shell {

// Runs until SIGINT or SIGTERM (exit status 0) or a failed start (1).
int RunHeadless(const CommandLine& command_line);

}  // namespace orvel::shell
