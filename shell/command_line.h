#pragma once
// The program's command line:
//   orvel-server [--app-folder DIR] [--seed] [--port N] [--address A] [--headless] [--quiet]
//   orvel-server --check [--app-folder DIR]
//   orvel-server --new-app NAME [DIR]
//   orvel-server --help | --version
// With no arguments the program runs with the folder of its executable as the
// app folder and shows its window when a display is available.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::shell {

// The per-user app folder's place in the user's data folder.
inline constexpr std::string_view kUserAppFolderName = "orvel-server/www";

struct CommandLine {
  // Absolute, lexically normal, ending with exactly one "/".
  std::string app_folder;
  // The app folder is the per-user one (no --app-folder, and the executable
  // lies in a bin/ folder); it is made on first use.
  bool user_app_folder = false;
  // --seed: an empty app folder gets a welcome page and a main.ini first
  // (SeedEmptyAppFolder), as the system service's folder on its first start.
  bool seed = false;
  // --port N and --address A: used for this run instead of main.ini's Port
  // and Address, and never written back.
  std::optional<int32_t> port;
  std::optional<std::string> address;
  // --check: read the settings, try the database, list the apps and every
  // problem, and end without listening (check_command.h).
  bool check = false;
  bool headless = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
  // --new-app NAME [DIR]: write the folder of a new app and end (new_app.h).
  // The name is empty when the option is not given; the folder is DIR as
  // given, or empty for ./NAME.
  std::string new_app_name;
  std::string new_app_folder;
  // --c: the new app's plug-ins are written in C instead of C++.
  bool new_app_in_c = false;
};

// A command line that cannot be understood; what() says why. The caller prints
// it with UsageText() on stderr and exits with status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses argv[1] to argv[argc - 1]. "--app-folder DIR" and "--app-folder=DIR"
// set the app folder (the last one given wins); without either it is
// DefaultAppFolder of /proc/self/exe and the environment's XDG_DATA_HOME and
// HOME, except with --new-app, which serves nothing. "-h" is "--help".
// "--new-app NAME" and "--new-app=NAME" take DIR from the next argument when
// it is no option. "--port N" takes a decimal port 0-65535 (0: a free port
// the system picks), "--address A" what platform::ParseListenAddress reads;
// both also in the "--option=value" form. Throws UsageError on an unknown
// option, a stray argument, a missing or empty DIR, a port or address that
// cannot be read, or a missing NAME or one IsNewAppName refuses;
// std::system_error when the executable's or the current folder's path cannot
// be found.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The folder part of an absolute executable path with its final "/": the
// folder "/" for an executable at the root (never "//").
std::string AppFolderFromExecutable(std::string_view exe_path);

// Whether an executable in `folder` (absolute, ending with "/") is an
// installed one: the folder is a bin/ or sbin/ folder of the system or of a
// prefix (/usr/bin/, /usr/local/bin/, /opt/x/bin/, ~/.local/bin/). Such a
// folder holds programs, not a site, so it is never the app folder.
bool IsProgramFolder(std::string_view folder);

// The per-user app folder, "orvel-server/www/" in the user's data folder:
// $XDG_DATA_HOME when it is set and absolute, else $HOME/.local/share.
// Throws std::runtime_error when neither is usable.
std::string UserAppFolder(const char* xdg_data_home, const char* home);

// The app folder without --app-folder: the executable's folder for a
// self-contained folder (a build folder, an unpacked archive), the per-user
// folder for an installed executable (IsProgramFolder).
std::string DefaultAppFolder(std::string_view exe_path, const char* xdg_data_home, const char* home);

// `dir` made absolute against `current_dir` (an absolute path), without "." or
// ".." segments or repeated slashes (".." at the root stays at the root), with
// exactly one trailing "/". Purely lexical: symbolic links are not resolved.
std::string AppFolderFromArgument(std::string_view dir, std::string_view current_dir);

// The usage lines, without a line end after the last.
std::string UsageText();

// What --help prints: the usage line, what each option does, where the app
// folder and main.ini are, and how to get the window or run headless; it
// ends with a line end.
std::string HelpText();

}  // namespace orvel::shell
