#pragma once
// The front end with a window, for a machine with a display: the Qt
// application, the data module, the control window and Qt's message loop,
// which also drives the program's event loop.

#include "shell/command_line.h"

namespace orvel::shell {

// True when a display can be reached (DISPLAY or WAYLAND_DISPLAY is set and
// not empty) and the command line does not ask for the headless front end.
bool WantsWindow(const CommandLine& command_line);

// Runs until the window is closed; returns the exit status. `argc` and
// `argv` go to the Qt application, which may take its own options out.
int RunWindow(const CommandLine& command_line, int& argc, char** argv);

}  // namespace orvel::shell
