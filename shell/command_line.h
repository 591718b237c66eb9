#pragma once
// The program's command line:
//   orvel-server [--app-folder DIR] [--headless] [--quiet] [--help] [--version]
// With no arguments the program runs with the folder of its executable as the
// app folder and shows its window when a display is available.

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::shell {

struct CommandLine {
  // Absolute, lexically normal, ending with exactly one "/".
  std::string app_folder;
  bool headless = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
};

// A command line that cannot be understood; what() says why. The caller prints
// it with UsageText() on stderr and exits with status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses argv[1] to argv[argc - 1]. "--app-folder DIR" and "--app-folder=DIR"
// set the app folder (the last one given wins); without either it is the
// folder of /proc/self/exe. Throws UsageError on an unknown option, a stray
// argument or a missing or empty DIR; std::system_error when the executable's
// or the current folder's path cannot be found.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The folder part of an absolute executable path with its final "/": the
// folder "/" for an executable at the root (never "//").
std::string AppFolderFromExecutable(std::string_view exe_path);

// `dir` made absolute against `current_dir` (an absolute path), without "." or
// ".." segments or repeated slashes (".." at the root stays at the root), with
// exactly one trailing "/". Purely lexical: symbolic links are not resolved.
std::string AppFolderFromArgument(std::string_view dir, std::string_view current_dir);

// The usage line, without a line end.
std::string UsageText();

}  // namespace orvel::shell
