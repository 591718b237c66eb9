#include "shell/control_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QEvent>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPalette>
#include <QPlainTextEdit>
#include <QScreen>
#include <QShowEvent>
#include <QSplitter>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>
#include <iterator>
#include <utility>

#include "apps/get_document_handler.h"
#include "platform/ascii_text.h"
#include "platform/quiet_standard_streams.h"
#include "shell/error_text.h"
#include "shell/settings.h"
#include "shell/start_failure_text.h"

// The pictures are compiled into the window library; a static library needs
// its resources registered by hand. The macro must stand outside any namespace.
static void RegisterWindowPictures() { Q_INIT_RESOURCE(resources); }

namespace orvel::shell {
namespace {

constexpr int kBannerHeight = 76;
constexpr int kToolButtonWidth = 59;
constexpr int kToolButtonHeight = 74;
constexpr int kToolBarIndent = 5;
constexpr int kStatusPanelWidth = 163;
constexpr int kBannerRuleHeight = 2;
constexpr int kAppListWidth = 201;
constexpr int kSplitterWidth = 3;
constexpr int kStatusMargin = 3;
constexpr int kWindowFontPixels = 13;
constexpr int kToolBarFontPixels = 13;
constexpr int kTextPaneFontPixels = 11;
constexpr int kTimeColumnWidth = 120;
constexpr int kGetColumnWidth = 240;
constexpr int kResponseColumnWidth = 240;
// Room for a 48-pixel picture and a two-line caption in the app list.
constexpr int kAppGridWidth = 92;
constexpr int kAppGridHeight = 84;

// The columns of the request log view.
constexpr int kTimeColumn = 0;
constexpr int kGetColumn = 1;
constexpr int kResponseColumn = 2;

const QColor kAqua(0x00, 0xFF, 0xFF);
// The light blue of the toolbar, beside the aqua of the banner.
const QColor kToolBarBlue(0xB9, 0xD1, 0xEA);

constexpr std::string_view kTextPaneInitialText = "orvel\nhttp://127.0.0.1:8080/\n-";
// At its default size the window shows every row the request log keeps.
constexpr int kVisibleLogRows = static_cast<int>(apps::RequestLogModel::kMaxRows);

// The five commands of the toolbar, in their order: the button, its caption,
// what it does (its tool tip, which also names the shortcut) and its
// keyboard shortcut, which works wherever the focus is in the window. The
// texts are translated in the window's context (ControlWindow::tr).
struct ToolCommand {
  const char* name;
  const char* caption;
  const char* tip;
  QKeyCombination shortcut;
};
constexpr ToolCommand kToolCommands[] = {
    {"start_button", QT_TRANSLATE_NOOP("orvel::shell::ControlWindow", "Start"),
     QT_TRANSLATE_NOOP("orvel::shell::ControlWindow", "Start serving the app folder on the port in the Port box"),
     Qt::CTRL | Qt::Key_S},
    {"stop_button", QT_TRANSLATE_NOOP("orvel::shell::ControlWindow", "Stop"),
     QT_TRANSLATE_NOOP("orvel::shell::ControlWindow", "Stop serving: close the port and every connection"),
     Qt::CTRL | Qt::Key_T},
    {"refresh_button", QT_TRANSLATE_NOOP("orvel::shell::ControlWindow", "Refresh"),
     QT_TRANSLATE_NOOP("orvel::shell::ControlWindow", "Refresh: find the apps again and write their pages anew"),
     QKeyCombination(Qt::Key_F5)},
    {"open_page_button", QT_TRANSLATE_NOOP("orvel::shell::ControlWindow", "Open page"),
     QT_TRANSLATE_NOOP("orvel::shell::ControlWindow", "Open the selected app's page in the web browser"),
     Qt::CTRL | Qt::Key_O},
    {"clear_button", QT_TRANSLATE_NOOP("orvel::shell::ControlWindow", "Clear"),
     QT_TRANSLATE_NOOP("orvel::shell::ControlWindow", "Clear the request log and the text pane"),
     Qt::CTRL | Qt::Key_L},
};

QString FromText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void PaintBackground(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, colour);
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
}

QFont PixelFont(const QStringList& families, int pixels) {
  QFont font;
  font.setFamilies(families);
  font.setPixelSize(pixels);
  return font;
}

}  // namespace

