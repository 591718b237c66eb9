#pragma once
// The control window: the toolbar with the service commands, the app list,
// the client count, the request log and a text pane. It owns the HTTP
// service and handles its events; the program's event loop runs inside Qt's
// through the window's loop notifier.

#include <QIcon>
#include <QMainWindow>

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/app_catalogue.h"
#include "apps/app_list_model.h"
#include "apps/page_plugin_watch.h"
#include "apps/plugin_runner.h"
#include "apps/request_log.h"
#include "platform/event_loop.h"
#include "shell/loop_notifier.h"
#include "shell/message_boxes.h"
#include "shell/service.h"

class QCheckBox;
class QCloseEvent;
class QEvent;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QShowEvent;
class QSplitter;
class QTimer;
class QToolBar;
class QToolButton;
class QTreeWidget;

namespace orvel::shell {

class ControlWindow : public QMainWindow {
  Q_OBJECT

 public:
  // How long after its creation the window gives the start command by
  // itself (auto_start_timer_), so that the server starts once the window is
  // up.
  static constexpr int kAutoStartDelayMs = 100;
  static constexpr int kWindowWidth = 950;
  static constexpr int kWindowHeight = 690;
  static constexpr int kPictureSize = 48;
  static constexpr int kAppPictureCount = 15;

  // `app_folder` is absolute and ends with "/"; `plugins` runs the plug-in
  // calls. The loop and the runner must outlive the window. The automatic
  // start is counted down from here on.
  ControlWindow(platform::EventLoop& loop, std::string app_folder, apps::PluginRunner& plugins,
                QWidget* parent = nullptr);
  ~ControlWindow() override;

  Service& HttpService() { return *service_; }
  // The process id of the plug-in host, for the status line (none when
  // unset or 0).
  std::function<pid_t()> PluginHostPid;
  // Shows a failed plug-in call (FailureLine) in the status line.
  void ShowPluginFailure(const std::string& line);
  // A plug-in host is ready (a new one after a failed call or a refresh):
  // the status line names its process while it says what is served.
  void PluginHostReady();
  // The line about the shared database connection (PluginHost's
  // DatabaseStatus), which the status line adds while it says what is
  // served; none when unset or empty.
  std::function<std::string()> DatabaseLine;
  // The database connection has opened or failed: the status line says so
  // while it says what is served.
  void DatabaseStatusChanged();
  // Runs when the refresh command is given, before the catalogue is built
  // again (the front end starts a new plug-in host there).
  std::function<void()> OnRefresh;
  apps::AppListModel& AppList() { return app_list_; }
  apps::RequestLogModel& RequestLog() { return request_log_; }
  // True once the window has been closed: the server is gone and no handler
  // acts any more.
  bool Closed() const { return closed_; }
  // Runs each time the window has been closed (RunUntilClosed ends Qt's
  // loop there).
  std::function<void()> OnClosed;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class AppListView;
  class RequestLogView;
  class WindowMessages;
  // The notices the window posts to itself on the event loop.
  enum Notice : uint32_t {
    // A client connected or disconnected; handled once the server has
    // finished with the client, so that the count includes it or not.
    kClientCountChanged = 1,
  };

  // The window was shown by the program: reads the settings, fills the
  // status panel, counts down to the automatic start again when the Auto
  // Hide box is checked, and builds the app catalogue.
  void Shown();
  // auto_start_timer_'s first tick: the start command given by the window
  // itself.
  void AutoStart();
  // The toolbar's commands, from a button or its shortcut.
  void StartPressed();
  void StopPressed();
  void RefreshPressed();
  // The open-page command, also given by a double click in the app list.
  void OpenSelectedPage();
  // Empties the request log and the text pane.
  void ClearPressed();
  // A row of the request log was clicked (its reply text goes to the text
  // pane) or double-clicked (its decoded path goes there).
  void LogRowClicked();
  void LogRowDoubleClicked();
  // The server's events.
  void ServerStarted();
  void ServerStopped();
  void ClientConnected();
  void ClientDisconnected();
  // Handles kClientCountChanged: the client count label shows the count.
  void ShowClientCount();

