#include "shell/window_front_end.h"

#include <QApplication>
#include <QString>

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
#include "shell/error_text.h"
#include "shell/message_boxes.h"
#include "shell/orvel_serv_form.h"
#include "shell/service.h"
#include "shell/settings.h"
#include "shell/window_choice.h"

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

  platform::EventLoop loop;
  int exit_status = 0;
  {
    // The plug-in host comes before the window and goes after it: it opens
    // the shared database connection, and each failed open attempt is shown
    // before the window; start-up goes on either way. Later reports (a
    // connection lost while running) go to stderr, where a box would hold
    // the service up.
    const auto print = [](const std::string& text) {
      std::fprintf(stderr, "%s: %s\n", std::string(kProgramName).c_str(), apps::EscapeForTerminal(text).c_str());
    };
    bool starting = true;
    std::unique_ptr<apps::PluginHost> plugins;
    try {
      plugins = std::make_unique<apps::PluginHost>(loop, PluginHostSettings(command_line.app_folder));
      plugins->OnReport = [&starting, &print](const std::string& text) {
        if (starting)
          ShowErrorBox(nullptr, text);
        else
          print(text);
      };
      plugins->OnFailure = print;
      plugins->Start();
    } catch (...) {
      ShowErrorBox(nullptr, std::current_exception());
      return 1;
    }
    plugins->WaitReady(kHostStartLimit);
    starting = false;
    TOrvelServForm form(loop, command_line.app_folder, *plugins);
    form.PluginHostPid = [&plugins] { return plugins->Pid(); };
    form.OnRefresh = [&plugins] { plugins->Restart(); };
    plugins->OnReady = [&form](pid_t) { form.PluginHostReady(); };
    plugins->OnFailure = [&form, &print](const std::string& text) {
      print(text);
      form.ShowPluginFailure(text);
    };
    form.HttpService().OneRunPort = command_line.port;
    form.HttpService().OneRunAddress = command_line.address;
    form.HttpService().OnReadSettings = [&plugins, &form] {
      plugins->SetTimeLimit(form.HttpService().PluginTimeLimitSeconds);
    };
    // SIGINT and SIGTERM close the window, as its close button does.
    platform::SignalWatcher signals(loop, {SIGINT, SIGTERM}, [&form](int) { form.close(); });
    form.show();
    exit_status = QApplication::exec();
    // A plug-in call still running gets a few seconds, then the host ends.
    plugins->Stop();
  }
  return exit_status;
}

}  // namespace orvel::shell
