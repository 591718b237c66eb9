// The control window with its plug-ins in a real plug-in host process, wired
// as the window's front end wires it: a slow plug-in holds up neither the
// window nor the other connections, a crashing one costs its own request and
// shows its failure in the status line, and the status line names the host.
// Blocking clients run on threads while the test thread pumps Qt.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/plugin_host.h"
#include "generated/build_identity.h"
#include "shell/control_window.h"
#include "tests/support/loopback_client.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace orvel::shell {
namespace {

using namespace std::chrono_literals;
using test::LoopbackClient;

// Generous: a first host start under the sanitizers on a loaded machine.
constexpr int kHostStartLimitMs = 20000;
constexpr int kReplyLimitMs = 10000;

// One GET on a connection of its own, answered on a client thread.
std::future<std::string> RequestInBackground(uint16_t port, std::string target) {
  return std::async(std::launch::async, [port, target = std::move(target)] {
    LoopbackClient client(port);
    client.Send("GET " + target + " HTTP/1.1\r\nHost: test\r\n\r\n");
    return client.ReadReply(std::chrono::milliseconds(kReplyLimitMs));
  });
}

bool Ready(const std::future<std::string>& reply) { return reply.wait_for(0s) == std::future_status::ready; }

std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::string Body(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

std::string JsonTarget(const std::string& app, const std::string& extra = "") {
  return "/{\"search\":\"%3F" + app + "\",\"m\":1" + extra + "}";
}

// The environment's sanitizer options, for the hosts this test starts, with
// the sanitizer's own handlers of SIGSEGV and SIGBUS turned off: under the
// sanitizers a crashing plug-in then takes its host down with the signal, as
// it does in a build without them, instead of an exit with the sanitizer's
// report.
std::string HostSanitizerOptions() {
  const char* given = std::getenv("ASAN_OPTIONS");
  const std::string options = given != nullptr ? given : "";
  return options + (options.empty() ? "" : ":") + "handle_segv=0:handle_sigbus=0";
}

class PluginHostWindowTest : public ::testing::Test {
 protected:
  PluginHostWindowTest() {
    test::WriteTestSettings(app, 0);
    test::WriteFile(app.File("plain.txt"), "plain file");
  }
  ~PluginHostWindowTest() override {
    // The window goes before the host it calls, as in the front end.
    window.reset();
    host.reset();
  }

  void CopyPlugin(const std::string& built, const std::string& name) {
    std::filesystem::copy_file(std::string(ORVEL_TEST_PLUGIN_DIR) + "/" + built, app.File(name));
  }

  // Starts the host and waits until it is ready, as start-up does before the
  // window opens.
  void StartHost() {
    apps::PluginHost::Settings settings;
    settings.program = ORVEL_PLUGIN_HOST;
    settings.build_identity = ORVEL_BUILD_IDENTITY;
    settings.app_folder = app.Path() + "/";
    settings.settings_path = app.File("main.ini");
    host = std::make_unique<apps::PluginHost>(loop, settings);
    host->OnFailure = [this](const std::string& line) {
      failures.push_back(line);
      if (window) window->ShowPluginFailure(line);
    };
    host->Start();
    ASSERT_TRUE(host->WaitReady(std::chrono::milliseconds(kHostStartLimitMs)));
  }

  // Opens the window on the host, wired as the front end wires it, and waits
  // for its automatic start.
  void ShowWindow(std::function<pid_t()> host_pid) {
    window = std::make_unique<ControlWindow>(loop, app.Path() + "/", *host);
    window->PluginHostPid = std::move(host_pid);
    window->OnRefresh = [this] { host->Restart(); };
    window->show();
    ASSERT_TRUE(WaitFor([&] { return window->HttpService().Server().Listening(); })) << "the automatic start";
  }
  void ShowWindow() {
    ShowWindow([this] { return host->Pid(); });
  }

  bool WaitFor(const std::function<bool()>& done, int limit_ms = 5000) { return QTest::qWaitFor(done, limit_ms); }
  uint16_t Port() { return window->HttpService().Server().BoundPort(); }
  std::string Status() { return window->findChild<QLabel*>("status_line")->text().toStdString(); }
  QTreeWidget& LogView() { return *window->findChild<QTreeWidget*>("request_log_widget"); }
  std::string Serving() {
    return "Serving " + app.Path() + "/ on port " + std::to_string(Port()) + " of every IPv4 and IPv6 address.";
  }

  test::ScopedEnvironment host_sanitizer_options{"ASAN_OPTIONS", HostSanitizerOptions()};
  test::TempDir app;
  platform::EventLoop loop;
  std::unique_ptr<apps::PluginHost> host;
  std::unique_ptr<ControlWindow> window;
  std::vector<std::string> failures;
};

TEST_F(PluginHostWindowTest, WindowAndOtherConnectionsGoOnWhileASlowPluginRuns) {
  CopyPlugin("test_slow.dll", "slow.dll");
  // The plug-in leaves this mark when it is entered; the host inherits the
  // variable when it starts.
  const std::string mark = app.File("slow.mark");
  test::ScopedEnvironment mark_variable("ORVEL_TEST_SLOW_MARK", mark);
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(ShowWindow());

  std::future<std::string> slow = RequestInBackground(Port(), JsonTarget("slow"));
  ASSERT_TRUE(WaitFor([&] { return test::FileExists(mark); }, kReplyLimitMs)) << "the slow call began";
  const auto entered = std::chrono::steady_clock::now();

  // Ticks of a short timer while the plug-in has not answered yet.
  std::atomic<bool> slow_answered{false};
  int ticks_during_call = 0;
  QTimer ticker;
  ticker.setInterval(20);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    if (!slow_answered) ++ticks_during_call;
  });
  ticker.start();

