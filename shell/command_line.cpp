/*
 * Turns the program's arguments into a CommandLine and works out which folder is the app folder.
 * ParseCommandLine walks the arguments once and hands each value to a small checker, which returns
 * the accepted value or throws UsageError; checks that span several options wait until the walk is
 * over. An app folder given by the user and the per-user one both pass through
 * AppFolderFromArgument, so they end up in the same form. The folder functions take the executable
 * path and environment values as parameters and keep no state.
 */
#include "shell/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "platform/listen_address.h"
#include "server/normalise_path.h"
#include "shell/new_app.h"
#include "shell/private_files.h"

namespace orvel::shell {

namespace {

constexpr std::string_view kAppFolderOption = "--app-folder";
constexpr std::string_view kNewAppOption = "--new-app";
constexpr std::string_view kPortOption = "--port";
constexpr std::string_view kAddressOption = "--address";

std::string CurrentFolder() {
  char buffer[PATH_MAX];
  // A path that does not fit in the buffer makes getcwd fail too, so it ends in the exception and
  // is never cut short.
  if (::getcwd(buffer, sizeof buffer) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "current folder");
  }
  return buffer;
}

std::string FolderArgument(std::string_view dir) {
  // An empty folder has to be refused here: AppFolderFromArgument would join it to the current
  // folder and quietly serve that. The string made by CurrentFolder lives until the call below has
  // returned, so passing it as a view is sound.
  if (dir.empty()) throw UsageError(std::string(kAppFolderOption) + " needs a folder");
  // Only a relative folder needs the current one.
  return AppFolderFromArgument(dir, dir.starts_with('/') ? std::string_view("/") : CurrentFolder());
}

std::string NewAppName(std::string_view name) {
  if (!IsNewAppName(name)) {
    throw UsageError(std::string(kNewAppOption) + " needs an app name of up to " +
                     std::to_string(kMaxNewAppNameBytes) +
                     " letters, digits, '-' and '_', not beginning with '-': \"" + std::string(name) + "\"");
  }
  return std::string(name);
}

int32_t PortArgument(std::string_view text) {
  int32_t port = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars skips no spaces and takes no "+", and it stops at the first character that is no
  // digit, hence the test of `end`: "80x" parses as 80 but leaves "x" over. "70000" fits an
  // int32_t and fails only the range test, while "99999999999" fails with an error code.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
    throw UsageError(std::string(kPortOption) + " needs a port from 0 to 65535: \"" + std::string(text) + "\"");
  return port;
}

std::string AddressArgument(std::string_view text) {
  // The parsed address serves only as a yes or no; the text itself is kept as typed.
  if (text.empty() || !platform::ParseListenAddress(text))
    throw UsageError(std::string(kAddressOption) +
                     " needs a numeric IPv4 or IPv6 address, localhost or *: \"" + std::string(text) + "\"");
  return std::string(text);
}

// The value of "--option VALUE" or "--option=VALUE" when `arg` is that
// option, taking the next argument for the first form; nullopt for another
// option.
std::optional<std::string_view> OptionValue(std::string_view option, std::string_view arg, int argc,
                                            const char* const* argv, int& i) {
  if (arg == option) {
    if (i + 1 >= argc) throw UsageError(std::string(option) + " needs a value");
    // Moving the caller's index on keeps the value from being read again as an argument. Whatever
    // follows is taken, so "--port --check" fails on the port "--check" rather than starting a
    // check.
    return std::string_view(argv[++i]);
  }
  // For "--port=80" the "=" is at index 6 and the value starts at 7. "--portable" has no "="
  // there, so it yields nullopt and ends as an unknown option. "--port=" yields an empty value,
  // which the argument checkers refuse.
  if (arg.starts_with(option) && arg.size() > option.size() && arg[option.size()] == '=')
    return arg.substr(option.size() + 1);
  return std::nullopt;
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--headless") {
      line.headless = true;
    } else if (arg == "--check") {
      line.check = true;
    } else if (const auto port = OptionValue(kPortOption, arg, argc, argv, i)) {
      line.port = PortArgument(*port);
    } else if (const auto address = OptionValue(kAddressOption, arg, argc, argv, i)) {
      line.address = AddressArgument(*address);
    } else if (arg == "--c") {
      line.new_app_in_c = true;
    } else if (arg == "--quiet") {
      line.quiet = true;
    } else if (arg == "--seed") {
      line.seed = true;
    } else if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else if (arg == "--version") {
      line.version = true;
    } else if (arg == kAppFolderOption) {
      // As with getopt, the next argument is the folder whatever it looks like.
      if (i + 1 >= argc) throw UsageError(std::string(kAppFolderOption) + " needs a folder");
      line.app_folder = FolderArgument(argv[++i]);
    } else if (arg.starts_with(kAppFolderOption) && arg[kAppFolderOption.size()] == '=') {
      line.app_folder = FolderArgument(arg.substr(kAppFolderOption.size() + 1));
    } else if (arg == kNewAppOption || (arg.starts_with(kNewAppOption) && arg[kNewAppOption.size()] == '=')) {
      if (arg == kNewAppOption) {
        if (i + 1 >= argc) throw UsageError(std::string(kNewAppOption) + " needs an app name");
        line.new_app_name = NewAppName(argv[++i]);
      } else {
        line.new_app_name = NewAppName(arg.substr(kNewAppOption.size() + 1));
      }
      // DIR is optional, so an argument that begins with "-" is left for the next round:
      // "--new-app shop --c" sets no folder. A folder whose name begins with "-" has to be written
      // as "./-name".
      if (i + 1 < argc && argv[i + 1][0] != '-') line.new_app_folder = argv[++i];
    } else if (arg.starts_with('-')) {
      throw UsageError("unknown option " + std::string(arg));
    } else {
      throw UsageError("unexpected argument " + std::string(arg));
    }
  }
  // Tested after the loop so that "--c" may stand before or after "--new-app".
  if (line.new_app_in_c && line.new_app_name.empty()) throw UsageError("--c goes with --new-app");
  // The default is worked out only when it is needed, because finding it can throw, for instance
  // when neither XDG_DATA_HOME nor HOME is usable.
  if (line.app_folder.empty() && line.new_app_name.empty()) {
    const std::string exe_path = SelfExecutablePath();
    line.app_folder = DefaultAppFolder(exe_path, std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
    // The two differ only when DefaultAppFolder turned away from the executable's folder:
    // /usr/bin/ against /home/u/.local/share/orvel-server/www/.
    line.user_app_folder = line.app_folder != AppFolderFromExecutable(exe_path);
  }
  return line;
}

