/*
 * Runs the GET handler inside a real server on its own thread and sends it raw HTTP over loopback
 * connections. The fixture binds the handler to a request log, a scripted notifier and in-process
 * plug-ins, with a temporary folder as the document root. A test puts files or plug-ins into that
 * folder, calls Run, collects replies and calls Halt. The test body reads the log and the cache
 * only while the loop stands still, because the handler changes them on the loop's thread.
 */
#include "apps/get_document_handler.h"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/in_process_plugins.h"
#include "apps/plugin_loader.h"

#include "tests/server/server_fixture.h"

namespace orvel::apps {
namespace {

// Both braces must occur after the first character, in either order. So "/x}{" counts as a JSON
// request, while in "{}" the opening brace is the first character and does not count.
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
    EXPECT_EQ(RouteOf(c.text), c.expected ? Route::kJsonRequest : Route::kDocument) << c.label;
  }
}

// Stands in for the front end's message box: counts reports and runs a
// chosen action on the first, as further requests handled in a nested loop
// would.
class ScriptedNotifier : public DecodeNotifier {
 public:
  // The counter rises before the action runs, so a notice raised from within the action sees 2 and
  // cannot start it again. An empty on_first is skipped, since calling an empty std::function
  // throws.
  void MalformedEscape(std::string_view) override {
    if (++reports == 1 && on_first) on_first();
  }
  int reports = 0;
  std::function<void()> on_first;
};

class GetDocumentHandlerTest : public server::ServerThreadFixture {
 protected:
  // The handler has to work on these very members, since the tests read their state afterwards.
  // The root gets a trailing slash, which shows up again in "ovpath" and in the plug-in paths of
  // the notes.
  GetDocumentHandlerTest() {
    server.OnGetDocument = GetDocumentHandler(log, notifier, root.Path() + "/", plugins);
  }

  // Sends one GET for `target` and returns the complete reply.
  std::string Get(const std::string& target) {
    test::LoopbackClient client = Client();
    // The target goes into the request line as it stands, so callers must percent-encode whatever
    // that line cannot hold.
    client.Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return client.ReadReply();
  }

  // These members are destroyed before the base class's server, so the loop must have stopped by
  // the time a test ends.
  RequestLogModel log;
  ScriptedNotifier notifier;
  InProcessPlugins plugins;
};

// Compared byte for byte with whole replies, so an added or reordered header fails the tests as
// well.
const std::string kEmptyTextReply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";

TEST_F(GetDocumentHandlerTest, JsonRequestIsAnsweredByThePluginAndLogged) {
  // The file name alone makes this plug-in the app "demo": "?demo" less its first character, plus
  // ".dll".
  std::filesystem::copy_file(std::string(ORVEL_TEST_PLUGIN_DIR) + "/test_echo.dll", root.File("demo.dll"));
  Run();
  // Sent doubly encoded: the two decoding passes give back the object, with
  // the "?" of "search" as %3F so that the request line keeps it.
  const std::string reply = Get("/%7B%22search%22:%22%253Fdemo%22,%22m%22:1%7D");
  Halt();

  // The echo plug-in returns the request it received, so the reply shows the two members the
  // server appended behind those of the client.
  const std::string body =
      "{\"search\":\"?demo\",\"m\":1,\"ovpath\":\"" + root.Path() + "/\",\"ovname\":\"demo\"}";
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(log.size(), 1u);
  // The row keeps the target after both decoding passes (%253F becomes %3F, then "?") but without
  // the members added for the plug-in.
  EXPECT_EQ(log.Row(0).get, "/{\"search\":\"?demo\",\"m\":1}");
  EXPECT_EQ(log.Row(0).response, body);
  EXPECT_EQ(log.SelectedIndex(), 0);
}

TEST_F(GetDocumentHandlerTest, EveryGetIsLoggedAndJsonRequestsWithoutPluginGetAnEmptyReply) {
  test::WriteFile(root.File("page.htm"), "page");
  Run();
  const std::string empty_object = Get("/{}");
  const std::string reversed = Get("/x%7D%7B");
  // No demo.dll exists in the root, so this well-formed request finds nothing to call.
  const std::string no_plugin = Get("/%7Bsearch:'%253Fdemo',m:1%7D");
  const std::string file = Get("/page.htm");
  const std::string missing = Get("/missing.htm");
  Halt();

  EXPECT_EQ(empty_object, kEmptyTextReply);
  EXPECT_EQ(reversed, kEmptyTextReply);
  EXPECT_EQ(no_plugin, kEmptyTextReply);
  EXPECT_TRUE(file.starts_with("HTTP/1.1 200 OK\r\n") && file.ends_with("\r\n\r\npage")) << file;
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404")) << missing;

  // Each Get waits for its reply before the next is sent, so the rows stand in sending order.
  const std::vector<std::string> gets = {"/{}", "/x}{", "/{search:'?demo',m:1}", "/page.htm", "/missing.htm"};
  ASSERT_EQ(log.size(), gets.size());
  for (size_t i = 0; i < gets.size(); ++i) {
    EXPECT_EQ(log.Row(i).get, gets[i]);
    // A row's response stays empty for documents too: the text of page.htm is sent but not logged.
    EXPECT_EQ(log.Row(i).response, "");
  }
  EXPECT_EQ(log.SelectedIndex(), static_cast<int>(gets.size()) - 1);
}

