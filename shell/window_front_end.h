#pragma once
// The front end with a window, for a machine with a display: the Qt
// application, the data module, the control window and Qt's message loop,
// which also drives the program's event loop. It is part of the window
// module; the program reaches it through the module's table (window_module.h)
// after WantsWindow (window_choice.h) has chosen the window.

#include <string>

#include "shell/command_line.h"

namespace orvel::shell {

// Names the Qt application after the application title, without giving Qt a
// display name to append to window titles. Needs the Qt application.
void NameApplication();

// Shows `text` in an error box before the window exists (a start-up that
// cannot go on) and returns 1, the exit status. `argc` and `argv` go to the
// Qt application.
int ShowStartupError(const std::string& text, int& argc, char** argv);

// Runs until the window is closed; returns the exit status. `argc` and
// `argv` go to the Qt application, which may take its own options out.
int RunWindow(const CommandLine& command_line, int& argc, char** argv);

}  // namespace orvel::shell