bool IsProgramFolder(std::string_view folder) {
  if (folder.ends_with('/')) folder.remove_suffix(1);
  // For the root folder nothing is left after the slash is removed; rfind then gives npos, npos +
  // 1 wraps to 0, and the empty name matches neither word.
  const std::string_view last = folder.substr(folder.rfind('/') + 1);
  return last == "bin" || last == "sbin";
}

std::string UserAppFolder(const char* xdg_data_home, const char* home) {
  // The XDG base directory rules: a relative XDG_DATA_HOME is ignored.
  std::string data;
  // An empty variable fails the "/" test like a relative one, so it counts as unset.
  if (xdg_data_home != nullptr && xdg_data_home[0] == '/') {
    data = xdg_data_home;
  } else if (home != nullptr && home[0] == '/') {
    data = std::string(home) + "/.local/share";
  } else {
    throw std::runtime_error("no per-user data folder: neither XDG_DATA_HOME nor HOME is set to an absolute path;"
                             " name the app folder with --app-folder");
  }
  // `data` is absolute, so the "/" passed as current folder is not used. The call is there to tidy
  // the path, such as the double slash left by a variable that ends with "/".
  return AppFolderFromArgument(data + "/" + std::string(kUserAppFolderName), "/");
}

std::string DefaultAppFolder(std::string_view exe_path, const char* xdg_data_home, const char* home) {
  std::string folder = AppFolderFromExecutable(exe_path);
  // The environment values matter only for a program folder; elsewhere the program starts without
  // them.
  return IsProgramFolder(folder) ? UserAppFolder(xdg_data_home, home) : folder;
}

