#include "shell/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "server/normalise_path.h"

namespace orvel::shell {

namespace {

constexpr std::string_view kAppFolderOption = "--app-folder";
constexpr std::string_view kSelfExecutable = "/proc/self/exe";

std::string ReadSelfExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t length = ::readlink(kSelfExecutable.data(), buffer, sizeof buffer);
  if (length < 0) throw std::system_error(errno, std::generic_category(), std::string(kSelfExecutable));
  // readlink(2) cuts a longer target silently; a full buffer may be cut.
  if (static_cast<std::size_t>(length) == sizeof buffer) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), std::string(kSelfExecutable));
  }
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string CurrentFolder() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "current folder");
  }
  return buffer;
}

std::string FolderArgument(std::string_view dir) {
  if (dir.empty()) throw UsageError(std::string(kAppFolderOption) + " needs a folder");
  // Only a relative folder needs the current one.
  return AppFolderFromArgument(dir, dir.starts_with('/') ? std::string_view("/") : CurrentFolder());
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--headless") {
      line.headless = true;
    } else if (arg == "--quiet") {
      line.quiet = true;
    } else if (arg == "--help") {
      line.help = true;
    } else if (arg == "--version") {
      line.version = true;
    } else if (arg == kAppFolderOption) {
      // As with getopt, the next argument is the folder whatever it looks like.
      if (i + 1 >= argc) throw UsageError(std::string(kAppFolderOption) + " needs a folder");
      line.app_folder = FolderArgument(argv[++i]);
    } else if (arg.starts_with(kAppFolderOption) && arg[kAppFolderOption.size()] == '=') {
      line.app_folder = FolderArgument(arg.substr(kAppFolderOption.size() + 1));
    } else if (arg.starts_with('-')) {
      throw UsageError("unknown option " + std::string(arg));
    } else {
      throw UsageError("unexpected argument " + std::string(arg));
    }
  }
  if (line.app_folder.empty()) line.app_folder = AppFolderFromExecutable(ReadSelfExecutablePath());
  return line;
}

std::string AppFolderFromExecutable(std::string_view exe_path) {
  std::size_t slash = exe_path.rfind('/');
  if (slash == std::string_view::npos) return "/";
  return std::string(exe_path.substr(0, slash + 1));
}

std::string AppFolderFromArgument(std::string_view dir, std::string_view current_dir) {
  std::string joined;
  if (!dir.starts_with('/')) {
    joined = current_dir;
    joined += '/';
  }
  joined += dir;

  std::string folder = server::NormaliseFolderPath(joined);
  folder += '/';
  return folder;
}

std::string UsageText() {
  return "usage: orvel-server [--app-folder DIR] [--headless] [--quiet] [--help] [--version]";
}

}  // namespace orvel::shell
