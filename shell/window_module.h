#pragma once
// What the program and its window module (orvel-server-window.so) agree on.
// The program links no GUI library: when the window is wanted, it loads the
// module, asks it for this table through its one exported C function and
// calls the window's front end through it. Everything else the module uses
// (the event loop, the service, the app hosting) it takes from the program
// itself, so there is one copy of each in the process (see
// shell/CMakeLists.txt).

#include <string>

#include "shell/command_line.h"

namespace orvel::shell {

// Raised whenever the table, or what its functions expect of the program,
// changes; a module built for another value is not used.
inline constexpr int kWindowModuleInterface = 1;

// The module's exported C function: takes nothing, returns the table.
inline constexpr const char* kWindowModuleEntryName = "orvel_window_module";

struct WindowModule {
  // First, so that the program can read it from a module of any interface.
  int interface_version;
  // The version of the build the module comes from (ORVEL_VERSION). The
  // module uses the program's own functions and types, so it only works with
  // a program of the same build.
  const char* program_version;
  // The window front end (window_front_end.h): runs until the window is
  // closed and returns the exit status.
  int (*run_window)(const CommandLine& command_line, int& argc, char** argv);
  // Shows a start-up error in a box and returns 1.
  int (*show_startup_error)(const std::string& text, int& argc, char** argv);
};

using WindowModuleEntry = const WindowModule* (*)();

}  // namespace orvel::shell
