// The symbol the program looks up in the window module: a C function that
// returns the table of window_module.h.

#include "shell/window_front_end.h"
#include "shell/window_module.h"

extern "C" __attribute__((visibility("default"))) const orvel::shell::WindowModule* orvel_window_module() {
  static constexpr orvel::shell::WindowModule kModule{
      orvel::shell::kWindowModuleInterface,
      ORVEL_VERSION,
      &orvel::shell::RunWindow,
      &orvel::shell::ShowStartupError,
  };
  return &kModule;
}
