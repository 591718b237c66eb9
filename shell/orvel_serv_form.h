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

class TOrvelServForm : public QMainWindow {
  Q_OBJECT

 public:
  // The notice the window posts to itself when a client connects or
  // disconnects; it is handled once the server has finished with the client.
  static constexpr uint32_t WM_CLIENTCOUNT = 1025;
  // Timer_Hide runs the start command at its first tick after creation.
  static constexpr int kTimerHideIntervalMs = 100;
  static constexpr int kWindowWidth = 950;
  static constexpr int kWindowHeight = 690;
  static constexpr int kPictureSize = 48;
  static constexpr int kAppPictureCount = 15;

  // `app_folder` is absolute and ends with "/"; `plugins` runs the plug-in
  // calls. The loop and the runner must outlive the window. Timer_Hide runs
  // from here on.
  TOrvelServForm(platform::EventLoop& loop, std::string app_folder, apps::PluginRunner& plugins,
                 QWidget* parent = nullptr);
  ~TOrvelServForm() override;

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

  // --- handlers, named after the control and the event
  void FormShow();
  void Timer_HideTimer();
  void ToolButton_StartClick();
  void ToolButton_StopClick();
  void ToolButton_UpdateClick();
  void ListView_AppsDblClick();
  void ToolButton_HelpClick();
  void ListView_InfoClick();
  void ListView_InfoDblClick();
  void HttpServerServerStarted();
  void HttpServerServerStopped();
  void HttpServerClientConnect();
  void HttpServerClientDisconnect();
  void WMClientCount();

  void BuildAppCatalogue();
  // A page plug-in changed and its app was brought up to date: a failure
  // goes to the status line (nobody asked for the update, so no box waits
  // for an answer).
  void PagePluginUpdated(const apps::AppCatalogue::UpdateOutcome& update);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class AppListView;
  class RequestLogView;
  class WindowMessages;

  void CreateControls();
  // The height at which the request log view shows all its rows.
  int LogViewHeight() const;
  void ConnectControls();
  // The settings read with its effect on the check box.
  void ReadSettings();
  void SetStartStopState(bool start_enabled);
  // Who asked for a start: Timer_Hide's first tick or the start button. A
  // failed start is shown in the status line either way; only a click, which
  // waits for an answer, also gets a box.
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
  QFrame* Panel_Banner = nullptr;
  QToolBar* ToolBar = nullptr;
  QToolButton* ToolButton_Start = nullptr;
  QToolButton* ToolButton_Stop = nullptr;
  QToolButton* ToolButton_Update = nullptr;
  QToolButton* ToolButton_Open = nullptr;
  QToolButton* ToolButton_Help = nullptr;
  QFrame* Panel_Quarlo = nullptr;
  QLabel* Label3 = nullptr;
  QLineEdit* Edit_Port = nullptr;
  QLabel* Label_ClientsCount = nullptr;
  QCheckBox* CheckBox_AutoHide = nullptr;
  QFrame* Bevel1 = nullptr;
  QSplitter* Splitter2 = nullptr;
  QListWidget* ListView_Apps = nullptr;
  QFrame* Panel1 = nullptr;
  QSplitter* Splitter1 = nullptr;
  QTreeWidget* ListView_Info = nullptr;
  QPlainTextEdit* Memo_Info = nullptr;
  // The status line: what the service is doing, or why it could not start.
  QLabel* Label_Status = nullptr;
  QTimer* Timer_Hide = nullptr;
  std::vector<QIcon> ImageList_ToolBar;
  std::vector<QIcon> ImageList_Application;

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