// ---------------------------------------------------------------- the views

// Mirrors the app list model in app_list_widget_. A selection the model makes
// is shown without scrolling or moving the focus; one the user makes is
// passed back to the model, which the open-page command reads.
class ControlWindow::AppListView : public apps::AppListObserver {
 public:
  AppListView(apps::AppListModel& model, QListWidget& view, const std::vector<QIcon>& pictures)
      : model_(model), view_(view), pictures_(pictures) {
    model_.SetObserver(this);
    QObject::connect(&view_, &QListWidget::itemSelectionChanged, [this] { UserSelected(); });
  }
  ~AppListView() override { model_.SetObserver(nullptr); }
  AppListView(const AppListView&) = delete;
  AppListView& operator=(const AppListView&) = delete;

  void ItemsCleared() override {
    Updating updating(*this);
    view_.clear();
  }
  void ItemAdded(int index) override {
    Updating updating(*this);
    const apps::AppListItem& item = model_.Item(index);
    // An image index beyond the picture list shows no picture.
    QIcon picture;
    if (item.image_index >= 0 && static_cast<size_t>(item.image_index) < pictures_.size())
      picture = pictures_[static_cast<size_t>(item.image_index)];
    view_.insertItem(index, new QListWidgetItem(picture, FromText(item.caption)));
  }
  void SelectionChanged(int index) override {
    Updating updating(*this);
    view_.clearSelection();
    if (index >= 0 && index < view_.count()) view_.item(index)->setSelected(true);
  }

 private:
  // Marks changes that come from the model, so they are not sent back.
  class Updating {
   public:
    explicit Updating(AppListView& view) : view_(view) { ++view_.updating_; }
    ~Updating() { --view_.updating_; }
    Updating(const Updating&) = delete;
    Updating& operator=(const Updating&) = delete;

   private:
    AppListView& view_;
  };

  void UserSelected() {
    if (updating_ > 0) return;
    const QList<QListWidgetItem*> selected = view_.selectedItems();
    model_.Select(selected.isEmpty() ? apps::AppListModel::kNoSelection : view_.row(selected.front()));
  }

  apps::AppListModel& model_;
  QListWidget& view_;
  const std::vector<QIcon>& pictures_;
  int updating_ = 0;
};

// Mirrors the request log in request_log_widget_, one row per log row.
// Selecting a row scrolls it into view; the text pane is left alone.
class ControlWindow::RequestLogView : public apps::RequestLogObserver {
 public:
  RequestLogView(apps::RequestLogModel& model, QTreeWidget& view) : model_(model), view_(view) {
    model_.AddObserver(this);
  }
  ~RequestLogView() override { model_.RemoveObserver(this); }
  RequestLogView(const RequestLogView&) = delete;
  RequestLogView& operator=(const RequestLogView&) = delete;

  void RowAdded(size_t index) override {
    auto* item = new QTreeWidgetItem;
    Fill(*item, model_.Row(index));
    view_.insertTopLevelItem(static_cast<int>(index), item);
  }
  void RowRemoved(size_t index) override { delete view_.takeTopLevelItem(static_cast<int>(index)); }
  void RowChanged(size_t index) override {
    if (QTreeWidgetItem* item = view_.topLevelItem(static_cast<int>(index))) Fill(*item, model_.Row(index));
  }
  void Cleared() override { view_.clear(); }
  void SelectionChanged(int index) override {
    QTreeWidgetItem* item = index >= 0 ? view_.topLevelItem(index) : nullptr;
    if (item == nullptr) {
      view_.clearSelection();
      return;
    }
    view_.setCurrentItem(item);
    view_.scrollToItem(item);
  }

 private:
  static void Fill(QTreeWidgetItem& item, const apps::RequestLogRow& row) {
    item.setText(kTimeColumn, FromText(row.time));
    item.setText(kGetColumn, FromText(row.get));
    item.setText(kResponseColumn, FromText(row.response));
  }

  apps::RequestLogModel& model_;
  QTreeWidget& view_;
};

// The window's own notices on the event loop: they arrive after the work of
// the turn that posted them, and are dropped when the window goes first.
class ControlWindow::WindowMessages : public platform::LoopHandle {
 public:
  WindowMessages(platform::EventLoop& loop, ControlWindow& window) : LoopHandle(loop), window_(window) {}