// JSON requests are routed before anything touches the file system: however
// many distinct ones come, the file cache keeps neither entries nor watches
// for them. Missing names are kept only within their own small bound, so a
// flood of them never pushes a real file out of the cache.
TEST_F(GetDocumentHandlerTest, JsonAndMissingPathsLeaveTheFileCacheToRealFiles) {
  // Both bounds lie far below the 200 JSON requests and 40 missing names sent later, so entries
  // kept for them would show in the counts or push the page out.
  server::DocumentCache::Options options;
  options.limits.max_entries = 16;
  options.limits.max_missing = 4;
  server.FileCache().Reset(options);
  test::WriteFile(root.File("page.htm"), "page");
  const server::OpenFileCache& entries = server.FileCache().Entries();
  // The loop runs on its own thread: the cache is read while it stands still.
  auto pause = [this] { Halt(); };
  // The stop flag must be false again before Run, so that the restarted loop keeps going.
  auto resume = [this] {
    stop = false;
    Run();
  };
  Run();
  // One connection serves the whole test and has to survive the pauses of the loop.
  auto client = Client();
  // EXPECT is used because a failed ASSERT returns without a value, which a lambda returning a
  // string does not allow.
  auto get = [&client](const std::string& target) {
    EXPECT_TRUE(client.Send("GET " + target + " HTTP/1.1\r\n\r\n"));
    return client.ReadReply();
  };
  ASSERT_TRUE(get("/page.htm").ends_with("\r\n\r\npage"));
  pause();
  const size_t entries_before = entries.Size();
  const size_t watches_before = server.FileCache().WatchCount();
  ASSERT_EQ(entries_before, 1u);
  resume();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(get("/%7B%22n%22:" + std::to_string(i) + "%7D"), kEmptyTextReply) << i;
  pause();
  EXPECT_EQ(entries.Size(), entries_before);
  EXPECT_EQ(server.FileCache().WatchCount(), watches_before);
  resume();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(get("/missing" + std::to_string(i) + ".htm").starts_with("HTTP/1.1 404 "));
  pause();
  EXPECT_LE(entries.Missing(), options.limits.max_missing);
  // Size counts missing names as well, so the difference is the number of real files: the one
  // page.
  EXPECT_EQ(entries.Size() - entries.Missing(), 1u) << "the page was pushed out of the cache";
  resume();
  EXPECT_TRUE(get("/page.htm").ends_with("\r\n\r\npage"));
  Halt();
}

