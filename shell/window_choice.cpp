#include "shell/window_choice.h"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "apps/request_log.h"
#include "shell/display_probe.h"
#include "shell/error_text.h"

namespace orvel::shell {
namespace {

// The display connection of the probe that chose the window, kept from the
// choice until the window has made its own (see ProbeOutcome).
std::shared_ptr<void>& ProbeConnection() {
  static std::shared_ptr<void> connection;
  return connection;
}

}  // namespace

bool WantsWindow(const CommandLine& command_line) {
  if (command_line.headless) return false;
  DisplayChoice choice = ChooseDisplay(ReadDisplayEnvironment(), ProbeXDisplay, ProbeWaylandDisplay);
  ProbeConnection() = std::move(choice.connection);
  // The display names come from the environment: escaped like every other
  // text the program prints.
  if (!choice.notice.empty())
    std::fprintf(stderr, "%s: %s\n", std::string(kProgramName).c_str(), apps::EscapeForTerminal(choice.notice).c_str());
  return choice.window;
}

void ReleaseDisplayProbe() { ProbeConnection().reset(); }

}  // namespace orvel::shell