 private:
  void OnNotice(uint32_t code) override {
    if (code == kClientCountChanged) window_.ShowClientCount();
  }

  ControlWindow& window_;
};

// ---------------------------------------------------------------- the window

ControlWindow::ControlWindow(platform::EventLoop& loop, std::string app_folder, apps::PluginRunner& plugins,
                             QWidget* parent)
    : QMainWindow(parent),
      loop_(loop),
      app_folder_(std::move(app_folder)),
      plugins_(plugins),
      decode_notifier_(this),
      loop_notifier_(loop) {
  RegisterWindowPictures();
  setObjectName("control_window");
  setWindowTitle(FromText(kProgramCaption));
  setFont(PixelFont({"Verdana", "DejaVu Sans"}, kWindowFontPixels));
  resize(kWindowWidth, kWindowHeight);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }

  CreateControls();
  app_list_view_ = std::make_unique<AppListView>(app_list_, *app_list_widget_, app_pictures_);
  request_log_view_ = std::make_unique<RequestLogView>(request_log_, *request_log_widget_);
  page_watch_ = std::make_unique<apps::PagePluginWatch>(loop_, app_folder_, catalogue_, app_list_, plugins_);
  page_watch_->OnUpdated = [this](const apps::AppCatalogue::UpdateOutcome& update) { PagePluginUpdated(update); };
  messages_ = std::make_unique<WindowMessages>(loop_, *this);

  service_ = std::make_unique<Service>(loop_, app_folder_);
  // A settings problem goes to stderr, as the headless front end prints it,
  // and under the status line; one that changes what the start uses is also
  // shown in a box once, at start-up.
  service_->ReportWarning = [this](const SettingsWarning& warning) {
    PrintSettingsWarning(warning);
    settings_warnings_.push_back(warning.text);
    if (warning.affects_start) start_warnings_.push_back(warning.text);
  };
  server::HttpServer& server = service_->Server();
  server.OnServerStarted = [this](server::HttpServer&) { ServerStarted(); };
  server.OnServerStopped = [this](server::HttpServer&) { ServerStopped(); };
  server.OnClientConnect = [this](server::HttpServer&, server::HttpConnection&, int) { ClientConnected(); };
  server.OnClientDisconnect = [this](server::HttpServer&, server::HttpConnection&, int) { ClientDisconnected(); };
  server.OnGetDocument = apps::GetDocumentHandler(request_log_, decode_notifier_, app_folder_, plugins_);
  loop_.SetErrorHandler([this](std::exception_ptr error) { ShowError(error); });

  ConnectControls();
  // Nothing listens yet: only the start command can be given.
  SetStartStopState(true);
  auto_start_timer_->start();
}

ControlWindow::~ControlWindow() {
  ShutDown();
  loop_.SetErrorHandler(nullptr);
}

