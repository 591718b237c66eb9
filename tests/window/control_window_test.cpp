// The control window driven as a user would: through its buttons, its lists
// and real loopback clients, with the program's event loop running inside
// Qt's. Blocking clients run on threads while the test thread pumps Qt.

#include "apps/in_process_plugins.h"
#include "shell/control_window.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <QApplication>
#include <QCheckBox>
#include <QLocale>
#include <QTranslator>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/window_front_end.h"
#include "shell/window_language.h"
#include "tests/support/loopback_client.h"
#include "tests/support/temp_dir.h"

namespace orvel::shell {
namespace {

using namespace std::chrono_literals;
using test::LoopbackClient;

// A socket listening on every address at `port` (0: a free one), so that the
// server cannot listen there while it lives.
class PortBlocker {
 public:
  explicit PortBlocker(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0) {
      socklen_t length = sizeof address;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
    }
  }
  ~PortBlocker() { ::close(fd_); }
  PortBlocker(const PortBlocker&) = delete;
  PortBlocker& operator=(const PortBlocker&) = delete;

  // The port held, 0 when it could not be bound (then something else holds
  // it or it needs privileges: the server cannot listen there either).
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

uint16_t FreePort() { return PortBlocker(0).Port(); }

template <class T>
bool Ready(const std::future<T>& result) {
  return result.valid() && result.wait_for(0s) == std::future_status::ready;
}

// Sends each request on one connection and returns the replies, one string each.
std::future<std::vector<std::string>> RequestsInBackground(uint16_t port, std::vector<std::string> targets) {
  return std::async(std::launch::async, [port, targets = std::move(targets)] {
    LoopbackClient client(port);
    std::vector<std::string> replies;
    for (const std::string& target : targets) {
      client.Send("GET " + target + " HTTP/1.1\r\nHost: test\r\n\r\n");
      replies.push_back(client.ReadReply(10s));
    }
    return replies;
  });
}

std::string Body(const std::string& reply) {
  size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Watches for modal message boxes while the test pumps Qt's loop: records
// each box it sees and closes it with its OK button once `may_close` agrees.
class BoxWatcher {
 public:
  struct Box {
    QString title;
    QString text;
    QMessageBox::Icon icon;
  };

  BoxWatcher() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(5);
  }

  std::function<void()> on_first_box = [] {};
  std::function<bool()> may_close = [] { return true; };
  std::vector<Box> seen;

 private:
  void Poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    if (box != current_) {
      current_ = box;
      seen.push_back({box->windowTitle(), box->text(), box->icon()});
      if (seen.size() == 1) on_first_box();
    }
    if (may_close()) {
      current_ = nullptr;
      box->button(QMessageBox::Ok)->click();
    }
  }

  QTimer timer_;
  QPointer<QMessageBox> current_;
};

// Takes the addresses the open-page command hands to the desktop.
class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  std::vector<std::string> opened;

 public Q_SLOTS:
  void Open(const QUrl& url) { opened.push_back(url.toString().toStdString()); }
};

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() { SetPortSetting("0"); }
  ~WindowTest() override { window.reset(); }

  void SetPortSetting(const std::string& port) { test::WriteFile(app.File("main.ini"), "[Main]\nPort=" + port + "\n"); }
  // The window counts down to its automatic start from its creation on.
  void Create() { window = std::make_unique<ControlWindow>(loop, app.Path() + "/", plugins); }
  void CreateAndShow() {
    Create();
    window->show();
  }

  template <class T>
  T& Control(const char* name) {
    T* control = window->findChild<T*>(name);
    if (control == nullptr) throw std::logic_error(std::string("no control ") + name);
    return *control;
  }
  QToolButton& Button(const char* name) { return Control<QToolButton>(name); }
  QTreeWidget& LogView() { return Control<QTreeWidget>("request_log_widget"); }
  std::string PortBox() { return Control<QLineEdit>("port_box").text().toStdString(); }
  std::string ClientLabel() { return Control<QLabel>("client_count_label").text().toStdString(); }
  std::string TextPane() { return Control<QPlainTextEdit>("text_pane").toPlainText().toStdString(); }
  std::string Status() { return Control<QLabel>("status_line").text().toStdString(); }
  std::string MainIni() { return app.File("main.ini"); }

  server::HttpServer& Server() { return window->HttpService().Server(); }
  bool Listening() { return Server().Listening(); }
  bool WaitFor(const std::function<bool()>& done, int limit_ms = 5000) { return QTest::qWaitFor(done, limit_ms); }

  // Enabled states of the start button, the stop button and the port box.
  std::vector<bool> States() {
    return {Button("start_button").isEnabled(), Button("stop_button").isEnabled(),
            Control<QLineEdit>("port_box").isEnabled()};
  }

  void ClickRow(int row, bool twice) {
    QTreeWidget& view = LogView();
    const QPoint centre = view.visualItemRect(view.topLevelItem(row)).center();
    if (twice)
      QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, centre);
    else
      QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, centre);
  }

  test::TempDir app;
  platform::EventLoop loop;
  apps::InProcessPlugins plugins;
  std::unique_ptr<ControlWindow> window;
};

