// orvel-server: publishes the web apps of its app folder over HTTP.

#include <cstdio>
#include <exception>

#include "shell/command_line.h"
#include "shell/error_text.h"
#include "shell/headless_front_end.h"
#include "shell/window_front_end.h"

int main(int argc, char** argv) {
  using namespace orvel::shell;
  CommandLine command_line;
  try {
    command_line = ParseCommandLine(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "orvel-server: %s\n%s\n", error.what(), UsageText().c_str());
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "orvel-server: %s\n", error.what());
    return 1;
  }
  if (command_line.help) {
    std::printf("%s\n", UsageText().c_str());
    return 0;
  }
  if (command_line.version) {
    std::printf("%s\n", std::string(kProgramCaption).c_str());
    return 0;
  }
  try {
    if (WantsWindow(command_line)) return RunWindow(command_line, argc, argv);
    return RunHeadless(command_line);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", std::string(kApplicationTitle).c_str(), WithFinalPeriod(error.what()).c_str());
    return 1;
  }
}