void ControlWindow::CreateControls() {
  auto* central = new QWidget(this);
  central->setObjectName("ClientArea");
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  setCentralWidget(central);

  for (std::string_view name : {"toolbar_start", "toolbar_stop", "toolbar_refresh", "toolbar_open", "toolbar_clear"})
    toolbar_pictures_.emplace_back(QStringLiteral(":/orvel/%1.png").arg(FromText(name)));
  for (int i = 0; i < kAppPictureCount; ++i)
    app_pictures_.emplace_back(QStringLiteral(":/orvel/app_%1.png").arg(i, 2, 10, QLatin1Char('0')));

  // The banner: the toolbar on the left, the status panel on the right.
  banner_ = new QFrame(central);
  banner_->setObjectName("banner");
  banner_->setFixedHeight(kBannerHeight);
  PaintBackground(banner_, kAqua);
  auto* banner_row = new QHBoxLayout(banner_);
  banner_row->setContentsMargins(0, 0, 0, 0);
  banner_row->setSpacing(0);
  column->addWidget(banner_);

  toolbar_ = new QToolBar(banner_);
  toolbar_->setObjectName("toolbar");
  toolbar_->setWindowTitle("ToolBar_Orvel");
  toolbar_->setMovable(false);
  toolbar_->setIconSize(QSize(kPictureSize, kPictureSize));
  toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  toolbar_->setContentsMargins(kToolBarIndent, 0, 0, 0);
  toolbar_->setFont(PixelFont({"微软雅黑", "Microsoft YaHei", "Noto Sans CJK SC"}, kToolBarFontPixels));
  // The style paints a toolbar's own background over its palette; a style
  // rule for this one toolbar sets the colour without touching its buttons.
  toolbar_->setStyleSheet(
      QStringLiteral("QToolBar#toolbar { background: %1; border: none; }").arg(kToolBarBlue.name()));
  QToolButton** const buttons[] = {&start_button_, &stop_button_, &refresh_button_, &open_page_button_, &clear_button_};
  static_assert(std::size(buttons) == std::size(kToolCommands));
  for (size_t i = 0; i < std::size(buttons); ++i) {
    const ToolCommand& command = kToolCommands[i];
    auto* button = new QToolButton(toolbar_);
    button->setObjectName(command.name);
    button->setText(tr(command.caption));
    const QKeySequence shortcut(command.shortcut);
    button->setShortcut(shortcut);
    button->setToolTip(tr("%1 (%2)").arg(tr(command.tip), shortcut.toString(QKeySequence::NativeText)));
    button->setIcon(toolbar_pictures_[i]);
    button->setIconSize(QSize(kPictureSize, kPictureSize));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setAutoRaise(true);
    // The buttons' width, unless a caption needs more.
    button->setMinimumSize(kToolButtonWidth, kToolButtonHeight);
    button->setMaximumHeight(kToolButtonHeight);
    // Tab reaches the buttons and Space gives their command; a click leaves
    // the focus where it was.
    button->setFocusPolicy(Qt::TabFocus);
    toolbar_->addWidget(button);
    *buttons[i] = button;
  }
  toolbar_->setFixedWidth(toolbar_->sizeHint().width());
  banner_row->addWidget(toolbar_);
  banner_row->addStretch(1);

  status_panel_ = new QFrame(banner_);
  status_panel_->setObjectName("status_panel");
  status_panel_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  status_panel_->setFixedWidth(kStatusPanelWidth);
  PaintBackground(status_panel_, kAqua);
  banner_row->addWidget(status_panel_);

  // The status panel places its controls by hand, at the pixel positions
  // and sizes of the window's layout.
  port_label_ = new QLabel(tr("Port"), status_panel_);
  port_label_->setObjectName("port_label");
  port_label_->move(18, 16);
  port_label_->adjustSize();
  port_box_ = new QLineEdit(QString::number(Service::kInitialServerPort), status_panel_);
  port_box_->setObjectName("port_box");
  port_box_->setGeometry(67, 13, 53, 24);
  port_box_->setToolTip(tr("The TCP port to serve on; saved in main.ini once the server listens"));
  client_count_label_ = new QLabel(tr("Clients:"), status_panel_);
  client_count_label_->setObjectName("client_count_label");
  // Wide enough for any count, as the label does not grow by itself.
  client_count_label_->setGeometry(18, 43, kStatusPanelWidth - 18 - 4, client_count_label_->sizeHint().height());
  auto_hide_box_ = new QCheckBox(tr("Auto Hide"), status_panel_);
  auto_hide_box_->setObjectName("auto_hide_box");
  auto_hide_box_->setGeometry(74, 40, 87, 18);
  auto_hide_box_->hide();

  banner_rule_ = new QFrame(central);
  banner_rule_->setObjectName("banner_rule");
  banner_rule_->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  banner_rule_->setFixedHeight(kBannerRuleHeight);
  column->addWidget(banner_rule_);

  // Under the rule: the app list and, beside it across app_list_splitter_,
  // log_panel_ with the request log view over the text pane, across
  // log_splitter_.
  app_list_splitter_ = new QSplitter(Qt::Horizontal, central);
  app_list_splitter_->setObjectName("app_list_splitter");
  app_list_splitter_->setHandleWidth(kSplitterWidth);
  app_list_splitter_->setChildrenCollapsible(false);
  column->addWidget(app_list_splitter_, 1);

  app_list_widget_ = new QListWidget(app_list_splitter_);
  app_list_widget_->setObjectName("app_list_widget");
  app_list_widget_->setViewMode(QListView::IconMode);
  app_list_widget_->setIconSize(QSize(kPictureSize, kPictureSize));
  app_list_widget_->setGridSize(QSize(kAppGridWidth, kAppGridHeight));
  app_list_widget_->setMovement(QListView::Static);
  app_list_widget_->setResizeMode(QListView::Adjust);
  app_list_widget_->setWordWrap(true);
  app_list_widget_->setFrameShape(QFrame::NoFrame);
  app_list_widget_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  app_list_widget_->setSelectionMode(QAbstractItemView::SingleSelection);
  app_list_widget_->setToolTip(tr("The apps of the app folder: double-click one to open its page"));
  // The selection stays visible when the list loses the focus.
  QPalette apps_palette = app_list_widget_->palette();
  apps_palette.setColor(QPalette::Inactive, QPalette::Highlight, apps_palette.color(QPalette::Active, QPalette::Highlight));
  apps_palette.setColor(QPalette::Inactive, QPalette::HighlightedText,
                        apps_palette.color(QPalette::Active, QPalette::HighlightedText));
  app_list_widget_->setPalette(apps_palette);
  app_list_splitter_->addWidget(app_list_widget_);

  log_panel_ = new QFrame(app_list_splitter_);
  log_panel_->setObjectName("log_panel");
  auto* panel_column = new QVBoxLayout(log_panel_);
  panel_column->setContentsMargins(0, 0, 0, 0);
  app_list_splitter_->addWidget(log_panel_);
  app_list_splitter_->setStretchFactor(0, 0);
  app_list_splitter_->setStretchFactor(1, 1);
  app_list_splitter_->setSizes({kAppListWidth, kWindowWidth - kAppListWidth - kSplitterWidth});

  log_splitter_ = new QSplitter(Qt::Vertical, log_panel_);
  log_splitter_->setObjectName("log_splitter");
  log_splitter_->setHandleWidth(kSplitterWidth);
  log_splitter_->setChildrenCollapsible(false);
  panel_column->addWidget(log_splitter_);

  request_log_widget_ = new QTreeWidget(log_splitter_);
  request_log_widget_->setObjectName("request_log_widget");
  request_log_widget_->setColumnCount(3);
  request_log_widget_->setHeaderLabels({tr("Time"), tr("Get"), tr("Response")});
  request_log_widget_->setHeaderHidden(false);
  request_log_widget_->setToolTip(
      tr("The latest GET requests: click a row to see its reply, double-click it to see its decoded path"));
  request_log_widget_->setRootIsDecorated(false);
  request_log_widget_->setUniformRowHeights(true);
  request_log_widget_->setAllColumnsShowFocus(true);
  request_log_widget_->setSelectionBehavior(QAbstractItemView::SelectRows);
  request_log_widget_->setSelectionMode(QAbstractItemView::SingleSelection);
  request_log_widget_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  request_log_widget_->setFrameShape(QFrame::NoFrame);
  // The Response column takes the width the window gains.
  request_log_widget_->header()->setStretchLastSection(true);
  request_log_widget_->setColumnWidth(kTimeColumn, kTimeColumnWidth);
  request_log_widget_->setColumnWidth(kGetColumn, kGetColumnWidth);
  request_log_widget_->setColumnWidth(kResponseColumn, kResponseColumnWidth);
  log_splitter_->addWidget(request_log_widget_);

  text_pane_ = new QPlainTextEdit(log_splitter_);
  text_pane_->setObjectName("text_pane");
  text_pane_->setFrameShape(QFrame::NoFrame);
  text_pane_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QFont text_pane_font = PixelFont({"Courier New", "Liberation Mono", "DejaVu Sans Mono"}, kTextPaneFontPixels);
  text_pane_font.setStyleHint(QFont::Monospace);
  text_pane_font.setFixedPitch(true);
  text_pane_->setFont(text_pane_font);
  text_pane_->setPlainText(FromText(kTextPaneInitialText));
  log_splitter_->addWidget(text_pane_);
  log_splitter_->setStretchFactor(0, 0);
  log_splitter_->setStretchFactor(1, 1);
  // The log view is as high as its headers and all the rows the log keeps;
  // the text pane takes the rest, and the height the window gains or loses.
  log_splitter_->setSizes({LogViewHeight(), kWindowHeight});

  // The status line at the bottom says what the service is doing, or why it
  // could not start; its text can be selected, to copy the settings file's
  // path. It lies in the window's column rather than in a status bar, whose
  // layout would keep the height of a long text wrapped at a narrow width.
  status_line_ = new QLabel(central);
  status_line_->setObjectName("status_line");
  status_line_->setWordWrap(true);
  status_line_->setTextFormat(Qt::PlainText);
  status_line_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  status_line_->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  status_line_->setMargin(kStatusMargin);
  column->addWidget(status_line_);

  auto_start_timer_ = new QTimer(this);
  auto_start_timer_->setObjectName("auto_start_timer");
  auto_start_timer_->setInterval(kAutoStartDelayMs);
}