const std::vector<bool> kStarted{false, true, false};
const std::vector<bool> kStopped{true, false, true};

const char* const kToolButtons[] = {"start_button", "stop_button", "refresh_button", "open_page_button",
                                    "clear_button"};

// The window's captions in one language: the toolbar's, then the tool tip
// ending of the start button, which names its shortcut.
struct Captions {
  std::vector<std::string> toolbar;
  std::string start_tip_end;
};
const Captions kEnglish{{"Start", "Stop", "Refresh", "Open page", "Clear"}, " (Ctrl+S)"};
const Captions kChinese{{"启动服务", "停止服务", "刷新", "打开网页", "清空"}, "（Ctrl+S）"};

TEST_F(WindowTest, ControlsCarryTheirNamesCaptionsAndPictures) {
  Create();
  EXPECT_EQ(window->windowTitle().toStdString(), "Orvel Server V0.9");
  for (size_t i = 0; i < std::size(kToolButtons); ++i) {
    SCOPED_TRACE(kToolButtons[i]);
    EXPECT_EQ(Button(kToolButtons[i]).text().toStdString(), kEnglish.toolbar[i]) << "English without a translation";
    EXPECT_FALSE(Button(kToolButtons[i]).icon().isNull());
    EXPECT_EQ(Button(kToolButtons[i]).toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
  }
  EXPECT_EQ(Control<QLabel>("port_label").text().toStdString(), "Port");
  EXPECT_EQ(PortBox(), "8080");
  EXPECT_TRUE(Control<QWidget>("auto_hide_box").isHidden());
  EXPECT_EQ(TextPane(), "orvel\nhttp://127.0.0.1:8080/\n-");
  EXPECT_EQ(LogView().columnCount(), 3);
}

// Every caption of the window, in the language the locale asks for: Chinese
// for any Chinese locale, English for every other. The captions that are the
// same in both stay so.
TEST_F(WindowTest, CaptionsAreInTheLanguageOfTheLocale) {
  struct Case {
    const char* locale;
    const Captions& captions;
  };
  const Case cases[] = {{"C", kEnglish}, {"en_US", kEnglish}, {"de_DE", kEnglish},
                        {"zh_CN", kChinese}, {"zh_TW", kChinese}, {"zh_SG", kChinese}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    const std::unique_ptr<QTranslator> translation = InstallWindowTranslation(QLocale(QString::fromLatin1(c.locale)));
    EXPECT_EQ(translation != nullptr, &c.captions == &kChinese);
    CreateAndShow();
    for (size_t i = 0; i < std::size(kToolButtons); ++i)
      EXPECT_EQ(Button(kToolButtons[i]).text().toStdString(), c.captions.toolbar[i]) << kToolButtons[i];
    EXPECT_TRUE(Button("start_button").toolTip().toStdString().ends_with(c.captions.start_tip_end))
        << Button("start_button").toolTip().toStdString();
    EXPECT_EQ(window->windowTitle().toStdString(), "Orvel Server V0.9");
    EXPECT_EQ(Control<QLabel>("port_label").text().toStdString(), "Port");
    EXPECT_EQ(ClientLabel(), "0 clients");
    EXPECT_EQ(Control<QCheckBox>("auto_hide_box").text().toStdString(), "Auto Hide");
    const QTreeWidgetItem* header = LogView().headerItem();
    EXPECT_EQ(header->text(0).toStdString() + "|" + header->text(1).toStdString() + "|" + header->text(2).toStdString(),
              "Time|Get|Response");
    window.reset();
  }
}

// Run by the window_language_* tests of tests/CMakeLists.txt with LANG set
// and the caption of the start button it must give: the window follows the
// environment's locale.
TEST_F(WindowTest, TheEnvironmentsLocaleChoosesTheLanguage) {
  const QByteArray expected = qgetenv("ORVEL_TEST_START_CAPTION");
  if (expected.isEmpty()) GTEST_SKIP() << "needs LANG and ORVEL_TEST_START_CAPTION (tests/CMakeLists.txt)";
  const std::unique_ptr<QTranslator> translation = InstallWindowTranslation(QLocale::system());
  CreateAndShow();
  EXPECT_EQ(Button("start_button").text().toStdString(), expected.toStdString()) << qgetenv("LANG").toStdString();
}

// The locales the window's layout and keyboard tests run in: English (no
// translation) and Chinese.
const char* const kTestLocales[] = {"C", "zh_CN"};

// At its default size the window shows every row the request log keeps, in
// either language; the height it gains or loses goes to the text pane, the
// width to the Response column.
TEST_F(WindowTest, AllSixteenLogRowsShowAtTheDefaultSizeAndResizingKeepsThem) {
  for (const char* locale : kTestLocales) {
    SCOPED_TRACE(locale);
    const std::unique_ptr<QTranslator> translation = InstallWindowTranslation(QLocale(QString::fromLatin1(locale)));
    CreateAndShow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_EQ(window->size(), QSize(ControlWindow::kWindowWidth, ControlWindow::kWindowHeight));
    for (int i = 1; i <= 16; ++i) window->RequestLog().AddRow("/r" + std::to_string(i));
    QTreeWidget& view = LogView();
    ASSERT_EQ(view.topLevelItemCount(), 16);
    const auto all_rows_shown = [&] {
      const QRect shown = view.viewport()->rect();
      for (int i = 0; i < view.topLevelItemCount(); ++i)
        if (!shown.contains(view.visualItemRect(view.topLevelItem(i)))) return false;
      return true;
    };
    view.scrollToTop();
    EXPECT_TRUE(all_rows_shown()) << "viewport " << view.viewport()->height() << ", row "
                                  << view.visualItemRect(view.topLevelItem(0)).height();

    auto& text_pane = Control<QPlainTextEdit>("text_pane");
    const int log_height = view.height();
    const int text_pane_height = text_pane.height();
    const int response_width = view.columnWidth(2);
    window->resize(ControlWindow::kWindowWidth + 200, ControlWindow::kWindowHeight + 150);
    ASSERT_TRUE(WaitFor([&] { return text_pane.height() > text_pane_height; }));
    EXPECT_EQ(view.height(), log_height);
    EXPECT_TRUE(all_rows_shown());
    EXPECT_GT(view.columnWidth(2), response_width);
    EXPECT_EQ(view.columnWidth(0), 120);
    window.reset();
  }
}

// Each toolbar command answers its shortcut wherever the focus is, in either
// language, and the buttons take the focus from the Tab key and answer Space.
TEST_F(WindowTest, EachToolbarCommandAnswersItsShortcutAndTheButtonsTakeTheFocus) {
  test::WriteFile(app.File("a.qrl"), "");
  for (const char* locale : kTestLocales) {
    SCOPED_TRACE(locale);
    const std::unique_ptr<QTranslator> translation = InstallWindowTranslation(QLocale(QString::fromLatin1(locale)));
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("http", &catcher, "Open");
    CreateAndShow();
    int refreshes = 0;
    window->OnRefresh = [&refreshes] { ++refreshes; };
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    ASSERT_TRUE(WaitFor([&] { return Listening(); })) << "the automatic start";
    window->RequestLog().AddRow("/r");
    Control<QPlainTextEdit>("text_pane").setFocus();

    struct Case {
      const char* button;
      QKeyCombination keys;
      const char* shortcut_text;
      std::function<bool()> done;
    };
    const Case cases[] = {
        {"stop_button", Qt::CTRL | Qt::Key_T, "Ctrl+T", [&] { return !Listening(); }},
        {"start_button", Qt::CTRL | Qt::Key_S, "Ctrl+S", [&] { return Listening(); }},
        {"refresh_button", QKeyCombination(Qt::Key_F5), "F5", [&] { return refreshes == 1; }},
        {"open_page_button", Qt::CTRL | Qt::Key_O, "Ctrl+O", [&] { return catcher.opened.size() == 1; }},
        {"clear_button", Qt::CTRL | Qt::Key_L, "Ctrl+L",
         [&] { return LogView().topLevelItemCount() == 0 && TextPane().empty(); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.button);
      const std::string tip = Button(c.button).toolTip().toStdString();
      EXPECT_TRUE(tip.ends_with(std::string(" (") + c.shortcut_text + ")") ||
                  tip.ends_with(std::string("（") + c.shortcut_text + "）"))
          << tip;
      EXPECT_EQ(Button(c.button).focusPolicy() & Qt::TabFocus, Qt::TabFocus);
      QTest::keyClick(QApplication::focusWidget(), c.keys.key(), c.keys.keyboardModifiers());
      EXPECT_TRUE(WaitFor(c.done));
    }
    QDesktopServices::unsetUrlHandler("http");
    EXPECT_EQ(
        catcher.opened,
        std::vector<std::string>{"http://127.0.0.1:" + std::to_string(window->HttpService().ServerPort()) + "/a.html"});

    // Shift+Tab from the port box reaches the last button; Space gives its
    // command.
    Control<QPlainTextEdit>("text_pane").setPlainText("typed");
    auto& port_box = Control<QLineEdit>("port_box");
    port_box.setEnabled(true);
    port_box.setFocus();
    QTest::keyClick(&port_box, Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_TRUE(Button("clear_button").hasFocus()) << QApplication::focusWidget()->objectName().toStdString();
    QTest::keyClick(&Button("clear_button"), Qt::Key_Space);
    EXPECT_TRUE(WaitFor([&] { return TextPane().empty(); }));
    window.reset();
  }
}

TEST_F(WindowTest, ButtonsExplainThemselvesAndTheLogNamesItsColumns) {
  CreateAndShow();
  std::vector<std::string> tips;
  for (const char* name : {"start_button", "stop_button", "refresh_button", "open_page_button", "clear_button"}) {
    SCOPED_TRACE(name);
    const std::string tip = Button(name).toolTip().toStdString();
    EXPECT_GE(tip.size(), 10u);
    EXPECT_TRUE(std::all_of(tip.begin(), tip.end(), [](char c) { return c >= ' ' && c <= '~'; }))
        << tip << ": English without a translation";
    tips.push_back(tip);
  }
  std::sort(tips.begin(), tips.end());
  EXPECT_EQ(std::unique(tips.begin(), tips.end()), tips.end()) << "each button tells its own";

  QTreeWidget& log = LogView();
  EXPECT_FALSE(log.isHeaderHidden());
  EXPECT_TRUE(log.header()->isVisible());
  const QTreeWidgetItem* header = log.headerItem();
  EXPECT_EQ(header->text(0).toStdString(), "Time");
  EXPECT_EQ(header->text(1).toStdString(), "Get");
  EXPECT_EQ(header->text(2).toStdString(), "Response");
}

TEST_F(WindowTest, TitleIsTheCaptionWithNothingAppended) {
  const QString name_before = QCoreApplication::applicationName();
  NameApplication();
  EXPECT_EQ(QCoreApplication::applicationName().toStdString(), "Quarlo Server");
  // Qt appends the application's display name to every window title once
  // one has been set; until then the display name is no name of its own but
  // follows the application name.
  QCoreApplication::setApplicationName("another name");
  EXPECT_EQ(QGuiApplication::applicationDisplayName().toStdString(), "another name");
  QCoreApplication::setApplicationName(name_before);

  CreateAndShow();
  EXPECT_EQ(window->windowTitle().toStdString(), "Orvel Server V0.9");
  ASSERT_NE(window->windowHandle(), nullptr);
  EXPECT_EQ(window->windowHandle()->title().toStdString(), "Orvel Server V0.9");
}

TEST_F(WindowTest, AppListShowsOnePictureForEachOfTheFirstFifteenApps) {
  for (int i = 0; i < 16; ++i) test::WriteFile(app.File("app" + std::to_string(100 + i) + ".qrl"), "");
  CreateAndShow();
  auto& apps = Control<QListWidget>("app_list_widget");
  ASSERT_EQ(apps.count(), 16);
  EXPECT_EQ(apps.item(0)->text().toStdString(), "app100");
  EXPECT_FALSE(apps.item(14)->icon().isNull());
  EXPECT_TRUE(apps.item(15)->icon().isNull());
  EXPECT_TRUE(apps.item(0)->isSelected());
}

TEST_F(WindowTest, StartStopAndAFailedStartSetTheButtonsAsTheTableSays) {
  CreateAndShow();
  EXPECT_EQ(States(), kStopped) << "shown, not yet started";

  ASSERT_TRUE(WaitFor([&] { return Listening(); })) << "the automatic start";
  EXPECT_EQ(States(), kStarted);
  const std::string settings = test::ReadFile(app.File("main.ini"));
  EXPECT_NE(settings.find("Port=0"), std::string::npos) << settings;
  EXPECT_NE(settings.find("AutoHide=0"), std::string::npos) << settings;

  Button("stop_button").click();
  EXPECT_FALSE(Listening());
  EXPECT_EQ(States(), kStopped);
  EXPECT_EQ(Status(), "Stopped. Press Start to serve again.");
}

TEST_F(WindowTest, ASettingsWriteThatFailsIsNamedInTheStatusLineWithoutABox) {
  // A second name of main.ini: rewritten, it would keep the old settings.
  ASSERT_EQ(::link(MainIni().c_str(), app.File("site.ini").c_str()), 0);
  BoxWatcher watcher;
  CreateAndShow();
  ASSERT_TRUE(WaitFor([&] { return Listening(); })) << "the automatic start";
  EXPECT_EQ(States(), kStarted);
  const std::string serving = "Serving " + app.Path() + "/ on port " + std::to_string(Server().BoundPort()) +
                              " of every IPv4 and IPv6 address. ";
  EXPECT_EQ(Status().rfind(serving + "The settings were not written back: " + MainIni() + " (2 links: ", 0), 0u)
      << Status();
  EXPECT_TRUE(Status().ends_with("remove the other links): Too many links.")) << Status();
  EXPECT_EQ(test::ReadFile(MainIni()), "[Main]\nPort=0\n");
  EXPECT_TRUE(watcher.seen.empty());
}

// The system's text for a port that another socket holds.
std::string InUseText() { return std::system_category().message(EADDRINUSE); }

TEST_F(WindowTest, FailedAutomaticStartTellsWhyInTheStatusLineAndALaterStartClearsIt) {
  std::optional<PortBlocker> busy(std::in_place, 0);
  const std::string port = std::to_string(busy->Port());
  SetPortSetting(port);
  BoxWatcher watcher;
  CreateAndShow();
  // The automatic start timer stops at its only tick.
  ASSERT_TRUE(WaitFor([&] { return !window->findChild<QTimer*>("auto_start_timer")->isActive(); }));
  EXPECT_FALSE(Listening());
  EXPECT_EQ(States(), kStopped) << "only Start can be given";
  const std::string status = Status();
  EXPECT_EQ(status.rfind("Cannot listen on port " + port + ": " + InUseText() + ".", 0), 0u) << status;
  EXPECT_NE(status.find(MainIni()), std::string::npos) << status;
  QTest::qWait(50);
  EXPECT_TRUE(watcher.seen.empty()) << "the automatic start blocks nothing with a box";

  busy.reset();
  Button("start_button").click();
  ASSERT_TRUE(Listening());
  EXPECT_EQ(States(), kStarted);
  EXPECT_EQ(Status(), "Serving " + app.Path() + "/ on port " + port + " of every IPv4 and IPv6 address.");
  EXPECT_TRUE(watcher.seen.empty());
}

TEST_F(WindowTest, FailedStartFromTheButtonShowsOneBoxAndAnotherPortStarts) {
  CreateAndShow();
  ASSERT_TRUE(WaitFor([&] { return Listening(); }));
  Button("stop_button").click();

  PortBlocker busy(0);
  const std::string busy_port = std::to_string(busy.Port());
  BoxWatcher watcher;
  Control<QLineEdit>("port_box").setText(QString::fromStdString(busy_port));
  Button("start_button").click();
  EXPECT_FALSE(Listening());
  EXPECT_EQ(States(), kStopped);
  EXPECT_EQ(PortBox(), busy_port);
  ASSERT_EQ(watcher.seen.size(), 1u);
  EXPECT_EQ(watcher.seen[0].title.toStdString(), "Quarlo Server");
  EXPECT_EQ(watcher.seen[0].icon, QMessageBox::Critical);
  EXPECT_EQ(watcher.seen[0].text.toStdString(), Status()) << "the box and the status line say the same";
  EXPECT_EQ(Status().rfind("Cannot listen on port " + busy_port + ": " + InUseText() + ".", 0), 0u) << Status();

  const std::string free_port = std::to_string(FreePort());
  Control<QLineEdit>("port_box").setText(QString::fromStdString(free_port));
  Button("start_button").click();
  EXPECT_TRUE(Listening());
  EXPECT_EQ(Status(), "Serving " + app.Path() + "/ on port " + free_port + " of every IPv4 and IPv6 address.");
  EXPECT_EQ(watcher.seen.size(), 1u);
}

TEST_F(WindowTest, StartCommandReadsThePortBoxByTheIntegerRule) {
  CreateAndShow();
  ASSERT_TRUE(WaitFor([&] { return Listening(); }));
  Button("stop_button").click();

  const std::string free_port = std::to_string(FreePort());
  // Nothing may listen on 80 here: either this test holds it or the server
  // could not bind it anyway.
  PortBlocker port_80(80);
  BoxWatcher watcher;
  struct Case {
    const char* label;
    std::string box;
    std::string shown;
    bool listens;
  };
  const Case cases[] = {
      {"letters give 80", "abc", "80", false},
      {"a leading blank is skipped", " " + free_port, free_port, true},
      {"a trailing blank gives 80", free_port + " ", "80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Control<QLineEdit>("port_box").setText(QString::fromStdString(c.box));
    Button("start_button").click();
    EXPECT_EQ(PortBox(), c.shown);
    EXPECT_EQ(window->HttpService().ServerPort(), std::stoi(c.shown));
    EXPECT_EQ(Listening(), c.listens);
    if (c.listens) {
      EXPECT_EQ(std::to_string(Server().BoundPort()), free_port);
    }
    Button("stop_button").click();
  }
  EXPECT_EQ(watcher.seen.size(), 2u) << "one box for each start that failed";
}

TEST_F(WindowTest, MinimisedStartFindsTheConfiguredPort) {
  const uint16_t port = FreePort();
  SetPortSetting(std::to_string(port));
  Create();  // never shown, as when started minimised
  ASSERT_TRUE(WaitFor([&] { return Listening(); }));
  EXPECT_EQ(Server().BoundPort(), port);
  EXPECT_EQ(PortBox(), std::to_string(port));
}

TEST_F(WindowTest, ClientLabelCountsAfterEachConnectAndDisconnect) {
  Create();
  EXPECT_EQ(ClientLabel(), "Clients:");
  window->show();
  EXPECT_EQ(ClientLabel(), "0 clients");
  ASSERT_TRUE(WaitFor([&] { return Listening(); }));

  LoopbackClient client(Server().BoundPort());
  ASSERT_TRUE(WaitFor([&] { return ClientLabel() == "1"; })) << ClientLabel();
  client.Close();
  ASSERT_TRUE(WaitFor([&] { return ClientLabel() == "0"; })) << ClientLabel();
}

TEST_F(WindowTest, LogKeepsTheSixteenLatestRowsWithTheNewestSelected) {
  CreateAndShow();
  ASSERT_TRUE(WaitFor([&] { return Listening(); }));
  std::vector<std::string> targets;
  for (int i = 1; i <= 17; ++i) targets.push_back("/r" + std::to_string(i));
  auto replies = RequestsInBackground(Server().BoundPort(), targets);
  ASSERT_TRUE(WaitFor([&] { return Ready(replies); }, 10000));
  EXPECT_EQ(replies.get().size(), 17u);

  QTreeWidget& view = LogView();
  ASSERT_EQ(view.topLevelItemCount(), 16);
  EXPECT_EQ(view.topLevelItem(0)->text(1).toStdString(), "/r2");
  EXPECT_EQ(view.topLevelItem(15)->text(1).toStdString(), "/r17");
  ASSERT_EQ(view.selectedItems().size(), 1);
  EXPECT_EQ(view.selectedItems().front(), view.topLevelItem(15));
  EXPECT_EQ(TextPane(), "orvel\nhttp://127.0.0.1:8080/\n-") << "new rows leave the text pane alone";
}

TEST_F(WindowTest, ClickShowsResponseDoubleClickShowsGetAndClearEmptiesBoth) {
  std::filesystem::copy_file(std::string(ORVEL_TEST_PLUGIN_DIR) + "/test_echo.dll", app.File("echo.dll"));
  CreateAndShow();
  ASSERT_TRUE(WaitFor([&] { return Listening(); }));
  auto replies = RequestsInBackground(Server().BoundPort(), {"/plain", "/{\"search\":\"%3Fecho\",\"m\":1}"});
  ASSERT_TRUE(WaitFor([&] { return Ready(replies); }, 10000));
  const std::string echoed = Body(replies.get()[1]);
  ASSERT_NE(echoed.find("\"ovname\":\"echo\""), std::string::npos) << echoed;
  ASSERT_EQ(LogView().topLevelItemCount(), 2);

  ClickRow(1, false);
  EXPECT_EQ(TextPane(), echoed);
  ClickRow(1, true);
  EXPECT_EQ(TextPane(), "/{\"search\":\"?echo\",\"m\":1}") << "the click before it showed the Response";
  ClickRow(0, false);
  EXPECT_EQ(TextPane(),
            "File request: /plain\nThe server answered it from the app folder, with the file or an error page. The"
            " log keeps the reply texts of JSON requests only.")
      << "a row that was not relayed says what it was";

  Button("clear_button").click();
  EXPECT_EQ(LogView().topLevelItemCount(), 0);
  EXPECT_EQ(TextPane(), "");
}

TEST_F(WindowTest, DecoderBoxIsNotShownTwiceAndTheServerAnswersWhileItIsOpen) {
  CreateAndShow();
  ASSERT_TRUE(WaitFor([&] { return Listening(); }));
  const uint16_t port = Server().BoundPort();

  BoxWatcher watcher;
  std::future<std::vector<std::string>> during;
  // While the first box is open: a request with another malformed escape and
  // a plain one, both of which must be answered before the box is closed.
  watcher.on_first_box = [&] { during = RequestsInBackground(port, {"/b%zz", "/c"}); };
  watcher.may_close = [&] { return Ready(during); };
  auto first = RequestsInBackground(port, {"/x%zzy"});
  ASSERT_TRUE(WaitFor([&] { return Ready(first); }, 10000));

  ASSERT_EQ(watcher.seen.size(), 1u);
  EXPECT_EQ(watcher.seen[0].title.toStdString(), "Quarlo Server");
  EXPECT_EQ(watcher.seen[0].text.toStdString(), "/x");
  EXPECT_EQ(watcher.seen[0].icon, QMessageBox::NoIcon);
  for (const std::string& reply : during.get()) EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u) << reply;
  EXPECT_EQ(first.get()[0].rfind("HTTP/1.1 404", 0), 0u);
  ASSERT_EQ(LogView().topLevelItemCount(), 3);
  EXPECT_EQ(LogView().topLevelItem(0)->text(1).toStdString(), "/xy");
  EXPECT_EQ(LogView().topLevelItem(1)->text(1).toStdString(), "/b");
}

TEST_F(WindowTest, CommandGivenWhileABoxIsOpenHasItsEffectsAtOnce) {
  CreateAndShow();
  ASSERT_TRUE(WaitFor([&] { return Listening(); }));
  const uint16_t port = Server().BoundPort();
  LoopbackClient idle(port);
  ASSERT_TRUE(WaitFor([&] { return ClientLabel() == "1"; }));

  // The stop command runs inside the box's nested loop, below a loop turn;
  // the client count it causes must still arrive while the box is open.
  BoxWatcher watcher;
  bool counted_while_open = false;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  watcher.on_first_box = [&] { Button("stop_button").click(); };
  watcher.may_close = [&] {
    counted_while_open = ClientLabel() == "0";
    return counted_while_open || std::chrono::steady_clock::now() > deadline;
  };
  auto first = RequestsInBackground(port, {"/x%zz"});
  ASSERT_TRUE(WaitFor([&] { return Ready(first); }, 10000));
  EXPECT_TRUE(counted_while_open) << ClientLabel();
  EXPECT_EQ(States(), kStopped);
  EXPECT_TRUE(idle.WaitClosed());
}

TEST_F(WindowTest, ErrorsOfHandlersAreShownInTheErrorBox) {
  test::WriteFile(app.File("x.qrl"), "");
  ASSERT_EQ(::mkdir(app.File("x.html").c_str(), 0755), 0);  // the page file cannot be written
  BoxWatcher watcher;
  CreateAndShow();
  ASSERT_EQ(watcher.seen.size(), 1u) << "the catalogue build of the show step";
  EXPECT_EQ(watcher.seen[0].title.toStdString(), "Quarlo Server");
  EXPECT_EQ(watcher.seen[0].icon, QMessageBox::Critical);
  const std::string text = watcher.seen[0].text.toStdString();
  EXPECT_EQ(text.rfind("Cannot create file \"", 0), 0u) << text;
  EXPECT_EQ(text.back(), '.');
  EXPECT_EQ(ClientLabel(), "0 clients");

  Button("refresh_button").click();
  EXPECT_EQ(watcher.seen.size(), 2u) << "the rebuild";
}

TEST_F(WindowTest, OpenPageOpensTheSelectedAppsPageOnTheServerPort) {
  test::WriteFile(app.File("a.b.qrl"), "");
  test::WriteFile(app.File("zeta.qrl"), "");
  const std::string port = std::to_string(FreePort());
  SetPortSetting(port);
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler("http", &catcher, "Open");
  CreateAndShow();

  Button("open_page_button").click();
  auto& apps = Control<QListWidget>("app_list_widget");
  const QRect second = apps.visualItemRect(apps.item(1));
  QTest::mouseClick(apps.viewport(), Qt::LeftButton, {}, second.center());
  QTest::mouseDClick(apps.viewport(), Qt::LeftButton, {}, second.center());
  EXPECT_TRUE(WaitFor([&] { return catcher.opened.size() == 2; }));
  QDesktopServices::unsetUrlHandler("http");

  const std::vector<std::string> expected{"http://127.0.0.1:" + port + "/a.html",
                                          "http://127.0.0.1:" + port + "/zeta.html"};
  EXPECT_EQ(catcher.opened, expected);
}

// Every settings problem stays under the status line, whatever the status
// says; those that change what the start uses are also shown in one box,
// once, after the window has been shown and while the automatic start goes on.
TEST_F(WindowTest, SettingsProblemsShowUnderTheStatusLineAndThoseThatChangeTheStartInABox) {
  // Nothing may listen on 80 here: the port the unusable Port value gives.
  PortBlocker port_80(80);
  test::WriteFile(MainIni(), "[Main]\nPort=abc\nAutoHide=yes\n");
  BoxWatcher watcher;
  CreateAndShow();
  ASSERT_TRUE(WaitFor([&] { return !watcher.seen.empty(); }));
  ASSERT_TRUE(WaitFor([&] { return !window->findChild<QTimer*>("auto_start_timer")->isActive(); }))
      << "the automatic start";
  QTest::qWait(50);
  ASSERT_EQ(watcher.seen.size(), 1u);
  EXPECT_EQ(watcher.seen[0].title.toStdString(), "Quarlo Server");
  EXPECT_EQ(watcher.seen[0].icon, QMessageBox::Warning);
  const std::string box = watcher.seen[0].text.toStdString();
  EXPECT_NE(box.find(MainIni()), std::string::npos) << box;
  EXPECT_NE(box.find("Port=abc"), std::string::npos) << box;
  EXPECT_EQ(box.find("AutoHide"), std::string::npos) << box << ": AutoHide does not change the start";

  const std::string failed = Status();
  EXPECT_EQ(failed.rfind("Cannot listen on port 80", 0), 0u) << failed;
  EXPECT_NE(failed.find("\n" + MainIni() + ":2: Port=abc"), std::string::npos) << failed;
  EXPECT_NE(failed.find("\n" + MainIni() + ":3: AutoHide=yes"), std::string::npos) << failed;

  // The next start, on a port that works, keeps both under its own status.
  Control<QLineEdit>("port_box").setText(QString::number(FreePort()));
  Button("start_button").click();
  ASSERT_TRUE(Listening());
  EXPECT_EQ(Status().rfind("Serving ", 0), 0u) << Status();
  EXPECT_NE(Status().find("Port=abc"), std::string::npos) << Status();
  EXPECT_NE(Status().find("AutoHide=yes"), std::string::npos) << Status();
  EXPECT_EQ(watcher.seen.size(), 1u);
}

// A watchdog for Qt's loop in a test: ends it with status 1 after a while,
// so that a loop nothing else ends fails the test instead of hanging it.
class LoopWatchdog {
 public:
  LoopWatchdog() {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    timer_.start(10000);
  }

 private:
  QTimer timer_;
};

// However the window is closed, RunUntilClosed returns: a close while Qt's
// loop runs ends the loop, and a close given while a box holds up the show
// step, before the loop runs, keeps it from running at all.
TEST_F(WindowTest, ACloseAlwaysEndsTheWindowsLoop) {
  {
    SCOPED_TRACE("closed while the loop runs");
    Create();
    LoopWatchdog watchdog;
    QTimer::singleShot(0, window.get(), [this] {
      // Once the service runs, as a user would close it.
      QTimer* poll = new QTimer(window.get());
      QObject::connect(poll, &QTimer::timeout, [this] {
        if (Listening()) window->close();
      });
      poll->start(5);
    });
    const bool ending = false;
    EXPECT_EQ(RunUntilClosed(*window, ending), 0);
    EXPECT_TRUE(window->Closed());
    window.reset();
  }
  {
    SCOPED_TRACE("closed while the show step's error box is open");
    test::WriteFile(app.File("x.qrl"), "");
    ASSERT_EQ(::mkdir(app.File("x.html").c_str(), 0755), 0);  // the page file cannot be written
    Create();
    BoxWatcher watcher;
    watcher.on_first_box = [this] { window->close(); };
    LoopWatchdog watchdog;
    const bool ending = false;
    EXPECT_EQ(RunUntilClosed(*window, ending), 0);
    EXPECT_EQ(watcher.seen.size(), 1u);
    EXPECT_TRUE(window->Closed());
  }
}

TEST_F(WindowTest, ClosingWhileClientsWaitDropsThemWithoutDisconnectEvents) {
  test::WriteFile(app.File("big.bin"), std::string(size_t{32} << 20, 'x'));
  CreateAndShow();
  ASSERT_TRUE(WaitFor([&] { return Listening(); }));
  LoopbackClient idle(Server().BoundPort());
  LoopbackClient busy(Server().BoundPort());
  busy.Send("GET /big.bin HTTP/1.1\r\nHost: test\r\n\r\n");
  // The reply is under way once its first bytes can be read; the client
  // reads none, so the rest waits in the server.
  pollfd readable{busy.Fd(), POLLIN, 0};
  ASSERT_TRUE(WaitFor([&] { return ::poll(&readable, 1, 0) == 1; }));
  ASSERT_TRUE(WaitFor([&] { return ClientLabel() == "2"; })) << ClientLabel();

  window->close();
  EXPECT_TRUE(window->Closed());
  QTest::qWait(100);
  EXPECT_EQ(ClientLabel(), "2") << "no disconnect event reached the window";
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(busy.WaitClosed());

  window.reset();
  for (int i = 0; i < 3; ++i) loop.RunOnce(0);
}

}  // namespace
}  // namespace orvel::shell

#include "control_window_test.moc"
