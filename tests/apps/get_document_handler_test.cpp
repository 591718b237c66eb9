#include "apps/get_document_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/server/server_fixture.h"

namespace orvel::apps {
namespace {

TEST(IsJsonRequestTest, BracesAfterTheFirstCharacter) {
  struct JsonCase {
    const char* label;
    std::string text;
    bool expected;
  };
  const JsonCase cases[] = {
      {"object", "/{\"m\":1}", true},
      {"empty object", "/{}", true},
      {"reversed braces", "/x}{", true},
      {"brace only as first character", "{}", false},
      {"opening brace only", "/{", false},
      {"closing brace only", "/}", false},
      {"file", "/index.htm", false},
      {"empty", "", false},
  };
  for (const JsonCase& c : cases) {
    EXPECT_EQ(IsJsonRequest(c.text), c.expected) << c.label;
  }
}

// Stands in for the front end's message box: counts reports and runs a
// chosen action on the first, as further requests handled in a nested loop
// would.
class ScriptedNotifier : public DecodeNotifier {
 public:
  void MalformedEscape(std::string_view) override {
    if (++reports == 1 && on_first) on_first();
  }
  int reports = 0;
  std::function<void()> on_first;
};

class GetDocumentHandlerTest : public server::ServerThreadFixture {
 protected:
  GetDocumentHandlerTest() {
    server.OnGetDocument = GetDocumentHandler(log, notifier, root.Path() + "/", nullptr);
  }

  // Sends one GET for `target` and returns the complete reply.
  std::string Get(const std::string& target) {
    test::LoopbackClient client = Client();
    client.Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return client.ReadReply();
  }

  RequestLogModel log;
  ScriptedNotifier notifier;
};

const std::string kEmptyTextReply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";

TEST_F(GetDocumentHandlerTest, JsonRequestIsAnsweredByThePluginAndLogged) {
  std::filesystem::copy_file(std::string(ORVEL_TEST_PLUGIN_DIR) + "/test_echo.dll", root.File("demo.dll"));
  Run();
  // Sent doubly encoded: the two decoding passes give back the object, with
  // the "?" of "search" as %3F so that the request line keeps it.
  const std::string reply = Get("/%7B%22search%22:%22%253Fdemo%22,%22m%22:1%7D");
  Halt();

  const std::string body =
      "{\"search\":\"?demo\",\"m\":1,\"ovpath\":\"" + root.Path() + "/\",\"ovname\":\"demo\"}";
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.Row(0).get, "/{\"search\":\"?demo\",\"m\":1}");
  EXPECT_EQ(log.Row(0).response, body);
  EXPECT_EQ(log.SelectedIndex(), 0);
}

TEST_F(GetDocumentHandlerTest, EveryGetIsLoggedAndJsonRequestsWithoutPluginGetAnEmptyReply) {
  test::WriteFile(root.File("page.htm"), "page");
  Run();
  const std::string empty_object = Get("/{}");
  const std::string reversed = Get("/x%7D%7B");
  const std::string no_plugin = Get("/%7Bsearch:'%253Fdemo',m:1%7D");
  const std::string file = Get("/page.htm");
  const std::string missing = Get("/missing.htm");
  Halt();

  EXPECT_EQ(empty_object, kEmptyTextReply);
  EXPECT_EQ(reversed, kEmptyTextReply);
  EXPECT_EQ(no_plugin, kEmptyTextReply);
  EXPECT_TRUE(file.starts_with("HTTP/1.1 200 OK\r\n") && file.ends_with("\r\n\r\npage")) << file;
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404")) << missing;

  const std::vector<std::string> gets = {"/{}", "/x}{", "/{search:'?demo',m:1}", "/page.htm", "/missing.htm"};
  ASSERT_EQ(log.size(), gets.size());
  for (size_t i = 0; i < gets.size(); ++i) {
    EXPECT_EQ(log.Row(i).get, gets[i]);
    EXPECT_EQ(log.Row(i).response, "");
  }
  EXPECT_EQ(log.SelectedIndex(), static_cast<int>(gets.size()) - 1);
}

TEST_F(GetDocumentHandlerTest, RowPushedOutDuringTheNoticeIsNotWrittenButTheRequestIsAnswered) {
  notifier.on_first = [this] {
    for (size_t i = 0; i < RequestLogModel::kMaxRows; ++i) log.AddRow("/nested");
  };
  Run();
  const std::string reply = Get("/%zz%7B%7D");
  Halt();

  EXPECT_EQ(reply, kEmptyTextReply);
  EXPECT_EQ(notifier.reports, 1);
  ASSERT_EQ(log.size(), RequestLogModel::kMaxRows);
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log.Row(i).get, "/nested");
  EXPECT_EQ(log.SelectedIndex(), -1);
}

TEST(GetDocumentHandlerDirectTest, UnauthorizedRequestIsLeftAlone) {
  platform::EventLoop loop;
  server::THttpServer server(loop);
  server::TMyHttpConnection client(loop);
  RequestLogModel log;
  ScriptedNotifier notifier;
  GetDocumentHandler handler(log, notifier, "/srv/", nullptr);

  server::THttpGetFlag flags = server::hg401;
  handler(server, client, flags);
  EXPECT_EQ(flags, server::hg401);
  EXPECT_EQ(log.size(), 0u);
}

}  // namespace
}  // namespace orvel::apps