int ControlWindow::LogViewHeight() const {
  // The height of one row, measured on a row of sample texts that is taken
  // out again.
  auto* sample =
      new QTreeWidgetItem(request_log_widget_, {QStringLiteral("00:00:00 000"), QStringLiteral("/"), QString()});
  const int row_height = request_log_widget_->sizeHintForRow(0);
  delete sample;
  const int frame = 2 * request_log_widget_->frameWidth();
  return request_log_widget_->header()->sizeHint().height() + kVisibleLogRows * row_height + frame;
}

void ControlWindow::ConnectControls() {
  connect(start_button_, &QToolButton::clicked, this, [this] { RunFromQt([this] { StartPressed(); }); });
  connect(stop_button_, &QToolButton::clicked, this, [this] { RunFromQt([this] { StopPressed(); }); });
  connect(refresh_button_, &QToolButton::clicked, this, [this] { RunFromQt([this] { RefreshPressed(); }); });
  connect(open_page_button_, &QToolButton::clicked, this, [this] { RunFromQt([this] { OpenSelectedPage(); }); });
  connect(clear_button_, &QToolButton::clicked, this, [this] { RunFromQt([this] { ClearPressed(); }); });
  app_list_widget_->viewport()->installEventFilter(this);
  connect(request_log_widget_, &QTreeWidget::clicked, this, [this] { RunFromQt([this] { LogRowClicked(); }); });
  connect(request_log_widget_, &QTreeWidget::doubleClicked, this,
          [this] { RunFromQt([this] { LogRowDoubleClicked(); }); });
  connect(auto_start_timer_, &QTimer::timeout, this, [this] { RunFromQt([this] { AutoStart(); }); });
}

