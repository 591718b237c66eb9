#pragma once
// The front end with a window, for a machine with a display: the Qt
// application, the plug-in host, the control window and Qt's message loop,
// which also drives the program's event loop. It is part of the window
// module; the program reaches it through the module's table (window_module.h)
// after WantsWindow (window_choice.h) has chosen the window.

#include <string>

#include "shell/command_line.h"

namespace orvel::shell {

class ControlWindow;

// Names the Qt application after the application title, without giving Qt a
// display name to append to window titles. Needs the Qt application.
void NameApplication();

// Shows `text` in an error box before the window exists (a start-up that
// cannot go on) and returns 1, the exit status. `argc` and `argv` go to the
// Qt application.
int ShowStartupError(const std::string& text, int& argc, char** argv);

// Shows the window and runs Qt's loop until the window is closed, however
// the close comes: its close button, or a close given while a box held up
// the show step, before the loop ran (Qt would never end the loop by itself
// then: its quit on the last window's close waits for the loop to run).
// `ending` set before the loop would run (a signal) keeps it from running.
// Returns the loop's exit status, 0 when it did not run.
int RunUntilClosed(ControlWindow& window, const bool& ending);

// Runs until the window is closed; returns the exit status. `argc` and
// `argv` go to the Qt application, which may take its own options out.
int RunWindow(const CommandLine& command_line, int& argc, char** argv);

}  // namespace orvel::shell