  std::future<std::string> file = RequestInBackground(Port(), "/plain.txt");
  ASSERT_TRUE(WaitFor([&] { return Ready(file); }, kReplyLimitMs));
  const auto file_answered = std::chrono::steady_clock::now();
  EXPECT_FALSE(Ready(slow)) << "the file was answered while the plug-in ran";
  // The plug-in holds its call for 2 s from the mark on.
  EXPECT_LT(file_answered - entered, 1500ms);
  const std::string file_reply = file.get();
  EXPECT_EQ(StatusLine(file_reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(file_reply), "plain file");

  ASSERT_TRUE(WaitFor([&] { return Ready(slow); }, kReplyLimitMs));
  slow_answered = true;
  EXPECT_GE(ticks_during_call, 10) << "the window's loop ran while the plug-in held its call";
  const std::string slow_reply = slow.get();
  EXPECT_EQ(StatusLine(slow_reply), "HTTP/1.1 200 OK");
  EXPECT_NE(slow_reply.find("\r\nContent-Length: 5\r\n"), std::string::npos) << slow_reply;
  EXPECT_EQ(Body(slow_reply), "slept");
  EXPECT_TRUE(failures.empty());

  // Rows are added as requests come; the slow row gets its reply once the
  // plug-in answers.
  ASSERT_EQ(LogView().topLevelItemCount(), 2);
  EXPECT_EQ(LogView().topLevelItem(0)->text(1).toStdString(), "/{\"search\":\"?slow\",\"m\":1}");
  EXPECT_EQ(LogView().topLevelItem(0)->text(2).toStdString(), "slept");
  EXPECT_EQ(LogView().topLevelItem(1)->text(1).toStdString(), "/plain.txt");
}

TEST_F(PluginHostWindowTest, ACrashingPluginCostsItsRequestAndIsNamedInTheStatusLine) {
  CopyPlugin("test_failing.dll", "failing.dll");
  CopyPlugin("test_echo.dll", "echo.dll");
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(ShowWindow());
  const pid_t first_host = host->Pid();

  std::future<std::string> crashed = RequestInBackground(Port(), JsonTarget("failing", ",\"do\":\"segv\""));
  ASSERT_TRUE(WaitFor([&] { return Ready(crashed); }, kReplyLimitMs));
  const std::string reply = crashed.get();
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("\r\nContent-Length: 0\r\n"), std::string::npos) << reply;
  EXPECT_EQ(Body(reply), "");

  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find(app.File("failing.dll")), std::string::npos) << failures[0];
  EXPECT_EQ(Status(), failures[0]);
  ASSERT_EQ(LogView().topLevelItemCount(), 1);
  EXPECT_NE(LogView().topLevelItem(0)->text(2).toStdString().find("(crashed: SIGSEGV)"), std::string::npos)
      << LogView().topLevelItem(0)->text(2).toStdString();

  // The window stays and serves: a file, and a plug-in in a new host.
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->Closed());
  EXPECT_TRUE(window->HttpService().Server().Listening());
  std::future<std::string> file = RequestInBackground(Port(), "/plain.txt");
  std::future<std::string> echoed = RequestInBackground(Port(), JsonTarget("echo"));
  ASSERT_TRUE(WaitFor([&] { return Ready(file) && Ready(echoed); }, kReplyLimitMs));
  EXPECT_EQ(Body(file.get()), "plain file");
  const std::string echo_reply = echoed.get();
  EXPECT_EQ(StatusLine(echo_reply), "HTTP/1.1 200 OK");
  EXPECT_NE(Body(echo_reply).find("\"ovname\":\"echo\""), std::string::npos) << echo_reply;
  EXPECT_NE(host->Pid(), first_host) << "the next call got a new host";
  EXPECT_EQ(failures.size(), 1u);
}