template <class Handler>
void ControlWindow::RunFromQt(Handler handler) {
  if (closed_) return;
  try {
    handler();
  } catch (...) {
    ShowError(std::current_exception());
  }
  loop_notifier_.RunPending();
}

void ControlWindow::ShowError(std::exception_ptr error) { ShowErrorBox(this, error); }

void ControlWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // The show step runs when the window is shown by the program, not when the
  // user merely restores it.
  if (!event->spontaneous()) RunFromQt([this] { Shown(); });
}

bool ControlWindow::eventFilter(QObject* watched, QEvent* event) {
  // A double click anywhere in the app list, on an item or beside one, runs
  // the open-page command. It runs once the list has handled the click, so
  // that the command reads the selection the click leaves.
  if (watched == app_list_widget_->viewport() && event->type() == QEvent::MouseButtonDblClick)
    QTimer::singleShot(0, this, [this] { RunFromQt([this] { OpenSelectedPage(); }); });
  return QMainWindow::eventFilter(watched, event);
}

void ControlWindow::closeEvent(QCloseEvent* event) {
  ShutDown();
  QMainWindow::closeEvent(event);
  if (OnClosed) OnClosed();
}

void ControlWindow::ShutDown() {
  if (closed_) return;
  closed_ = true;
  auto_start_timer_->stop();
  // The server goes with the window: listening stops and its connections
  // are dropped without disconnect events, and notices already posted for the
  // client count are dropped with the window's notice handle.
  messages_.reset();
  service_.reset();
}

void ControlWindow::ReadSettings() {
  settings_warnings_.clear();
  start_warnings_.clear();
  service_->ReadSettings();
  auto_hide_box_->setChecked(service_->AutoHide);
  RefreshStatusLine();
  // The box waits for the window to be shown and the show step to end; the
  // automatic start runs meanwhile, with the values the box names.
  if (!settings_read_ && !start_warnings_.empty()) {
    QTimer::singleShot(0, this, [this, text = start_warnings_] {
      RunFromQt([this, &text] { ShowSettingsBox(text); });
    });
  }
  settings_read_ = true;
}

