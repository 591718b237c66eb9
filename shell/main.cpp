// orvel-server: publishes the web apps of its app folder over HTTP.

#include <cstdio>
#include <exception>
#include <string>

#include "apps/request_log.h"
#include "shell/app_folder.h"
#include "shell/check_command.h"
#include "shell/command_line.h"
#include "shell/error_text.h"
#include "shell/headless_front_end.h"
#include "shell/new_app.h"
#include "shell/settings_leftovers.h"
#include "shell/window_choice.h"
#include "shell/window_module_loader.h"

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
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  }
  if (command_line.version) {
    std::printf("%s\n", std::string(kProgramCaption).c_str());
    return 0;
  }
  // --new-app writes files and ends; it serves nothing.
  if (!command_line.new_app_name.empty()) {
    return RunNewApp(command_line.new_app_name, command_line.new_app_folder,
                     command_line.new_app_in_c ? NewAppLanguage::kC : NewAppLanguage::kCpp);
  }
  // --check reads and tries what a start would use, and changes nothing.
  if (command_line.check) return RunCheck(command_line);
  // A folder that cannot be served ends the program with its reason, before
  // any front end starts: serving 404s from it would look like a working
  // server.
  try {
    if (command_line.user_app_folder && PrepareUserAppFolder(command_line.app_folder)) {
      std::printf("orvel-server: made the app folder %s with a welcome page and main.ini (port %d)\n",
                  command_line.app_folder.c_str(), kUserFolderPort);
      std::fflush(stdout);
    }
    if (command_line.seed && SeedEmptyAppFolder(command_line.app_folder)) {
      std::printf("orvel-server: put a welcome page and main.ini (port %d) into the empty app folder %s\n",
                  kUserFolderPort, orvel::apps::EscapeForTerminal(command_line.app_folder).c_str());
      std::fflush(stdout);
    }
    CheckAppFolder(command_line.app_folder);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "orvel-server: %s\n", error.what());
    if (!command_line.headless && WantsWindow(command_line)) {
      std::string no_window;
      if (const auto window = LoadWindowModule(no_window))
        return window->Module().show_startup_error(error.what(), argc, argv);
    }
    return 1;
  }
  // A settings write cut short leaves its temporary file, which holds the
  // whole settings, in the app folder; those whose writer is gone are
  // removed before either front end serves the folder.
  for (const SettingsLeftover& leftover : RemoveSettingsLeftovers(command_line.app_folder)) {
    std::fprintf(stderr, "%s: %s\n", std::string(kProgramName).c_str(),
                 orvel::apps::EscapeForTerminal(SettingsLeftoverLine(leftover)).c_str());
  }
  try {
    if (WantsWindow(command_line)) {
      // The window is a module of its own: without it the same service runs
      // headless, after one line that says why.
      std::string no_window;
      if (const auto window = LoadWindowModule(no_window))
        return window->Module().run_window(command_line, argc, argv);
      std::fprintf(stderr, "orvel-server: %s; running headless\n", orvel::apps::EscapeForTerminal(no_window).c_str());
    }
    return RunHeadless(command_line);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", std::string(kProgramName).c_str(), WithFinalPeriod(error.what()).c_str());
    return 1;
  }
}