  void BuildAppCatalogue();
  // A page plug-in changed and its app was brought up to date: a failure
  // goes to the status line (nobody asked for the update, so no box waits
  // for an answer).
  void PagePluginUpdated(const apps::AppCatalogue::UpdateOutcome& update);

  void CreateControls();
  // The height at which the request log view shows all its rows.
  int LogViewHeight() const;
  void ConnectControls();
  // The settings read with its effect on the check box.
  void ReadSettings();
  void SetStartStopState(bool start_enabled);
  // Who asked for a start: auto_start_timer_'s first tick or the start
  // button. A failed start is shown in the status line either way; only a
  // click, which waits for an answer, also gets a box.
  enum class StartOrigin { kTimer, kButton };
  // The start command. When the server does not listen afterwards, the
  // buttons show it (start enabled, stop disabled) and the status line says
  // why.
  void RunStartCommand(StartOrigin origin);
  // Shows `text` in the status line, with the settings warnings of the last
  // settings read under it.
  void ShowStatus(const std::string& text);
  void RefreshStatusLine();
  // The box with the warnings that changed what the start uses.
  void ShowSettingsBox(const std::vector<std::string>& warnings);
  // "Serving ... on port P.", the plug-in host's process and serving_note_.
  void ShowServingStatus();
  // Runs a handler started by Qt: an error it raises goes to the error box,
  // and loop work it left is run at once.
  template <class Handler>
  void RunFromQt(Handler handler);
  void ShowError(std::exception_ptr error);
  void ShutDown();

  platform::EventLoop& loop_;
  std::string app_folder_;
  bool settings_read_ = false;
  // The app folder could not be watched, and stderr said so.
  bool watch_refused_ = false;
  bool closed_ = false;
  // Whether the status line says what is served, and what it adds to that
  // (a failed settings write).
  bool serving_status_ = false;
  std::string serving_note_;
  // The status line's own text, and the settings warnings of the last
  // settings read (all, and those that change what the start uses).
  std::string status_text_;
  std::vector<std::string> settings_warnings_;
  std::vector<std::string> start_warnings_;

  // Controls, owned by Qt's parent chain.
  QFrame* banner_ = nullptr;
  QToolBar* toolbar_ = nullptr;
  QToolButton* start_button_ = nullptr;
  QToolButton* stop_button_ = nullptr;
  QToolButton* refresh_button_ = nullptr;
  QToolButton* open_page_button_ = nullptr;
  QToolButton* clear_button_ = nullptr;
  QFrame* status_panel_ = nullptr;
  QLabel* port_label_ = nullptr;
  QLineEdit* port_box_ = nullptr;
  QLabel* client_count_label_ = nullptr;
  QCheckBox* auto_hide_box_ = nullptr;
  QFrame* banner_rule_ = nullptr;
  QSplitter* app_list_splitter_ = nullptr;
  QListWidget* app_list_widget_ = nullptr;
  QFrame* log_panel_ = nullptr;
  QSplitter* log_splitter_ = nullptr;
  QTreeWidget* request_log_widget_ = nullptr;
  QPlainTextEdit* text_pane_ = nullptr;
  // The status line: what the service is doing, or why it could not start.
  QLabel* status_line_ = nullptr;
  QTimer* auto_start_timer_ = nullptr;
  std::vector<QIcon> toolbar_pictures_;
  std::vector<QIcon> app_pictures_;

  // Declared in the order they may depend on each other: the service, whose
  // handlers use everything above it, goes first.
  apps::PluginRunner& plugins_;
  apps::AppCatalogue catalogue_;
  apps::AppListModel app_list_;
  apps::RequestLogModel request_log_;
  // Brings an app up to date when its page plug-in changes.
  std::unique_ptr<apps::PagePluginWatch> page_watch_;
  std::unique_ptr<AppListView> app_list_view_;
  std::unique_ptr<RequestLogView> request_log_view_;
  BoxDecodeNotifier decode_notifier_;
  LoopNotifier loop_notifier_;
  std::unique_ptr<WindowMessages> messages_;
  std::unique_ptr<Service> service_;
};

}  // namespace orvel::shell
