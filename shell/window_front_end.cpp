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
#include "platform/event_loop.h"
#include "platform/process_limits.h"
#include "platform/profile.h"
#include "platform/signal_watcher.h"
#include "shell/data_module.h"
#include "shell/error_text.h"
#include "shell/message_boxes.h"
#include "shell/orvel_serv_form.h"
#include "shell/settings.h"
#include "shell/settings_file_guard.h"

namespace orvel::shell {
namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool WantsWindow(const CommandLine& command_line) {
  return !command_line.headless && (Set("DISPLAY") || Set("WAYLAND_DISPLAY"));
}

int RunWindow(const CommandLine& command_line, int& argc, char** argv) {
  platform::IgnoreBrokenPipes();
  platform::RaiseDescriptorLimit();
  platform::BlockSignals({SIGINT, SIGTERM});  // before Qt starts threads of its own
  QApplication application(argc, argv);
  // The application title names the program on the taskbar and captions its
  // message boxes; the window keeps its own caption.
  const QString title = QString::fromUtf8(kApplicationTitle.data(), static_cast<qsizetype>(kApplicationTitle.size()));
  QApplication::setApplicationName(title);
  QApplication::setApplicationDisplayName(title);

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
    ReviveConnectionBeforeEachRequest(form.HttpService().Server(), *data_module, [](const std::string& error_text) {
      std::fprintf(stderr, "%s: %s\n", std::string(kApplicationTitle).c_str(),
                   apps::EscapeForTerminal(error_text).c_str());
    });
    RefuseSettingsFile(form.HttpService().Server(), MainIniPath(command_line.app_folder));
    // SIGINT and SIGTERM close the window, as its close button does.
    platform::SignalWatcher signals(loop, {SIGINT, SIGTERM}, [&form](int) { form.close(); });
    form.show();
    exit_status = QApplication::exec();
  }
  return exit_status;
}

}  // namespace orvel::shell