void ControlWindow::ShowSettingsBox(const std::vector<std::string>& warnings) {
  std::string text;
  for (const std::string& warning : warnings) text += (text.empty() ? "" : "\n") + warning;
  ShowWarningBox(this, text);
}

void ControlWindow::Shown() {
  ReadSettings();
  client_count_label_->setText(tr("0 clients"));
  port_box_->setText(QString::number(service_->ServerPort()));
  if (auto_hide_box_->isChecked() && !auto_start_timer_->isActive()) auto_start_timer_->start();
  BuildAppCatalogue();
}

void ControlWindow::AutoStart() {
  // A window started minimised is shown only when the user restores it, and
  // its show step with it; the settings read runs here then, so that the
  // automatic start finds the configured port.
  if (!settings_read_) {
    ReadSettings();
    port_box_->setText(QString::number(service_->ServerPort()));
  }
  RunStartCommand(StartOrigin::kTimer);
}

void ControlWindow::StartPressed() { RunStartCommand(StartOrigin::kButton); }

void ControlWindow::RunStartCommand(StartOrigin origin) {
  auto_start_timer_->stop();
  service_->PortBoxText = port_box_->text().toStdString();
  service_->AutoHide = auto_hide_box_->isChecked();
  const std::exception_ptr error = service_->StartCommand();
  port_box_->setText(FromText(service_->PortBoxText));
  // A failure in the started handler leaves the server listening: the
  // service runs (the handler shows a failed settings write itself).
  if (service_->Server().Listening()) return;
  SetStartStopState(true);
  const std::string text = StartFailureText(service_->ServerPort(), error, MainIniPath(app_folder_),
                                             service_->ListenAddress());
  ShowStatus(text);
  // The automatic start must not block start-up with a box nobody asked for.
  if (origin == StartOrigin::kButton) ShowErrorBox(this, text);
}

void ControlWindow::ShowStatus(const std::string& text) {
  serving_status_ = false;
  status_text_ = text;
  RefreshStatusLine();
}

void ControlWindow::RefreshStatusLine() {
  QString shown = FromText(status_text_);
  for (const std::string& warning : settings_warnings_) {
    if (!shown.isEmpty()) shown += QLatin1Char('\n');
    shown += FromText(warning);
  }
  status_line_->setText(shown);
}

void ControlWindow::StopPressed() { service_->StopCommand(); }

void ControlWindow::SetStartStopState(bool start_enabled) {
  start_button_->setEnabled(start_enabled);
  stop_button_->setEnabled(!start_button_->isEnabled());
  port_box_->setEnabled(start_button_->isEnabled());
}

void ControlWindow::ServerStarted() {
  SetStartStopState(false);
  // The start command has set the port box to the port's decimal text.
  port_box_->setText(FromText(service_->PortBoxText));
  service_->AutoHide = auto_hide_box_->isChecked();
  // The service goes on when the settings cannot be written back; the status
  // line says why, without a box that would hold up an automatic start.
  serving_note_.clear();
  try {
    service_->WriteSettings();
  } catch (...) {
    serving_note_ = tr(" The settings were not written back: %1")
                        .arg(FromText(ErrorBoxText(std::current_exception())))
                        .toStdString();
  }
  ShowServingStatus();
}

void ControlWindow::ShowServingStatus() {
  // The server's words for the addresses it listens on; those that are words
  // rather than one address are said in the window's language.
  [[maybe_unused]] static constexpr const char* kAddressWords[] = {
      QT_TR_NOOP("every IPv4 and IPv6 address"), QT_TR_NOOP("every IPv4 address"), QT_TR_NOOP("every IPv6 address"),
      QT_TR_NOOP("127.0.0.1 and ::1")};
  const std::string& address = service_->Server().BoundAddressText();
  QString status = tr("Serving %1 on port %2 of %3.")
                       .arg(FromText(app_folder_), QString::number(service_->Server().BoundPort()),
                            tr(address.c_str()));
  if (const pid_t host = PluginHostPid ? PluginHostPid() : 0; host > 0)
    status += tr(" Plug-ins run in process %1.").arg(host);
  if (std::string database = DatabaseLine ? DatabaseLine() : std::string(); !database.empty()) {
    database.front() = platform::AsciiUpper(database.front());
    status += " " + FromText(database) + ".";
  }
  status += FromText(serving_note_);
  ShowStatus(status.toStdString());
  serving_status_ = true;
}

