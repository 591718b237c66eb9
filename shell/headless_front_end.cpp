#include "shell/headless_front_end.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "apps/app_catalogue.h"
#include "apps/app_list_model.h"
#include "apps/get_document_handler.h"
#include "apps/page_plugin_watch.h"
#include "apps/plugin_host.h"
#include "apps/request_log.h"
#include "apps/request_text_decoder.h"
#include "platform/crash_report.h"
#include "platform/event_loop.h"
#include "platform/nonblocking_output.h"
#include "platform/process_limits.h"
#include "platform/profile.h"
#include "platform/signal_watcher.h"
#include "shell/error_text.h"
#include "shell/service.h"
#include "shell/settings.h"
#include "shell/start_failure_text.h"

namespace orvel::shell {
namespace {

constexpr uint32_t kStartDelayMs = 100;
// How long start-up waits for the plug-in host to open the database before
// it goes on without waiting (the host's reports then come later).
constexpr std::chrono::milliseconds kHostStartLimit{30000};
// How long the end of the program waits for stdout and stderr to take what
// is still buffered: long enough for a reader that is merely slow (a
// terminal, the journal) to take a full buffer, short enough that a reader
// that stopped for good does not hold up a SIGTERM.
constexpr std::chrono::milliseconds kExitFlushLimit{1000};
// A request path may hold thousands of malformed escapes, and each report
// quotes everything decoded before it: unbounded, one 64 KiB request path
// makes hundreds of megabytes of output and holds the loop while they are
// written. So one request gets this many report lines at most, each quoting
// at most kMaxQuotedBytes, and one more line says that reports were left out.
constexpr int kMaxReportsPerRequest = 8;
constexpr size_t kMaxQuotedBytes = 512;

// stdout (start-up lines and the request log) and stderr (errors), each
// written without blocking the loop: a reader that stops reading costs lines,
// never the service.
struct Terminal {
  explicit Terminal(platform::EventLoop& loop)
      : out(loop, STDOUT_FILENO, apps::FormatDroppedRowsLine),
        errors(loop, STDERR_FILENO, [](uint64_t count) {
          return "... " + std::to_string(count) + (count == 1 ? " error line was" : " error lines were") +
                 " dropped: the output was not being read";
        }) {}

  void Flush() {
    out.Flush();
    errors.Flush();
  }
  // At the end of the program, errors first, both within kExitFlushLimit.
  void FlushAtExit() {
    const auto deadline = std::chrono::steady_clock::now() + kExitFlushLimit;
    errors.FlushFor(kExitFlushLimit);
    out.FlushFor(std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  }

  platform::NonBlockingOutput out;
  platform::NonBlockingOutput errors;
};

// An error box, as one line on stderr.
void PrintError(Terminal& terminal, std::string_view text) {
  terminal.errors.AddLine(std::string(kProgramName) + ": " + apps::EscapeForTerminal(WithFinalPeriod(text)));
}

// The start of `text`, at most kMaxQuotedBytes long, cut before a UTF-8
// continuation byte so that no character is split; "..." marks a cut.
std::string Quoted(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) return apps::EscapeForTerminal(text);
  size_t end = kMaxQuotedBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return apps::EscapeForTerminal(text.substr(0, end)) + "...";
}

// A decoder message box, as one line on stderr; nobody has to close it.
// Reports are counted per request (Arm starts a request).
class PrintingNotifier : public apps::DecodeNotifier {
 public:
  explicit PrintingNotifier(platform::NonBlockingOutput& errors) : errors_(errors) {}
  void Arm() { reports_ = 0; }
  void MalformedEscape(std::string_view decoded_so_far) override {
    ++reports_;
    if (reports_ > kMaxReportsPerRequest + 1) return;
    if (reports_ > kMaxReportsPerRequest) {
      errors_.AddLine(std::string(kProgramName) +
                      ": further malformed escapes in this request path are not reported");
    } else {
      errors_.AddLine(std::string(kProgramName) +
                      ": malformed escape in a request path; decoded so far: " + Quoted(decoded_so_far));
    }
  }