std::string AppFolderFromExecutable(std::string_view exe_path) {
  std::size_t slash = exe_path.rfind('/');
  if (slash == std::string_view::npos) return "/";
  // Keeping the slash makes "/orvel-server" give "/" with no special case.
  return std::string(exe_path.substr(0, slash + 1));
}

std::string AppFolderFromArgument(std::string_view dir, std::string_view current_dir) {
  std::string joined;
  if (!dir.starts_with('/')) {
    joined = current_dir;
    joined += '/';
  }
  joined += dir;

  // "../site" against "/srv/app" is joined as "/srv/app/../site" and becomes "/srv/site/". The
  // slash is added unconditionally, so the single final "/" relies on NormaliseFolderPath
  // returning none, even for the root.
  std::string folder = server::NormaliseFolderPath(joined);
  folder += '/';
  return folder;
}

std::string UsageText() {
  return "usage: orvel-server [--app-folder DIR] [--seed] [--port N] [--address A] [--headless] [--quiet]\n"
         "       orvel-server --check [--app-folder DIR] [--port N] [--address A]\n"
         "       orvel-server --new-app NAME [DIR] [--c]\n"
         "       orvel-server -h|--help|--version";
}

// The ports and the per-user path are written out in this text, not taken from constants: a change
// to kUserAppFolderName or to a default has to be repeated here.
std::string HelpText() {
  return UsageText() + "\n"
         "Publishes the web apps of an app folder over HTTP.\n"
         "\n"
         "  --app-folder DIR  serve DIR: its files, its apps (NAME.qrl page and NAME.dll request\n"
         "                    plug-ins) and its settings file DIR/main.ini. Without it: the\n"
         "                    program's own folder, or, for an installed program, the per-user\n"
         "                    folder $XDG_DATA_HOME/orvel-server/www/ (by default\n"
         "                    ~/.local/share/orvel-server/www/), made on first use with a\n"
         "                    welcome page, port 8917 and Address=localhost.\n"
         "  --seed            when the app folder is empty (or missing), put a welcome page and\n"
         "                    a main.ini with port 8917 (every address) into it first; the\n"
         "                    system service starts so on the empty folder systemd makes for it\n"
         "  --port N          listen on port N (0: a free port, named in the start line) for\n"
         "                    this run; main.ini keeps its own Port\n"
         "  --address A       listen on A for this run: a numeric IPv4 or IPv6 address,\n"
         "                    localhost (127.0.0.1 and ::1) or * (every address)\n"
         "  --check           read main.ini, try the database, list the apps and every problem\n"
         "                    found, and end without serving: exit status 0 when there is\n"
         "                    none, 1 otherwise\n"
         "  --headless        run without the window, logging requests on stdout; this is also\n"
         "                    what happens when there is no display (DISPLAY, WAYLAND_DISPLAY)\n"
         "  --quiet           headless: do not print the request log\n"
         "  -h, --help        print this help\n"
         "  --version         print the program's name and version\n"
         "  --new-app NAME [DIR]  write a new app into DIR (default ./NAME): its CMakeLists.txt,\n"
         "                    a page and a request plug-in in C++ (in C with --c) that keep a\n"
         "                    list in the server's database, a style sheet and a README saying\n"
         "                    how to build and install them with the SDK. NAME is made of\n"
         "                    letters, digits, '-' and '_'; DIR must be new or empty.\n"
         "\n"
         "main.ini, section [Main]: Port (default 80), Address (default: every IPv4 and IPv6\n"
         "address), AutoHide and PluginTimeLimit; section [Database]: ConnectionString, an\n"
         "ODBC connection string. Comments stand on lines of their own, after \";\". Every\n"
         "problem in the file is named on stderr at start. See orvel-server(1).\n";
}

}  // namespace orvel::shell