void ControlWindow::PluginHostReady() {
  // A new host has another process id; a line about something else (a
  // failed call) stays until the next one.
  if (serving_status_ && !closed_) ShowServingStatus();
}

void ControlWindow::DatabaseStatusChanged() {
  if (serving_status_ && !closed_) ShowServingStatus();
}

void ControlWindow::ServerStopped() {
  SetStartStopState(true);
  ShowStatus(tr("Stopped. Press Start to serve again.").toStdString());
}

void ControlWindow::ClientConnected() { messages_->PostNotice(kClientCountChanged); }

void ControlWindow::ClientDisconnected() { messages_->PostNotice(kClientCountChanged); }

void ControlWindow::ShowClientCount() {
  client_count_label_->setText(QString::number(service_->Server().ConnectedCount()));
}

void ControlWindow::ShowPluginFailure(const std::string& line) { ShowStatus(line); }

void ControlWindow::RefreshPressed() {
  if (OnRefresh) OnRefresh();
  BuildAppCatalogue();
}

void ControlWindow::PagePluginUpdated(const apps::AppCatalogue::UpdateOutcome& update) {
  if (update.error && !closed_) ShowStatus(WithFinalPeriod(ErrorBoxText(update.error)));
}

void ControlWindow::BuildAppCatalogue() {
  // Watched before the folder is listed, so that no change falls between;
  // again after the app folder went and came back.
  // Without a watch one line on stderr says so, once.
  if (page_watch_ != nullptr && !page_watch_->Start() && !watch_refused_) {
    watch_refused_ = true;
    std::fprintf(stderr, "%s: the app folder cannot be watched: pages follow their plug-ins only on a refresh\n",
                 std::string(kProgramName).c_str());
    std::fflush(stderr);
  }
  // The pages are rendered as the plug-in host gets to them; an error that
  // ends the build is shown when it comes.
  catalogue_.Build(app_folder_, app_list_, plugins_, [this](std::exception_ptr error) {
    if (error && !closed_) ShowError(error);
  });
}

void ControlWindow::OpenSelectedPage() {
  const int index = apps::OpenPageSelection(app_list_);
  if (index == apps::AppListModel::kNoSelection) return;
  const std::string address =
      apps::OpenPageAddress(service_->PageHost(), service_->ServerPort(), app_list_.Item(index).caption);
  // The outcome is not checked: nothing is reported when no browser opens.
  // The opener and the browser it starts write their own messages on the
  // streams they inherit, which must not be the server's.
  const platform::QuietStandardStreams quiet;
  QDesktopServices::openUrl(QUrl(FromText(address), QUrl::TolerantMode));
}

void ControlWindow::ClearPressed() {
  request_log_.Clear();
  text_pane_->clear();
}

void ControlWindow::LogRowClicked() {
  const QList<QTreeWidgetItem*> selected = request_log_widget_->selectedItems();
  if (selected.isEmpty()) return;
  const int index = request_log_widget_->indexOfTopLevelItem(selected.front());
  const apps::RequestLogRow& row = request_log_.Row(static_cast<size_t>(index));
  // A JSON request shows its reply text, or why it is empty; any other
  // request says what it was, as an empty pane would look like a fault.
  if (apps::IsJsonRequest(row.get))
    text_pane_->setPlainText(FromText(row.response.empty() && !row.note.empty() ? row.note : row.response));
  else
    text_pane_->setPlainText(
        tr("File request: %1\nThe server answered it from the app folder, with the file or an error"
           " page. The log keeps the reply texts of JSON requests only.")
            .arg(FromText(row.get)));
}

void ControlWindow::LogRowDoubleClicked() {
  const QList<QTreeWidgetItem*> selected = request_log_widget_->selectedItems();
  if (selected.isEmpty()) return;
  const int index = request_log_widget_->indexOfTopLevelItem(selected.front());
  text_pane_->setPlainText(FromText(request_log_.Row(static_cast<size_t>(index)).get));
}

}  // namespace orvel::shell