 private:
  platform::NonBlockingOutput& errors_;
  int reports_ = 0;
};

// What the start line says of the shared database connection: open, or why
// not, as the plug-in host said it.
std::string DatabaseLine(const apps::PluginHost& plugins) {
  const auto& status = plugins.DatabaseStatus();
  return status ? apps::EscapeForTerminal(status->text) : std::string("database not opened yet");
}

}  // namespace

int RunHeadless(const CommandLine& command_line) {
  // The refresh signal waits for the SignalWatcher from the start: its
  // default action would end the program. Blocked before a database driver
  // may start threads of its own, which inherit the block.
  platform::BlockSignals({SIGHUP});
  platform::IgnoreBrokenPipes();
  platform::RaiseDescriptorLimit();
  // Should the program itself crash, the lines already made are written out
  // first. Plug-ins run in the plug-in host and cannot crash it.
  platform::InstallCrashHandlers(kProgramName);
  const std::string& app_folder = command_line.app_folder;
  platform::EventLoop loop;
  Terminal terminal(loop);
  const platform::ScopedCrashFlush crash_flush_out(terminal.out);
  const platform::ScopedCrashFlush crash_flush_errors(terminal.errors);
  loop.SetErrorHandler([&](std::exception_ptr error) { PrintError(terminal, ErrorBoxText(error)); });
  int exit_status = 0;
  {
    // The plug-in host comes first: it opens the shared database connection,
    // relative to the folder the program was started in, and its reports of
    // a failure come before anything else; start-up goes on either way.
    const auto report = [&](const std::string& text) { PrintError(terminal, text); };
    std::unique_ptr<apps::PluginHost> plugins;
    try {
      plugins = std::make_unique<apps::PluginHost>(loop, PluginHostSettings(app_folder));
      plugins->OnReport = report;
      plugins->OnFailure = report;
      plugins->Start();
    } catch (...) {
      PrintError(terminal, "the plug-in host cannot be started: " + ErrorBoxText(std::current_exception()));
      terminal.FlushAtExit();
      return 1;
    }
    plugins->WaitReady(kHostStartLimit);

    Service service(loop, app_folder);
    service.OneRunPort = command_line.port;
    service.OneRunAddress = command_line.address;
    server::HttpServer& server = service.Server();

    apps::RequestLogModel log;
    PrintingNotifier notifier(terminal.errors);
    apps::GetDocumentHandler get_document(log, notifier, app_folder, *plugins);
    // Each row is printed once it is complete: a JSON request's when its
    // plug-in has answered.
    get_document.RowComplete() = [&](const apps::RequestLogRow& row) {
      if (!command_line.quiet) terminal.out.AddLine(apps::FormatLogLine(row));
    };
    server.OnGetDocument = [&](server::HttpServer& sender, server::HttpConnection& client) {
      notifier.Arm();
      return get_document(sender, client);
    };

    apps::AppListModel app_list;
    apps::AppCatalogue catalogue;
    // One line per app with its page address, once the pages are written and
    // the server listens: at start, and after each refresh.
    bool listening = false;
    auto print_apps = [&] {
      if (!listening || catalogue.Building()) return;
      for (const apps::AppListItem& item : app_list.Items()) {
        const std::string address = apps::OpenPageAddress(service.PageHost(), service.ServerPort(), item.caption);
        terminal.out.AddLine("app " + apps::EscapeForTerminal(item.caption) + ": " +
                             apps::EscapeForTerminal(address));
      }
    };
    bool refreshing = false;
    const apps::AppCatalogue::BuildDone built = [&](std::exception_ptr error) {
      if (error) PrintError(terminal, ErrorBoxText(error));
      if (refreshing) {
        refreshing = false;
        terminal.out.AddLine(std::string(kProgramCaption) + " read the apps of " +
                             apps::EscapeForTerminal(app_folder) + " again");
      }
      print_apps();
    };
    server.OnServerStarted = [&](server::HttpServer& sender) {
      // The plug-in host's process id, for a debugger to attach to.
      const pid_t host = plugins->Pid();
      terminal.out.AddLine(std::string(kProgramCaption) +
                           (host > 0 ? ", plug-ins in process " + std::to_string(host) : ", no plug-in host running") +
                           ", serving " + apps::EscapeForTerminal(app_folder) + " on port " +
                           std::to_string(sender.BoundPort()) + " of " + sender.BoundAddressText() + "; " +
                           DatabaseLine(*plugins));
      listening = true;
      print_apps();
      // The service goes on when the settings cannot be written back; one
      // line says why, as the port stays unsaved.
      try {
        service.WriteSettings();
      } catch (...) {
        PrintError(terminal, "the settings were not written back: " + ErrorBoxText(std::current_exception()));
      }
    };

    // A page plug-in added, replaced or removed while the program runs has
    // its app brought up to date on its own: one line says what happened,
    // and the app lines follow as after a refresh.
    apps::PagePluginWatch page_watch(loop, app_folder, catalogue, app_list, *plugins);
    page_watch.OnUpdated = [&](const apps::AppCatalogue::UpdateOutcome& update) {
      if (update.error) PrintError(terminal, ErrorBoxText(update.error));
      const std::string app = apps::EscapeForTerminal(update.app_name);
      switch (update.kind) {
        case apps::AppCatalogue::UpdateKind::kRendered:
          terminal.out.AddLine(std::string(kProgramCaption) + " rendered the page of app " + app + " again");
          break;
        case apps::AppCatalogue::UpdateKind::kAdded:
          terminal.out.AddLine(std::string(kProgramCaption) + " rendered the page of the new app " + app);
          break;
        case apps::AppCatalogue::UpdateKind::kDropped:
          terminal.out.AddLine(std::string(kProgramCaption) + " dropped app " + app + ": its page plug-in is gone");
          break;
        case apps::AppCatalogue::UpdateKind::kFailed:
          terminal.out.AddLine(std::string(kProgramCaption) + " dropped app " + app + ": its page could not be rendered");
          break;
        case apps::AppCatalogue::UpdateKind::kNone:
          return;
      }
      print_apps();
    };

    // SIGHUP is the refresh command: a new plug-in host (with the database
    // opened anew), the app folder read again and every app's page rendered
    // again, so apps added or removed since take effect without a restart.
    platform::SignalWatcher signals(loop, {SIGINT, SIGTERM, SIGHUP}, [&](int signal) {
      if (signal != SIGHUP) {
        loop.Quit();
        return;
      }
      plugins->Restart();
      refreshing = true;
      page_watch.Start();
      catalogue.Build(app_folder, app_list, *plugins, built);
    });

    // Before serving: the settings (port, AutoHide, the plug-ins' time
    // limit) and the app catalogue, whose pages are rendered as the host
    // gets to them; the service starts meanwhile.
    try {
      service.ReadSettings();
    } catch (...) {
      PrintError(terminal, ErrorBoxText(std::current_exception()));
    }
    plugins->SetTimeLimit(service.PluginTimeLimitSeconds);
    // Watched before the first listing, so that no change falls between.
    if (!page_watch.Start())
      PrintError(terminal, "the app folder cannot be watched: pages follow their plug-ins only on a refresh (SIGHUP)");
    catalogue.Build(app_folder, app_list, *plugins, built);

    platform::LoopTimer start_timer(loop, kStartDelayMs, [&] {
      std::exception_ptr error = service.StartCommand();
      if (error && !server.Listening()) {
        const std::string line =
            StartFailureLine(service.ServerPort(), error, MainIniPath(app_folder), service.ListenAddress());
        terminal.errors.AddLine(std::string(kProgramName) + ": " + apps::EscapeForTerminal(line));
        exit_status = 1;
        loop.Quit();
      }
    });
    start_timer.SetPeriodic(false);
    start_timer.Start();

    // Lines are buffered and written once per turn, as far as the outputs
    // take them; the rest goes out when the loop reports room.
    while (!loop.QuitRequested()) {
      loop.RunOnce(-1);
      terminal.Flush();
    }
    // Ending the program: the server goes first, its connections dropped
    // without disconnect events; a plug-in call still running gets a few
    // seconds, then the host ends.
    server.OnServerStopped = nullptr;
    server.OnClientDisconnect = nullptr;
    server.Stop();
    plugins->Stop();
  }
  terminal.FlushAtExit();
  return exit_status;
}

}  // namespace orvel::shell
