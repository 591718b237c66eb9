#include "shell/window_front_end.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLocale>
#include <QString>
#include <QTranslator>

#include <chrono>
#include <csignal>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "apps/plugin_host.h"
#include "apps/request_log.h"
#include "platform/crash_report.h"
#include "platform/event_loop.h"
#include "platform/process_limits.h"
#include "platform/profile.h"
#include "platform/signal_watcher.h"
#include "shell/control_window.h"
#include "shell/error_text.h"
#include "shell/loop_notifier.h"
#include "shell/message_boxes.h"
#include "shell/service.h"
#include "shell/settings.h"
#include "shell/window_choice.h"
#include "shell/window_language.h"

namespace orvel::shell {
namespace {

QString FromText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// How long start-up waits for the plug-in host to open the database before
// the window opens all the same (the host's reports then come later).
constexpr std::chrono::milliseconds kHostStartLimit{30000};

// Qt's own warnings (a platform plug-in's complaint, say) go to stderr as
// every other line of the program does: one line each, after its name, and
// marked as Qt's.
void PrintQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtDebugMsg) return;
  for (const QString& line : message.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    std::fprintf(stderr, "%s: Qt: %s\n", std::string(kProgramName).c_str(),
                 apps::EscapeForTerminal(line.toUtf8().toStdString()).c_str());
  }
  if (type == QtFatalMsg) std::abort();
}

}  // namespace

void NameApplication() {
  // Only the application name is set. Qt appends a display name, once one is
  // set, to the title of every window (the main window's caption would read
  // "Orvel Server V0.9 — Quarlo Server"); without one, window titles stay
  // exactly as given, and the boxes carry the application title as their own.
  QApplication::setApplicationName(FromText(kApplicationTitle));
}

int ShowStartupError(const std::string& text, int& argc, char** argv) {
  qInstallMessageHandler(PrintQtMessage);
  QApplication application(argc, argv);
  ReleaseDisplayProbe();
  NameApplication();
  ShowErrorBox(nullptr, text);
  return 1;
}

int RunUntilClosed(ControlWindow& window, const bool& ending) {
  bool running = false;
  window.OnClosed = [&running] {
    if (running) QCoreApplication::exit(0);
  };
  window.show();
  int status = 0;
  if (!window.Closed() && !ending) {
    running = true;
    status = QApplication::exec();
  }
  window.OnClosed = nullptr;
  return status;
}

int RunWindow(const CommandLine& command_line, int& argc, char** argv) {
  // Should the program itself crash, it says so on stderr. Plug-ins run in
  // the plug-in host and cannot crash it.
  platform::InstallCrashHandlers(kProgramName);
  platform::IgnoreBrokenPipes();
  platform::RaiseDescriptorLimit();
  platform::BlockSignals({SIGINT, SIGTERM});  // before Qt starts threads of its own
  qInstallMessageHandler(PrintQtMessage);
  QApplication application(argc, argv);
  ReleaseDisplayProbe();
  NameApplication();
  const std::unique_ptr<QTranslator> translation = InstallWindowTranslation(QLocale::system());

  platform::EventLoop loop;
  int exit_status = 0;
  {
    // SIGINT and SIGTERM end the program as closing the window does,
    // whatever it is doing: waiting for the plug-in host, or showing a box
    // (a failed database open at start, a settings problem, a malformed
    // escape). Every loop, the boxes' own included, returns at once; the
    // window then shuts down when it goes, once nothing of it is on the stack
    // any more. The watcher runs from here on; until the window drives the
    // event loop, a notifier of its own lets it run inside a box's loop.
    bool ending = false;
    platform::SignalWatcher signals(loop, {SIGINT, SIGTERM}, [&ending, &loop](int) {
      ending = true;
      loop.Quit();
      QCoreApplication::exit(0);
    });
    std::optional<LoopNotifier> start_notifier(std::in_place, loop);

    // The plug-in host comes before the window and goes after it: it opens
    // the shared database connection, and each failed open attempt goes to
    // stderr and is shown in a box before the window; start-up goes on
    // either way. Later reports (a connection lost while running) go to
    // stderr only, where a box would hold the service up.
    const auto print = [](const std::string& text) {
      std::fprintf(stderr, "%s: %s\n", std::string(kProgramName).c_str(), apps::EscapeForTerminal(text).c_str());
      std::fflush(stderr);
    };
    bool starting = true;
    std::unique_ptr<apps::PluginHost> plugins;
    try {
      plugins = std::make_unique<apps::PluginHost>(loop, PluginHostSettings(command_line.app_folder));
      plugins->OnReport = [&starting, &ending, &print](const std::string& text) {
        print(text);
        if (starting && !ending) ShowErrorBox(nullptr, text);
      };
      plugins->OnFailure = print;
      plugins->Start();
    } catch (...) {
      ShowErrorBox(nullptr, std::current_exception());
      return 1;
    }
    plugins->WaitReady(kHostStartLimit);
    starting = false;
    start_notifier.reset();
    if (!ending) {
      ControlWindow window(loop, command_line.app_folder, *plugins);
      window.PluginHostPid = [&plugins] { return plugins->Pid(); };
      window.OnRefresh = [&plugins] { plugins->Restart(); };
      plugins->OnReady = [&window](pid_t) { window.PluginHostReady(); };
      window.DatabaseLine = [&plugins] {
        const auto& status = plugins->DatabaseStatus();
        return status ? status->text : std::string();
      };
      plugins->OnDatabaseStatus = [&window] { window.DatabaseStatusChanged(); };
      plugins->OnFailure = [&window, &print](const std::string& text) {
        print(text);
        window.ShowPluginFailure(text);
      };
      window.HttpService().OneRunPort = command_line.port;
      window.HttpService().OneRunAddress = command_line.address;
      window.HttpService().OnReadSettings = [&plugins, &window] {
        plugins->SetTimeLimit(window.HttpService().PluginTimeLimitSeconds);
      };
      exit_status = RunUntilClosed(window, ending);
      plugins->OnReady = nullptr;
      plugins->OnDatabaseStatus = nullptr;
      plugins->OnFailure = print;
    }
    // A plug-in call still running gets a few seconds, then the host ends.
    plugins->Stop();
  }
  return exit_status;
}

}  // namespace orvel::shell