// A JSON request that reaches no plug-in still gets its empty 200 reply, and
// its row says which of the reasons it was, for the window's text pane; so
// does one whose plug-in stored nothing.
TEST_F(GetDocumentHandlerTest, RowOfAJsonRequestWithAnEmptyReplySaysWhy) {
  const std::string built = std::string(ORVEL_TEST_PLUGIN_DIR) + "/";
  std::filesystem::copy_file(built + "test_pages.qrl", root.File("pages.dll"));
  std::filesystem::copy_file(built + "test_silent.dll", root.File("silent.dll"));
  // This file exists but is no library, so the request gets past the check for a file and fails in
  // the loader.
  test::WriteFile(root.File("text.dll"), "not a library");
  const std::string folder = root.Path() + "/";
  const std::string lead = "No request plug-in was called, so the reply is empty: ";
  // Expected only where the app name itself may be the mistake. For example, search:'demo' loses
  // its "d" and looks for emo.dll.
  const std::string how_named =
      " The app name is the text of \"search\" less its first character (\"?demo\" names the app demo);"
      " without \"search\" it is \"default\".";
  struct WhyCase {
    const char* label;
    std::string target;
    std::string note;  // exact, or its start when `loader_text` follows
    bool loader_text;
  };
  const WhyCase cases[] = {
      {"no JSON object", "/x%7D%7B",
       lead + "the text of the request (after its first character) does not read as a JSON object, so it names no"
              " app.",
       false},
      {"no m", "/%7Bsearch:'%253Fdemo'%7D",
       lead + "the request has no \"m\", and only a request whose \"m\" is 1 goes to the request plug-in (here"
              " that of app \"demo\").",
       false},
      {"m is 2", "/%7Bsearch:'%253Fdemo',m:'2'%7D",
       lead + "its \"m\" is \"2\", and only a request whose \"m\" is 1 goes to the request plug-in (here that"
              " of app \"demo\").",
       false},
      {"no file name", "/%7Bsearch:'%253Fsub/echo',m:1%7D",
       lead + "the app name \"sub/echo\" holds \"/\", \"\\\", \":\" or a NUL character, and an app name must be a"
              " plain file name." + how_named,
       false},
      {"no file", "/%7Bsearch:'demo',m:1%7D",
       lead + "there is no file " + folder + "emo.dll for app \"emo\"." + how_named, false},
      {"not loadable", "/%7Bsearch:'%253Ftext',m:1%7D", lead + folder + "text.dll cannot be loaded: ", true},
      {"no export", "/%7Bsearch:'%253Fpages',m:1%7D",
       lead + folder + "pages.dll has no export \"ovGetReponse\" (spelt exactly so, letter case included; see"
              " <orvel/plugin.h>).",
       false},
      {"called, stored nothing", "/%7Bsearch:'%253Fsilent',m:1%7D",
       "The request plug-in " + folder + "silent.dll was called and stored no reply text, so the reply is empty.",
       false},
  };
  Run();
  std::vector<std::string> replies;
  for (const WhyCase& c : cases) replies.push_back(Get(c.target));
  Halt();

  ASSERT_EQ(log.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(replies[i], kEmptyTextReply);
    EXPECT_EQ(log.Row(i).response, "");
    // The loader's own words depend on the system, so only the text before them is compared, and
    // the note must be longer than that.
    if (cases[i].loader_text) {
      EXPECT_TRUE(log.Row(i).note.starts_with(cases[i].note)) << log.Row(i).note;
      EXPECT_GT(log.Row(i).note.size(), cases[i].note.size()) << "the loader's text follows";
    } else {
      EXPECT_EQ(log.Row(i).note, cases[i].note);
    }
  }
}

// The malformed "%zz" raises the notice while the request is being handled. The nested rows then
// fill the log to kMaxRows and push out the request's own row, so the handler must not write to it
// by its old position.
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
  // Every row is still a nested one, so the request neither overwrote a row nor added itself
  // again.
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log.Row(i).get, "/nested");
  EXPECT_EQ(log.SelectedIndex(), -1);
}

// The loop's error handler stands in for the front end: it records each
// report and, on the first, runs the loop nested until another request has
// been handled, as an error box does while it is open.
TEST_F(GetDocumentHandlerTest, MalformedReplyIsAnsweredEmptyAndReportedButNotInsideItsOwnReport) {
  // Bounds the nested loop, so that a request that never arrives fails the test instead of hanging
  // it.
  constexpr int kMaxNestedTurns = 500;
  const std::string plugin = root.File("lying.dll");
  std::filesystem::copy_file(std::string(ORVEL_TEST_PLUGIN_DIR) + "/test_lying.dll", plugin);
  std::vector<std::string> reports;
  bool nested_request_handled = false;
  // The lambda refers to locals of this test, so it is removed again after Halt, before they go
  // out of scope.
  loop.SetErrorHandler([&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const PluginError& plugin_error) {
      reports.push_back(plugin_error.what());
    } catch (...) {
      reports.push_back("another error");
    }
    // Only the first report runs the loop nested; later ones are just recorded.
    if (reports.size() != 1) return;
    const size_t rows = log.size();
    for (int turn = 0; turn < kMaxNestedTurns && log.size() == rows; ++turn) loop.RunOnce(20);
    nested_request_handled = log.size() > rows;
  });
  Run();
  const std::string target = "/%7Bsearch:'%253Flying',m:1%7D";
  test::LoopbackClient first = Client();
  // Both clients connect and send before any reply is read, so the second request can be handled
  // while the first report is still open.
  test::LoopbackClient second = Client();
  first.Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  second.Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string first_reply = first.ReadReply();
  const std::string second_reply = second.ReadReply();
  const std::string later_reply = Get(target);
  Halt();
  loop.SetErrorHandler(nullptr);

  EXPECT_EQ(first_reply, kEmptyTextReply);
  EXPECT_EQ(second_reply, kEmptyTextReply);
  EXPECT_EQ(later_reply, kEmptyTextReply);
  EXPECT_TRUE(nested_request_handled);
  const std::string text = "Reply of " + plugin + " claims 1048576 bytes in a block of ";
  // Three requests give two reports: the first and the later one. The second was handled inside
  // the first report.
  ASSERT_EQ(reports.size(), 2u) << "the request inside the first report is not reported";
  for (const std::string& report : reports) {
    EXPECT_TRUE(report.starts_with(text) && report.ends_with("; dropped")) << report;
  }
  ASSERT_EQ(log.size(), 3u);
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log.Row(i).response, "");
}

}  // namespace
}  // namespace orvel::apps
