// Takes a picture of the control window as a user sees it: a few apps listed,
// some requests logged (one of them relayed to a request plug-in), a client
// connected and the relayed reply in the text pane, in the language of the
// environment's locale.
//
//   LANG=zh_CN.UTF-8 xvfb-run -a orvel_window_screenshot OUT.png
//
// Exits 0 when the picture was saved, 1 when the window did not get that far.

#include <QApplication>
#include <QLocale>
#include <QTranslator>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTest>
#include <QTreeWidget>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/signal_watcher.h"
#include "apps/in_process_plugins.h"
#include "shell/control_window.h"
#include "shell/window_front_end.h"
#include "shell/window_language.h"
#include "tests/support/loopback_client.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace orvel;

constexpr uint16_t kPreferredPort = 8080;
constexpr int kWaitMs = 10000;

// The preferred port when nothing listens there, else one the system picks.
uint16_t ChoosePort() {
  test::LoopbackClient probe;
  return probe.Connect(kPreferredPort) ? 0 : kPreferredPort;
}

int Fail(const char* what) {
  std::fprintf(stderr, "window screenshot: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  const std::string out_path = argv[1];
  platform::IgnoreBrokenPipes();
  QApplication application(argc, argv);
  shell::NameApplication();
  const std::unique_ptr<QTranslator> translation = shell::InstallWindowTranslation(QLocale::system());

  test::TempDir app;
  for (const char* name : {"crm", "inventory", "orders", "reports", "客户管理", "demo"})
    test::WriteFile(app.File(std::string(name) + ".qrl"), "");
  std::filesystem::copy_file(std::string(ORVEL_TEST_PLUGIN_DIR) + "/test_echo.dll", app.File("demo.dll"));
  test::WriteFile(app.File("main.ini"), "[Main]\nPort=" + std::to_string(ChoosePort()) + "\n");

  platform::EventLoop loop;
  apps::InProcessPlugins plugins;
  shell::ControlWindow window(loop, app.Path() + "/", plugins);
  window.show();
  server::HttpServer& server = window.HttpService().Server();
  if (!QTest::qWaitFor([&] { return server.Listening(); }, kWaitMs)) return Fail("the server did not start");
  const uint16_t port = server.BoundPort();

  test::LoopbackClient visitor(port);
  auto replies = std::async(std::launch::async, [port] {
    test::LoopbackClient client(port);
    for (const char* target : {"/index.htm", "/crm.html", "/{\"search\":\"%3Fdemo\",\"m\":1,\"id\":42}",
                               "/images/logo.png", "/orders.html"}) {
      client.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
      client.ReadReply(5s);
    }
  });
  if (!QTest::qWaitFor([&] { return replies.wait_for(0s) == std::future_status::ready; }, kWaitMs))
    return Fail("the requests were not answered");

  auto* log_view = window.findChild<QTreeWidget*>("request_log_widget");
  if (log_view == nullptr || log_view->topLevelItemCount() != 5) return Fail("the log does not hold the requests");
  // Show the relayed reply in the text pane, as a click on its row does.
  const QRect row = log_view->visualItemRect(log_view->topLevelItem(2));
  QTest::mouseClick(log_view->viewport(), Qt::LeftButton, {}, row.center());
  QTest::qWait(200);

  if (!window.grab().save(QString::fromStdString(out_path), "PNG")) return Fail("the picture could not be saved");
  std::printf("window screenshot: %s\n", out_path.c_str());
  return 0;
}