TEST_F(PluginHostWindowTest, StatusLineNamesThePluginHostProcessWhenThereIsOne) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  const pid_t running = host->Pid();
  ASSERT_GT(running, 0);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(running) + "/exe"),
            std::filesystem::canonical(ORVEL_PLUGIN_HOST))
      << "the process named is the plug-in host";
  struct Case {
    const char* label;
    std::function<pid_t()> host_pid;
    std::string named;  // what follows the serving sentence
  };
  const Case cases[] = {
      {"no process id known", nullptr, ""},
      {"no host running", [] { return pid_t{0}; }, ""},
      {"the running host", [this] { return host->Pid(); }, " Plug-ins run in process " + std::to_string(running) + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_NO_FATAL_FAILURE(ShowWindow(c.host_pid));
    EXPECT_EQ(Status(), Serving() + c.named);
    window.reset();
  }
}

TEST_F(PluginHostWindowTest, AfterARefreshTheStatusLineNamesTheNewHost) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(ShowWindow());
  // As the front end wires it.
  host->OnReady = [this](pid_t) { window->PluginHostReady(); };
  const pid_t first = host->Pid();
  EXPECT_EQ(Status(), Serving() + " Plug-ins run in process " + std::to_string(first) + ".");
  auto* refresh = window->findChild<QToolButton*>("refresh_button");
  ASSERT_NE(refresh, nullptr);
  refresh->click();
  ASSERT_TRUE(WaitFor([&] { return host->Ready() && host->Pid() != first; }, kHostStartLimitMs));
  EXPECT_EQ(Status(), Serving() + " Plug-ins run in process " + std::to_string(host->Pid()) + ".");
}

// The status line says whether the host opened the database, and if not
// why, as the front end wires it.
TEST_F(PluginHostWindowTest, StatusLineSaysWhetherTheDatabaseIsOpenAndWhyNot) {
  test::TempDir no_drivers;  // an odbcinst.ini folder that registers no driver
  const std::string ini = app.File("main.ini");
  struct StateCase {
    const char* label;
    std::string database;  // main.ini's [Database] section
    const char* odbc_folder;
    std::string expected;  // after the serving sentence and the host's process
  };
  const std::string sqlite = "[Database]\nConnectionString=Driver=SQLite3;Database=" + app.File("main.db") + "\n";
  const StateCase cases[] = {
      {"the database file is missing",
       "[Database]\nConnectionString=Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + app.File("absent.mdb") +
           ";Jet OLEDB:Database Password=secret\n",
       nullptr,
       " Database closed: the database file " + app.File("absent.mdb") +
           " does not exist (driver MDBTools); [Database] ConnectionString in " + ini + " names it."},
      {"its driver is not installed", sqlite, no_drivers.Path().c_str(),
       " Database closed: the ODBC driver \"SQLite3\" is not installed (the package libsqliteodbc provides it);"
       " [Database] ConnectionString in " + ini + " names it."},
      {"open", sqlite, nullptr, " Database open (driver SQLite3, file " + app.File("main.db") + ")."},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.label);
    test::WriteFile(ini, "[Main]\nPort=0\n" + c.database);
    std::optional<test::ScopedEnvironment> odbc;
    if (c.odbc_folder != nullptr) odbc.emplace("ODBCSYSINI", c.odbc_folder);
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_TRUE(host->DatabaseStatus());
    EXPECT_EQ(host->DatabaseStatus()->open, std::string(c.label) == "open");
    ASSERT_NO_FATAL_FAILURE(ShowWindow());
    window->DatabaseLine = [this] { return host->DatabaseStatus() ? host->DatabaseStatus()->text : std::string(); };
    host->OnDatabaseStatus = [this] { window->DatabaseStatusChanged(); };
    window->DatabaseStatusChanged();
    EXPECT_EQ(Status(), Serving() + " Plug-ins run in process " + std::to_string(host->Pid()) + "." + c.expected);
    EXPECT_EQ(Status().find("secret"), std::string::npos);
    host->OnDatabaseStatus = nullptr;
    window.reset();
    host.reset();
  }
}

