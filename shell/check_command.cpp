/*
 * Checks an app folder without serving it and prints what it finds: the folder, the settings, the
 * database and the apps, in that order. RunCheck hands its findings to a Report, which writes
 * facts to standard output and problems to standard error, and turns the problem count into the
 * exit status. A missing per-user folder or one that cannot be served ends the run early, while
 * settings warnings and a database failure are counted and the run goes on.
 */
#include "shell/check_command.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "apps/app_catalogue.h"
#include "apps/plugin_host.h"
#include "apps/request_log.h"
#include "platform/event_loop.h"
#include "platform/profile.h"
#include "platform/regular_file.h"
#include "shell/app_folder.h"
#include "shell/error_text.h"
#include "shell/service.h"
#include "shell/settings.h"

namespace orvel::shell {
namespace {

// How long the check waits for the plug-in host to open the database: as
// long as a start waits.
constexpr std::chrono::milliseconds kHostStartLimit{30000};

// Texts pass through EscapeForTerminal because they can hold file names and settings values, which
// may contain control characters.
class Report {
 public:
  void Line(const std::string& text) { std::printf("%s\n", apps::EscapeForTerminal(text).c_str()); }
  void Problem(const std::string& text) {
    ++problems_;
    std::fprintf(stderr, "%s: %s\n", std::string(kProgramName).c_str(), apps::EscapeForTerminal(text).c_str());
  }
  // The last line, and the exit status.
  int End() {
    if (problems_ == 0) {
      Line("No problems found.");
    } else {
      Line(std::to_string(problems_) + (problems_ == 1 ? " problem" : " problems") + " found.");
    }
    // Standard output is usually buffered when it goes to a pipe or file, so the lines are pushed
    // out before the status is returned.
    std::fflush(stdout);
    std::fflush(stderr);
    // The status is 1 however many problems there are; a count used as the status would be cut to
    // 8 bits, and 256 would read as success.
    return problems_ == 0 ? 0 : 1;
  }

 private:
  int problems_ = 0;
};

// What the plug-in host said of the database once it had tried to open it
// (its state line names the reason of a failure, so the texts of the failed
// attempts themselves are not repeated); `failure` says why there is no state.
struct DatabaseCheck {
  std::optional<apps::host_protocol::DatabaseStatus> state;
  std::string failure;
};

// Starts a plug-in host just to learn how the database is, and turns exceptions into text. On
// return `failure` has text or `state` has a value; after a timeout both may be set, and RunCheck
// looks at `failure` first.
DatabaseCheck TryDatabase(const std::string& app_folder) {
  DatabaseCheck check;
  // The host is built on this loop, so the loop stands outside the try block and outlives it.
  platform::EventLoop loop;
  try {
    apps::PluginHost host(loop, PluginHostSettings(app_folder));
    // The host's messages are dropped, since the result is taken from WaitReady and
    // DatabaseStatus. The handlers are set before Start so that they are in place while the host
    // starts.
    host.OnReport = [](const std::string&) {};
    host.OnFailure = [](const std::string&) {};
    host.Start();
    if (!host.WaitReady(kHostStartLimit)) check.failure = "the plug-in host did not get ready";
    check.state = host.DatabaseStatus();
    host.Stop(std::chrono::milliseconds(0));
  } catch (const std::exception& error) {
    check.failure = std::string("the plug-in host cannot be started: ") + error.what();
  }
  // Without this text, a ready host that gave no status would lead RunCheck to read an empty
  // optional.
  if (check.failure.empty() && !check.state) check.failure = "the plug-in host did not say how the database is";
  return check;
}

}  // namespace

int RunCheck(const CommandLine& command_line) {
  Report report;
  const std::string& app_folder = command_line.app_folder;
  report.Line("App folder: " + app_folder);
  struct stat info {};
  // Only the per-user folder may be missing without counting as a problem. Any other missing
  // folder, or a stat that fails for another reason, goes on to CheckAppFolder and is reported
  // there.
  if (command_line.user_app_folder && ::stat(app_folder.c_str(), &info) != 0 && errno == ENOENT) {
    report.Line("It does not exist yet: the first start makes it, with a welcome page and main.ini.");
    return report.End();
  }
  try {
    CheckAppFolder(app_folder);
  } catch (const std::exception& error) {
    report.Problem(error.what());
    return report.End();
  }

  const platform::Profile profile(MainIniPath(app_folder));
  const Settings settings = ReadSettings(profile);
  // A missing main.ini is mentioned in the line below but not counted as a problem.
  const bool missing = profile.ReadError() == std::errc::no_such_file_or_directory;
  report.Line("Settings: " + profile.Path() + (missing ? " (missing: the defaults apply)" : ""));
  // Warnings count as problems, so a single one makes the exit status 1.
  for (const SettingsWarning& warning : settings.warnings) report.Problem("warning: " + warning.text);
  // The command line wins over main.ini: --port 9000 with Port=8917 prints "Port: 9000 (--port)".
  const int32_t port = command_line.port.value_or(settings.port);
  const std::string address = command_line.address.value_or(settings.address);
  report.Line("Port: " + std::to_string(port) + (command_line.port ? " (--port)" : ""));
  report.Line("Address: " + address + (command_line.address ? " (--address)" : ""));

  const DatabaseCheck database = TryDatabase(app_folder);
  if (!database.failure.empty()) {
    report.Line("Database: not tried");
    report.Problem(database.failure);
  } else if (database.state->open) {
    // Drops the first word of the state text. A text without a space is printed whole, because
    // npos + 1 wraps to 0.
    report.Line("Database: " + database.state->text.substr(database.state->text.find(' ') + 1));
  } else {
    report.Line("Database: not open");
    report.Problem(database.state->text);
  }

  const std::vector<std::string> pages = apps::ListPagePlugins(app_folder);
  if (pages.empty()) report.Line("Apps: none");
  for (const std::string& page : pages) {
    // Relies on each listed name ending with the extension: with ".qrl", "shop.qrl" gives "shop".
    const std::string name = page.substr(0, page.size() - apps::kPagePluginExtension.size());
    // The path is joined without a slash, so `app_folder` must end with one. A missing request
    // plug-in is noted in the app's line and is not a problem.
    const bool request = platform::IsRegularFile(app_folder + name + ".dll");
    const std::string request_plugin = name + ".dll";
    report.Line("App " + name + ": " + page +
                (request ? ", " + request_plugin : " (no request plug-in " + request_plugin + ")"));
  }
  return report.End();
}

}  // namespace orvel::shell
