#pragma once
// Whether the program opens its window, decided before any GUI library is
// loaded (see display_probe.h), and the display connection the decision
// keeps open until the window has made its own.

#include "shell/command_line.h"

namespace orvel::shell {

// True when the command line does not ask for the headless front end and the
// window can open: a display named by DISPLAY or WAYLAND_DISPLAY answers, or
// QT_QPA_PLATFORM names a platform that needs none (see ChooseDisplay). When a
// display is named but cannot be reached, one line on stderr says so and that
// the program runs headless.
bool WantsWindow(const CommandLine& command_line);

// Closes the connection of the probe that chose the window. The window calls
// it once the GUI library has connected to the display itself: an X server
// that loses its last client resets, and the window's first connection must
// not meet that reset.
void ReleaseDisplayProbe();

}  // namespace orvel::shell