// A JSON request that reaches no plug-in is answered empty, as ever; a click
// on its row shows why in the text pane, the host's reasons (no file, not
// loadable, no export) carried over from the plug-in host.
TEST_F(PluginHostWindowTest, TextPaneSaysWhyAJsonRequestReachedNoPlugin) {
  CopyPlugin("test_pages.qrl", "pages.dll");
  test::WriteFile(app.File("text.dll"), "not a library");
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(ShowWindow());
  struct WhyCase {
    const char* label;
    std::string target;
    std::string says;
  };
  const WhyCase cases[] = {
      {"no JSON object", "/x}{", "does not read as a JSON object"},
      {"not marked", "/{\"search\":\"%3Fpages\"}", "the request has no \"m\""},
      {"no plain file name", JsonTarget("a:b"), "an app name must be a plain file name"},
      {"no file", JsonTarget("absent"), "there is no file " + app.File("absent.dll") + " for app \"absent\""},
      {"not loadable", JsonTarget("text"), app.File("text.dll") + " cannot be loaded: "},
      {"no export", JsonTarget("pages"), app.File("pages.dll") + " has no export \"ovGetReponse\""},
  };
  for (const WhyCase& c : cases) {
    std::future<std::string> reply = RequestInBackground(Port(), c.target);
    ASSERT_TRUE(WaitFor([&] { return Ready(reply); }, kReplyLimitMs)) << c.label;
    EXPECT_EQ(reply.get(), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n") << c.label;
  }
  ASSERT_EQ(LogView().topLevelItemCount(), static_cast<int>(std::size(cases)));
  auto* pane = window->findChild<QPlainTextEdit*>("text_pane");
  ASSERT_NE(pane, nullptr);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].label);
    QTreeWidgetItem* row = LogView().topLevelItem(static_cast<int>(i));
    EXPECT_EQ(row->text(2), "") << "the Response column keeps the empty reply";
    LogView().scrollToItem(row);
    QTest::mouseClick(LogView().viewport(), Qt::LeftButton, {}, LogView().visualItemRect(row).center());
    const std::string text = pane->toPlainText().toStdString();
    EXPECT_TRUE(text.starts_with("No request plug-in was called, so the reply is empty: ")) << text;
    EXPECT_NE(text.find(cases[i].says), std::string::npos) << text;
  }
}

TEST_F(PluginHostWindowTest, AReplyThatComesAfterTheWindowClosedGoesNowhere) {
  // The window, and the server with it, go while a plug-in call runs; the
  // host answers afterwards, and nothing of the window may be touched then.
  CopyPlugin("test_slow.dll", "slow.dll");
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(ShowWindow());
  std::future<std::string> slow = RequestInBackground(Port(), JsonTarget("slow"));
  QTest::qWait(500);
  window->close();
  EXPECT_TRUE(window->Closed());
  // The host answers within the next two seconds; the loop goes on.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) loop.RunOnce(50);
  EXPECT_TRUE(Ready(slow) || slow.wait_for(std::chrono::milliseconds(kReplyLimitMs)) == std::future_status::ready);
  EXPECT_FALSE(StatusLine(slow.get()).starts_with("HTTP/1.1 200")) << "its connection went with the server";
}

}  // namespace
}  // namespace orvel::shell
