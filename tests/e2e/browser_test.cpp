// A real browser on the example guest book, served by the built program: the
// page's script must fetch the entries through a JSON request and put them
// into the page.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/uri_component.h"
#include "tests/support/loopback_client.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBrowser = "/usr/bin/chromium";
// Virtual time the browser grants the page's script before it dumps the DOM.
constexpr const char* kVirtualTimeBudgetMs = "5000";
// The wall-clock limit of the whole browser run; it is killed after it.
constexpr auto kBrowserLimit = 90s;

// Sends one JSON request as the guest book page's script does: the object
// encoded twice, since the server decodes request paths twice.
std::string GuestbookRequest(uint16_t port, const std::string& members) {
  const std::string object = R"({"search":"?guestbook","m":1,)" + members + "}";
  LoopbackClient client(port);
  client.Send("GET /" + EncodeUriComponent(EncodeUriComponent(object)) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return client.ReadReply();
}

TEST(BrowserTest, GuestbookPageShowsTheEntriesItsScriptFetched) {
  if (!std::filesystem::exists(kBrowser)) GTEST_SKIP() << kBrowser << " is not installed";

  TempDir folder;
  for (const char* name : {"guestbook.qrl", "guestbook.dll", "index.htm"}) {
    std::filesystem::copy_file(std::string(ORVEL_EXAMPLE_APPS) + "/" + name, folder.File(name));
  }
  const uint16_t port = FreeLoopbackPort();
  WriteTestSettings(folder, port);
  ServerProcess server(ORVEL_SERVER_EXE, {"--headless", "--app-folder", folder.Path()});
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();

  // Markup, a percent sign and a question mark must come back as text.
  const std::string added =
      GuestbookRequest(port, R"("action":"add","name":"Ada Lovelace","message":"Notes <b>G</b> 100% done?")");
  ASSERT_TRUE(added.starts_with("HTTP/1.1 200 OK\r\n")) << added;
  ASSERT_NE(added.find(R"("name":"Ada Lovelace")"), std::string::npos) << added;

  TempDir profile;
  ScopedEnvironment home("HOME", profile.Path());
  ScopedEnvironment config("XDG_CONFIG_HOME", profile.File("config"));
  ScopedEnvironment cache("XDG_CACHE_HOME", profile.File("cache"));
  ServerProcess browser(kBrowser, {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                   "--no-first-run", "--disable-background-networking",
                                   "--disable-component-update", "--disable-sync",
                                   "--user-data-dir=" + profile.File("user-data"),
                                   std::string("--virtual-time-budget=") + kVirtualTimeBudgetMs, "--dump-dom",
                                   "http://127.0.0.1:" + std::to_string(port) + "/guestbook.html"});
  ASSERT_EQ(browser.WaitExit(kBrowserLimit), 0) << browser.Stderr();
  const std::string dom = browser.Stdout();

  // The list is empty in the page file; only the script can have filled it.
  EXPECT_NE(dom.find(R"(<span class="who">Ada Lovelace</span>)"), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"(<p class="text">Notes &lt;b&gt;G&lt;/b&gt; 100% done?</p>)"), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"(<p id="notice" role="status"></p>)"), std::string::npos) << dom;
  EXPECT_EQ(dom.find(R"(<li class="empty">)"), std::string::npos) << dom;

  EXPECT_EQ(server.Stop(SIGTERM), 0);
  // The server's request log shows the script's own request.
  EXPECT_NE(server.Stdout().find("\t/{\"search\":\"?guestbook\",\"m\":1,\"action\":\"list\"}\t[{\"id\":1,"),
            std::string::npos)
      << server.Stdout();
  EXPECT_EQ(server.Stderr(), "");
}

}  // namespace
}  // namespace orvel::test
