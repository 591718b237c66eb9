#include "shell/orvel_serv_form.h"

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
constexpr int kBevelHeight = 2;
constexpr int kAppListWidth = 201;
constexpr int kSplitterWidth = 3;
constexpr int kStatusMargin = 3;
constexpr int kWindowFontPixels = 13;
constexpr int kToolBarFontPixels = 13;
constexpr int kMemoFontPixels = 11;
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
// The light blue of an active caption's gradient in the classic desktop scheme.
const QColor kActiveCaptionGradient(0xB9, 0xD1, 0xEA);

constexpr std::string_view kMemoInitialText = "orvel\nhttp://127.0.0.1:8080/\n-";
// At its default size the window shows every row the request log keeps.
constexpr int kVisibleLogRows = static_cast<int>(apps::RequestLogModel::kMaxRows);

// The five commands of the toolbar, in their order: the button, its caption,
// what it does (its tool tip, which also names the shortcut) and its
// keyboard shortcut, which works wherever the focus is in the window. The
// texts are translated in the window's context (TOrvelServForm::tr).
struct ToolCommand {
  const char* name;
  const char* caption;
  const char* tip;
  QKeyCombination shortcut;
};
constexpr ToolCommand kToolCommands[] = {
    {"ToolButton_Start", QT_TRANSLATE_NOOP("orvel::shell::TOrvelServForm", "Start"),
     QT_TRANSLATE_NOOP("orvel::shell::TOrvelServForm", "Start serving the app folder on the port in the Port box"),
     Qt::CTRL | Qt::Key_S},
    {"ToolButton_Stop", QT_TRANSLATE_NOOP("orvel::shell::TOrvelServForm", "Stop"),
     QT_TRANSLATE_NOOP("orvel::shell::TOrvelServForm", "Stop serving: close the port and every connection"),
     Qt::CTRL | Qt::Key_T},
    {"ToolButton_Update", QT_TRANSLATE_NOOP("orvel::shell::TOrvelServForm", "Refresh"),
     QT_TRANSLATE_NOOP("orvel::shell::TOrvelServForm", "Refresh: find the apps again and write their pages anew"),
     QKeyCombination(Qt::Key_F5)},
    {"ToolButton_Open", QT_TRANSLATE_NOOP("orvel::shell::TOrvelServForm", "Open page"),
     QT_TRANSLATE_NOOP("orvel::shell::TOrvelServForm", "Open the selected app's page in the web browser"),
     Qt::CTRL | Qt::Key_O},
    {"ToolButton_Help", QT_TRANSLATE_NOOP("orvel::shell::TOrvelServForm", "Clear"),
     QT_TRANSLATE_NOOP("orvel::shell::TOrvelServForm", "Clear the request log and the text pane"),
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

// Mirrors the app list model in ListView_Apps. A selection the model makes
// is shown without scrolling or moving the focus; one the user makes is
// passed back to the model, which the open-page command reads.
class TOrvelServForm::AppListView : public apps::AppListObserver {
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

// Mirrors the request log in ListView_Info, one row per log row. Selecting a
// row scrolls it into view; the text pane is left alone.
class TOrvelServForm::RequestLogView : public apps::RequestLogObserver {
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
class TOrvelServForm::WindowMessages : public platform::LoopHandle {
 public:
  WindowMessages(platform::EventLoop& loop, TOrvelServForm& form) : LoopHandle(loop), form_(form) {}

 private:
  void OnNotice(uint32_t code) override {
    if (code == WM_CLIENTCOUNT) form_.WMClientCount();
  }

  TOrvelServForm& form_;
};

// ---------------------------------------------------------------- the window

TOrvelServForm::TOrvelServForm(platform::EventLoop& loop, std::string app_folder, apps::PluginRunner& plugins,
                               QWidget* parent)
    : QMainWindow(parent),
      loop_(loop),
      app_folder_(std::move(app_folder)),
      plugins_(plugins),
      decode_notifier_(this),
      loop_notifier_(loop) {
  RegisterWindowPictures();
  setObjectName("OrvelServForm");
  setWindowTitle(FromText(kProgramCaption));
  setFont(PixelFont({"Verdana", "DejaVu Sans"}, kWindowFontPixels));
  resize(kWindowWidth, kWindowHeight);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }

  CreateControls();
  app_list_view_ = std::make_unique<AppListView>(app_list_, *ListView_Apps, ImageList_Application);
  request_log_view_ = std::make_unique<RequestLogView>(request_log_, *ListView_Info);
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
  server.OnServerStarted = [this](server::HttpServer&) { HttpServerServerStarted(); };
  server.OnServerStopped = [this](server::HttpServer&) { HttpServerServerStopped(); };
  server.OnClientConnect = [this](server::HttpServer&, server::HttpConnection&, int) {
    HttpServerClientConnect();
  };
  server.OnClientDisconnect = [this](server::HttpServer&, server::HttpConnection&, int) {
    HttpServerClientDisconnect();
  };
  server.OnGetDocument = apps::GetDocumentHandler(request_log_, decode_notifier_, app_folder_, plugins_);
  loop_.SetErrorHandler([this](std::exception_ptr error) { ShowError(error); });

  ConnectControls();
  // Nothing listens yet: only the start command can be given.
  SetStartStopState(true);
  Timer_Hide->start();
}

TOrvelServForm::~TOrvelServForm() {
  ShutDown();
  loop_.SetErrorHandler(nullptr);
}

void TOrvelServForm::CreateControls() {
  auto* central = new QWidget(this);
  central->setObjectName("ClientArea");
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  setCentralWidget(central);

  for (std::string_view name : {"toolbar_start", "toolbar_stop", "toolbar_refresh", "toolbar_open", "toolbar_clear"})
    ImageList_ToolBar.emplace_back(QStringLiteral(":/orvel/%1.png").arg(FromText(name)));
  for (int i = 0; i < kAppPictureCount; ++i)
    ImageList_Application.emplace_back(QStringLiteral(":/orvel/app_%1.png").arg(i, 2, 10, QLatin1Char('0')));

  // The banner: the toolbar on the left, the status panel on the right.
  Panel_Banner = new QFrame(central);
  Panel_Banner->setObjectName("Panel_Banner");
  Panel_Banner->setFixedHeight(kBannerHeight);
  PaintBackground(Panel_Banner, kAqua);
  auto* banner_row = new QHBoxLayout(Panel_Banner);
  banner_row->setContentsMargins(0, 0, 0, 0);
  banner_row->setSpacing(0);
  column->addWidget(Panel_Banner);

  ToolBar = new QToolBar(Panel_Banner);
  ToolBar->setObjectName("ToolBar");
  ToolBar->setWindowTitle("ToolBar_Orvel");
  ToolBar->setMovable(false);
  ToolBar->setIconSize(QSize(kPictureSize, kPictureSize));
  ToolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  ToolBar->setContentsMargins(kToolBarIndent, 0, 0, 0);
  ToolBar->setFont(PixelFont({"微软雅黑", "Microsoft YaHei", "Noto Sans CJK SC"}, kToolBarFontPixels));
  // The style paints a toolbar's own background over its palette; a style
  // rule for this one toolbar sets the colour without touching its buttons.
  ToolBar->setStyleSheet(QStringLiteral("QToolBar#ToolBar { background: %1; border: none; }")
                             .arg(kActiveCaptionGradient.name()));
  QToolButton** const buttons[] = {&ToolButton_Start, &ToolButton_Stop, &ToolButton_Update, &ToolButton_Open,
                                   &ToolButton_Help};
  static_assert(std::size(buttons) == std::size(kToolCommands));
  for (size_t i = 0; i < std::size(buttons); ++i) {
    const ToolCommand& command = kToolCommands[i];
    auto* button = new QToolButton(ToolBar);
    button->setObjectName(command.name);
    button->setText(tr(command.caption));
    const QKeySequence shortcut(command.shortcut);
    button->setShortcut(shortcut);
    button->setToolTip(tr("%1 (%2)").arg(tr(command.tip), shortcut.toString(QKeySequence::NativeText)));
    button->setIcon(ImageList_ToolBar[i]);
    button->setIconSize(QSize(kPictureSize, kPictureSize));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setAutoRaise(true);
    // The buttons' width, unless a caption needs more.
    button->setMinimumSize(kToolButtonWidth, kToolButtonHeight);
    button->setMaximumHeight(kToolButtonHeight);
    // Tab reaches the buttons and Space gives their command; a click leaves
    // the focus where it was.
    button->setFocusPolicy(Qt::TabFocus);
    ToolBar->addWidget(button);
    *buttons[i] = button;
  }
  ToolBar->setFixedWidth(ToolBar->sizeHint().width());
  banner_row->addWidget(ToolBar);
  banner_row->addStretch(1);

  Panel_Quarlo = new QFrame(Panel_Banner);
  Panel_Quarlo->setObjectName("Panel_Quarlo");
  Panel_Quarlo->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Panel_Quarlo->setFixedWidth(kStatusPanelWidth);
  PaintBackground(Panel_Quarlo, kAqua);
  banner_row->addWidget(Panel_Quarlo);

  // The status panel places its controls by hand, at the pixel positions
  // and sizes of the window's layout.
  Label3 = new QLabel(tr("Port"), Panel_Quarlo);
  Label3->setObjectName("Label3");
  Label3->move(18, 16);
  Label3->adjustSize();
  Edit_Port = new QLineEdit(QString::number(Service::kInitialServerPort), Panel_Quarlo);
  Edit_Port->setObjectName("Edit_Port");
  Edit_Port->setGeometry(67, 13, 53, 24);
  Edit_Port->setToolTip(tr("The TCP port to serve on; saved in main.ini once the server listens"));
  Label_ClientsCount = new QLabel(tr("Clients:"), Panel_Quarlo);
  Label_ClientsCount->setObjectName("Label_ClientsCount");
  // Wide enough for any count, as the label does not grow by itself.
  Label_ClientsCount->setGeometry(18, 43, kStatusPanelWidth - 18 - 4, Label_ClientsCount->sizeHint().height());
  CheckBox_AutoHide = new QCheckBox(tr("Auto Hide"), Panel_Quarlo);
  CheckBox_AutoHide->setObjectName("CheckBox_AutoHide");
  CheckBox_AutoHide->setGeometry(74, 40, 87, 18);
  CheckBox_AutoHide->hide();

  Bevel1 = new QFrame(central);
  Bevel1->setObjectName("Bevel1");
  Bevel1->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  Bevel1->setFixedHeight(kBevelHeight);
  column->addWidget(Bevel1);

  // Under the line: the app list, Splitter2, and Panel1 with the request log
  // view, Splitter1 and the text pane.
  Splitter2 = new QSplitter(Qt::Horizontal, central);
  Splitter2->setObjectName("Splitter2");
  Splitter2->setHandleWidth(kSplitterWidth);
  Splitter2->setChildrenCollapsible(false);
  column->addWidget(Splitter2, 1);

  ListView_Apps = new QListWidget(Splitter2);
  ListView_Apps->setObjectName("ListView_Apps");
  ListView_Apps->setViewMode(QListView::IconMode);
  ListView_Apps->setIconSize(QSize(kPictureSize, kPictureSize));
  ListView_Apps->setGridSize(QSize(kAppGridWidth, kAppGridHeight));
  ListView_Apps->setMovement(QListView::Static);
  ListView_Apps->setResizeMode(QListView::Adjust);
  ListView_Apps->setWordWrap(true);
  ListView_Apps->setFrameShape(QFrame::NoFrame);
  ListView_Apps->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListView_Apps->setSelectionMode(QAbstractItemView::SingleSelection);
  ListView_Apps->setToolTip(tr("The apps of the app folder: double-click one to open its page"));
  // The selection stays visible when the list loses the focus.
  QPalette apps_palette = ListView_Apps->palette();
  apps_palette.setColor(QPalette::Inactive, QPalette::Highlight, apps_palette.color(QPalette::Active, QPalette::Highlight));
  apps_palette.setColor(QPalette::Inactive, QPalette::HighlightedText,
                        apps_palette.color(QPalette::Active, QPalette::HighlightedText));
  ListView_Apps->setPalette(apps_palette);
  Splitter2->addWidget(ListView_Apps);

  Panel1 = new QFrame(Splitter2);
  Panel1->setObjectName("Panel1");
  auto* panel_column = new QVBoxLayout(Panel1);
  panel_column->setContentsMargins(0, 0, 0, 0);
  Splitter2->addWidget(Panel1);
  Splitter2->setStretchFactor(0, 0);
  Splitter2->setStretchFactor(1, 1);
  Splitter2->setSizes({kAppListWidth, kWindowWidth - kAppListWidth - kSplitterWidth});

  Splitter1 = new QSplitter(Qt::Vertical, Panel1);
  Splitter1->setObjectName("Splitter1");
  Splitter1->setHandleWidth(kSplitterWidth);
  Splitter1->setChildrenCollapsible(false);
  panel_column->addWidget(Splitter1);

  ListView_Info = new QTreeWidget(Splitter1);
  ListView_Info->setObjectName("ListView_Info");
  ListView_Info->setColumnCount(3);
  ListView_Info->setHeaderLabels({tr("Time"), tr("Get"), tr("Response")});
  ListView_Info->setHeaderHidden(false);
  ListView_Info->setToolTip(
      tr("The latest GET requests: click a row to see its reply, double-click it to see its decoded path"));
  ListView_Info->setRootIsDecorated(false);
  ListView_Info->setUniformRowHeights(true);
  ListView_Info->setAllColumnsShowFocus(true);
  ListView_Info->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListView_Info->setSelectionMode(QAbstractItemView::SingleSelection);
  ListView_Info->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListView_Info->setFrameShape(QFrame::NoFrame);
  // The Response column takes the width the window gains.
  ListView_Info->header()->setStretchLastSection(true);
  ListView_Info->setColumnWidth(kTimeColumn, kTimeColumnWidth);
  ListView_Info->setColumnWidth(kGetColumn, kGetColumnWidth);
  ListView_Info->setColumnWidth(kResponseColumn, kResponseColumnWidth);
  Splitter1->addWidget(ListView_Info);

  Memo_Info = new QPlainTextEdit(Splitter1);
  Memo_Info->setObjectName("Memo_Info");
  Memo_Info->setFrameShape(QFrame::NoFrame);
  Memo_Info->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QFont memo_font = PixelFont({"Courier New", "Liberation Mono", "DejaVu Sans Mono"}, kMemoFontPixels);
  memo_font.setStyleHint(QFont::Monospace);
  memo_font.setFixedPitch(true);
  Memo_Info->setFont(memo_font);
  Memo_Info->setPlainText(FromText(kMemoInitialText));
  Splitter1->addWidget(Memo_Info);
  Splitter1->setStretchFactor(0, 0);
  Splitter1->setStretchFactor(1, 1);
  // The log view is as high as its headers and all the rows the log keeps;
  // the text pane takes the rest, and the height the window gains or loses.
  Splitter1->setSizes({LogViewHeight(), kWindowHeight});

  // The status line at the bottom says what the service is doing, or why it
  // could not start; its text can be selected, to copy the settings file's
  // path. It lies in the window's column rather than in a status bar, whose
  // layout would keep the height of a long text wrapped at a narrow width.
  Label_Status = new QLabel(central);
  Label_Status->setObjectName("Label_Status");
  Label_Status->setWordWrap(true);
  Label_Status->setTextFormat(Qt::PlainText);
  Label_Status->setTextInteractionFlags(Qt::TextSelectableByMouse);
  Label_Status->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  Label_Status->setMargin(kStatusMargin);
  column->addWidget(Label_Status);

  Timer_Hide = new QTimer(this);
  Timer_Hide->setObjectName("Timer_Hide");
  Timer_Hide->setInterval(kTimerHideIntervalMs);
}

int TOrvelServForm::LogViewHeight() const {
  // The height of one row, measured on a row of sample texts that is taken
  // out again.
  auto* sample = new QTreeWidgetItem(ListView_Info, {QStringLiteral("00:00:00 000"), QStringLiteral("/"), QString()});
  const int row_height = ListView_Info->sizeHintForRow(0);
  delete sample;
  const int frame = 2 * ListView_Info->frameWidth();
  return ListView_Info->header()->sizeHint().height() + kVisibleLogRows * row_height + frame;
}

void TOrvelServForm::ConnectControls() {
  connect(ToolButton_Start, &QToolButton::clicked, this, [this] { RunFromQt([this] { ToolButton_StartClick(); }); });
  connect(ToolButton_Stop, &QToolButton::clicked, this, [this] { RunFromQt([this] { ToolButton_StopClick(); }); });
  connect(ToolButton_Update, &QToolButton::clicked, this,
          [this] { RunFromQt([this] { ToolButton_UpdateClick(); }); });
  connect(ToolButton_Open, &QToolButton::clicked, this, [this] { RunFromQt([this] { ListView_AppsDblClick(); }); });
  connect(ToolButton_Help, &QToolButton::clicked, this, [this] { RunFromQt([this] { ToolButton_HelpClick(); }); });
  ListView_Apps->viewport()->installEventFilter(this);
  connect(ListView_Info, &QTreeWidget::clicked, this, [this] { RunFromQt([this] { ListView_InfoClick(); }); });
  connect(ListView_Info, &QTreeWidget::doubleClicked, this,
          [this] { RunFromQt([this] { ListView_InfoDblClick(); }); });
  connect(Timer_Hide, &QTimer::timeout, this, [this] { RunFromQt([this] { Timer_HideTimer(); }); });
}

template <class Handler>
void TOrvelServForm::RunFromQt(Handler handler) {
  if (closed_) return;
  try {
    handler();
  } catch (...) {
    ShowError(std::current_exception());
  }
  loop_notifier_.RunPending();
}

void TOrvelServForm::ShowError(std::exception_ptr error) { ShowErrorBox(this, error); }

void TOrvelServForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // The show step runs when the window is shown by the program, not when the
  // user merely restores it.
  if (!event->spontaneous()) RunFromQt([this] { FormShow(); });
}

bool TOrvelServForm::eventFilter(QObject* watched, QEvent* event) {
  // A double click anywhere in the app list, on an item or beside one, runs
  // the open-page command. It runs once the list has handled the click, so
  // that the command reads the selection the click leaves.
  if (watched == ListView_Apps->viewport() && event->type() == QEvent::MouseButtonDblClick)
    QTimer::singleShot(0, this, [this] { RunFromQt([this] { ListView_AppsDblClick(); }); });
  return QMainWindow::eventFilter(watched, event);
}

void TOrvelServForm::closeEvent(QCloseEvent* event) {
  ShutDown();
  QMainWindow::closeEvent(event);
  if (OnClosed) OnClosed();
}

void TOrvelServForm::ShutDown() {
  if (closed_) return;
  closed_ = true;
  Timer_Hide->stop();
  // The server goes with the window: listening stops and its connections
  // are dropped without disconnect events, and notices already posted for the
  // client count are dropped with the window's notice handle.
  messages_.reset();
  service_.reset();
}

void TOrvelServForm::ReadSettings() {
  settings_warnings_.clear();
  start_warnings_.clear();
  service_->ReadSettings();
  CheckBox_AutoHide->setChecked(service_->AutoHide);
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

void TOrvelServForm::ShowSettingsBox(const std::vector<std::string>& warnings) {
  std::string text;
  for (const std::string& warning : warnings) text += (text.empty() ? "" : "\n") + warning;
  ShowWarningBox(this, text);
}

void TOrvelServForm::FormShow() {
  ReadSettings();
  Label_ClientsCount->setText(tr("0 clients"));
  Edit_Port->setText(QString::number(service_->ServerPort()));
  if (CheckBox_AutoHide->isChecked() && !Timer_Hide->isActive()) Timer_Hide->start();
  BuildAppCatalogue();
}

void TOrvelServForm::Timer_HideTimer() {
  // A window started minimised is shown only when the user restores it, and
  // its show step with it; the settings read runs here then, so that the
  // automatic start finds the configured port.
  if (!settings_read_) {
    ReadSettings();
    Edit_Port->setText(QString::number(service_->ServerPort()));
  }
  RunStartCommand(StartOrigin::kTimer);
}

void TOrvelServForm::ToolButton_StartClick() { RunStartCommand(StartOrigin::kButton); }

void TOrvelServForm::RunStartCommand(StartOrigin origin) {
  Timer_Hide->stop();
  service_->PortBoxText = Edit_Port->text().toStdString();
  service_->AutoHide = CheckBox_AutoHide->isChecked();
  const std::exception_ptr error = service_->StartCommand();
  Edit_Port->setText(FromText(service_->PortBoxText));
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

void TOrvelServForm::ShowStatus(const std::string& text) {
  serving_status_ = false;
  status_text_ = text;
  RefreshStatusLine();
}

void TOrvelServForm::RefreshStatusLine() {
  QString shown = FromText(status_text_);
  for (const std::string& warning : settings_warnings_) {
    if (!shown.isEmpty()) shown += QLatin1Char('\n');
    shown += FromText(warning);
  }
  Label_Status->setText(shown);
}

void TOrvelServForm::ToolButton_StopClick() { service_->StopCommand(); }

void TOrvelServForm::SetStartStopState(bool start_enabled) {
  ToolButton_Start->setEnabled(start_enabled);
  ToolButton_Stop->setEnabled(!ToolButton_Start->isEnabled());
  Edit_Port->setEnabled(ToolButton_Start->isEnabled());
}

void TOrvelServForm::HttpServerServerStarted() {
  SetStartStopState(false);
  // The start command has set the port box to the port's decimal text.
  Edit_Port->setText(FromText(service_->PortBoxText));
  service_->AutoHide = CheckBox_AutoHide->isChecked();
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

void TOrvelServForm::ShowServingStatus() {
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

void TOrvelServForm::PluginHostReady() {
  // A new host has another process id; a line about something else (a
  // failed call) stays until the next one.
  if (serving_status_ && !closed_) ShowServingStatus();
}

void TOrvelServForm::DatabaseStatusChanged() {
  if (serving_status_ && !closed_) ShowServingStatus();
}

void TOrvelServForm::HttpServerServerStopped() {
  SetStartStopState(true);
  ShowStatus(tr("Stopped. Press Start to serve again.").toStdString());
}

void TOrvelServForm::HttpServerClientConnect() { messages_->PostNotice(WM_CLIENTCOUNT); }

void TOrvelServForm::HttpServerClientDisconnect() { messages_->PostNotice(WM_CLIENTCOUNT); }

void TOrvelServForm::WMClientCount() {
  Label_ClientsCount->setText(QString::number(service_->Server().ConnectedCount()));
}

void TOrvelServForm::ShowPluginFailure(const std::string& line) { ShowStatus(line); }

void TOrvelServForm::ToolButton_UpdateClick() {
  if (OnRefresh) OnRefresh();
  BuildAppCatalogue();
}

void TOrvelServForm::PagePluginUpdated(const apps::AppCatalogue::UpdateOutcome& update) {
  if (update.error && !closed_) ShowStatus(WithFinalPeriod(ErrorBoxText(update.error)));
}

void TOrvelServForm::BuildAppCatalogue() {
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

void TOrvelServForm::ListView_AppsDblClick() {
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

void TOrvelServForm::ToolButton_HelpClick() {
  request_log_.Clear();
  Memo_Info->clear();
}

void TOrvelServForm::ListView_InfoClick() {
  const QList<QTreeWidgetItem*> selected = ListView_Info->selectedItems();
  if (selected.isEmpty()) return;
  const int index = ListView_Info->indexOfTopLevelItem(selected.front());
  const apps::RequestLogRow& row = request_log_.Row(static_cast<size_t>(index));
  // A JSON request shows its reply text, or why it is empty; any other
  // request says what it was, as an empty pane would look like a fault.
  if (apps::IsJsonRequest(row.get))
    Memo_Info->setPlainText(FromText(row.response.empty() && !row.note.empty() ? row.note : row.response));
  else
    Memo_Info->setPlainText(tr("File request: %1\nThe server answered it from the app folder, with the file or an error"
                               " page. The log keeps the reply texts of JSON requests only.")
                                .arg(FromText(row.get)));
}

void TOrvelServForm::ListView_InfoDblClick() {
  const QList<QTreeWidgetItem*> selected = ListView_Info->selectedItems();
  if (selected.isEmpty()) return;
  const int index = ListView_Info->indexOfTopLevelItem(selected.front());
  Memo_Info->setPlainText(FromText(request_log_.Row(static_cast<size_t>(index)).get));
}

}  // namespace orvel::shell
