#include "shell/window_front_end.h"

#include <QApplication>
#include <QString>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "apps/request_log.h"
#include "platform/crash_report.h"
#include "platform/event_loop.h"
#include "platform/process_limits.h"
#include "platform/profile.h"
#include "platform/signal_watcher.h"
#include "shell/data_module.h"
#include "shell/error_text.h"
#include "shell/message_boxes.h"
#include "shell/orvel_serv_form.h"
#include "shell/settings.h"
#include "shell/window_choice.h"

namespace orvel::shell {
namespace {

QString FromText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

void NameApplication() {
  // Only the application name is set. Qt appends a display name, once one is
  // set, to the title of every window (the main window's caption would read
  // "Orvel Server V0.9 — Quarlo Server"); without one, window titles stay
  // exactly as given, and the boxes carry the application title as their own.
  QApplication::setApplicationName(FromText(kApplicationTitle));
}

int ShowStartupError(const std::string& text, int& argc, char** argv) {
  QApplication application(argc, argv);
  ReleaseDisplayProbe();
  NameApplication();
  ShowErrorBox(nullptr, text);
  return 1;
}

int RunWindow(const CommandLine& command_line, int& argc, char** argv) {
  // A plug-in that crashes ends the program; it names itself on stderr.
  platform::InstallCrashHandlers(kApplicationTitle);
  platform::IgnoreBrokenPipes();
  platform::RaiseDescriptorLimit();
  platform::BlockSignals({SIGINT, SIGTERM});  // before Qt starts threads of its own
  QApplication application(argc, argv);
  ReleaseDisplayProbe();
  NameApplication();

  platform::EventLoop loop;
  int exit_status = 0;
  {
    // The data module comes before the window and goes after it; each failed
    // open attempt is shown and start-up goes on.
    std::optional<TDM> data_module;
    try {
      const platform::Profile settings(MainIniPath(command_line.app_folder));
      data_module.emplace(settings, [](const std::string& error_text) { ShowErrorBox(nullptr, error_text); });
    } catch (...) {
      ShowErrorBox(nullptr, std::current_exception());
      return 1;
    }
    TOrvelServForm form(loop, command_line.app_folder, data_module->ConnectionHandle());
    // A connection lost while running is noticed in the middle of a request;
    // it goes to stderr, where a box would hold the request up.
    const TDM::ErrorReporter print = [](const std::string& text) {
      std::fprintf(stderr, "%s: %s\n", std::string(kApplicationTitle).c_str(), apps::EscapeForTerminal(text).c_str());
    };
    form.BeforeRequestPlugin = ReviveBeforeEachPluginCall(*data_module, print, print);
    // SIGINT and SIGTERM close the window, as its close button does.
    platform::SignalWatcher signals(loop, {SIGINT, SIGTERM}, [&form](int) { form.close(); });
    form.show();
    exit_status = QApplication::exec();
  }
  return exit_status;
}

}  // namespace orvel::shell
