// JSON requests through the built program, run headless on a temporary app
// folder whose request plug-ins are copies of the echo plug-in (it replies
// with the completed JSON text it received).

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/uri_component.h"
#include "tests/support/loopback_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace orvel::test {
namespace {

using namespace std::string_literals;

const std::string kEchoPlugin = std::string(ORVEL_TEST_PLUGIN_DIR) + "/test_echo.dll";

// Settings with the port and an SQLite database in the folder, so that
// start-up opens its connection without complaint.
void CopyEcho(const TempDir& folder, const std::string& name) {
  std::filesystem::copy_file(kEchoPlugin, folder.File(name));
}

std::string Get(uint16_t port, const std::string& target) {
  LoopbackClient client(port);
  client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return client.ReadReply();
}

std::string TextReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class JsonRelayE2eTest : public ::testing::Test {
 protected:
  void Start() {
    WriteTestSettings(folder, port);
    server.emplace(ORVEL_SERVER_EXE, std::vector<std::string>{"--headless", "--app-folder", folder.Path()});
    ASSERT_TRUE(server->WaitListening(port)) << server->Stderr();
  }

  // The text the echo plug-in sends back: the members in the writer's order
  // (descending hash of their names), then the app folder and app name.
  std::string Echo(const std::string& members, const std::string& app_name) const {
    return "{" + members + ",\"ovpath\":\"" + folder.Path() + "/\",\"ovname\":\"" + app_name + "\"}";
  }

  TempDir folder;
  uint16_t port = FreeLoopbackPort();
  std::optional<ServerProcess> server;
};

TEST_F(JsonRelayE2eTest, RequestPathsAreDecodedTwiceAndRelayedToTheNamedPlugin) {
  // Every plug-in file that some row could reach: each row's reply shows
  // which one, if any, was called.
  for (const char* name : {"demo.dll", "emo.dll", "default.dll", ".dll", "c:demo.dll", "sub\\demo.dll"}) {
    CopyEcho(folder, name);
  }
  std::filesystem::create_directory(folder.File("sub"));
  CopyEcho(folder, "sub/demo.dll");
  Start();

  const std::string demo = R"({"search":"?demo","m":1})";
  const std::string demo_echo = TextReply(Echo(R"("search":"?demo","m":1)", "demo"));
  const std::string empty = TextReply("");
  struct RelayCase {
    const char* label;
    std::string target;
    std::string expected;  // the whole reply, or only its status line for error pages
  };
  const RelayCase cases[] = {
      {"encoded once", "/" + EncodeUriComponent(demo), demo_echo},
      {"encoded twice", "/" + EncodeUriComponent(EncodeUriComponent(demo)), demo_echo},
      {"a percent sign left by the first pass starts an escape of the second",
       "/" + EncodeUriComponent(R"({"search":"?demo","m":1,"p":"%41"})"),
       TextReply(Echo(R"("search":"?demo","p":"A","m":1)", "demo"))},
      {"empty object: app default, m reads as 0", "/{}", empty},
      {"braces from the first character on are no JSON request", "{}", "HTTP/1.1 404 Not Found"},
      {"braces in reverse order: a JSON request that holds no object", "/x}{", empty},
      {"a literal question mark cuts the object off", R"(/{"search":"?demo","m":1})", "HTTP/1.1 404 Not Found"},
      {"a question mark sent as %3F stays", R"(/{"search":"%3Fdemo","m":1})", demo_echo},
      {"search loses its first character whatever it is",
       "/" + EncodeUriComponent(R"({"search":"demo","m":1})"),
       TextReply(Echo(R"("search":"demo","m":1)", "emo"))},
      {"no search: app default", "/" + EncodeUriComponent(R"({"m":1})"), TextReply(Echo(R"("m":1)", "default"))},
      {"search ? alone: the empty app name", "/" + EncodeUriComponent(R"({"search":"?","m":1})"),
       TextReply(Echo(R"("search":"?","m":1)", ""))},
      {"m absent", "/" + EncodeUriComponent(R"({"search":"?demo"})"), empty},
      {"a repeated app folder: the plug-in sees the server's alone",
       "/" + EncodeUriComponent(R"({"search":"?demo","m":1,"OvPath":"x","ovpath":"/attacker/"})"),
       TextReply(R"({"search":"?demo","m":1,"OvPath":")" + folder.Path() + R"(/","ovname":"demo"})")},
      {"a repeated search: the first names the app and is the only one passed on",
       "/" + EncodeUriComponent(R"({"search":"?demo","m":1,"Search":"?emo"})"), demo_echo},
      {"name with a slash", "/" + EncodeUriComponent(R"({"search":"?sub/demo","m":1})"), empty},
      {"name with a backslash", "/" + EncodeUriComponent(R"({"search":"?sub\\demo","m":1})"), empty},
      {"name with a colon", "/" + EncodeUriComponent(R"({"search":"?c:demo","m":1})"), empty},
      {"name with a NUL before which demo.dll exists",
       "/" + EncodeUriComponent("{\"search\":\"?demo.dll\0\",\"m\":1}"s), empty},
      // The climb stands in a comment before the object, where the reader
      // skips it, while the server's file mapping sees a path outside the root.
      {"outside the root: relayed all the same", "//*/../../../*/" + EncodeUriComponent(demo), demo_echo},
      {"outside the root: the same climb to a file", "//*/../../../*/x", "HTTP/1.1 403 Forbidden"},
      // Less its first character the text starts with "..", which the lenient
      // reader takes for a bare word, so it is no object; it is still
      // answered as a JSON request, not refused.
      {"outside the root before the object", "/../" + EncodeUriComponent(demo), empty},
  };
  for (const RelayCase& c : cases) {
    const std::string reply = Get(port, c.target);
    if (c.expected.starts_with("HTTP/1.1 200")) {
      EXPECT_EQ(reply, c.expected) << c.label;
    } else {
      EXPECT_TRUE(reply.starts_with(c.expected + "\r\n")) << c.label << ": " << reply;
    }
  }
  EXPECT_EQ(server->Stop(SIGTERM), 0);
  EXPECT_EQ(server->Stderr(), "");
}

// The plug-in is loaded afresh for every request, so a file replaced between
// two requests answers the second; nothing of the old library is kept.
TEST_F(JsonRelayE2eTest, APluginReplacedBetweenTwoRequestsAnswersTheSecond) {
  const std::string counting = std::string(ORVEL_TEST_PLUGIN_DIR) + "/test_counting.dll";
  enum class Change { RenameNewFileOver, CopyOverInPlace };
  struct ReplaceCase {
    const char* label;
    Change change;
  };
  const ReplaceCase cases[] = {
      {"a new file renamed over it", Change::RenameNewFileOver},
      {"a new file copied over it in place", Change::CopyOverInPlace},
  };
  CopyEcho(folder, "demo.dll");
  Start();
  const std::string target = "/" + EncodeUriComponent(R"({"search":"?demo","m":1})");
  const std::string echo = TextReply(Echo(R"("search":"?demo","m":1)", "demo"));
  const std::string path = folder.File("demo.dll");
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::copy_file(kEchoPlugin, path, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(Get(port, target), echo);
    if (c.change == Change::RenameNewFileOver) {
      std::filesystem::copy_file(counting, folder.File("demo.dll.new"));
      std::filesystem::rename(folder.File("demo.dll.new"), path);
    } else {
      std::filesystem::copy_file(counting, path, std::filesystem::copy_options::overwrite_existing);
    }
    // The counting plug-in answers "1 <connection>" on its first call after
    // being loaded.
    const std::string reply = Get(port, target);
    const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(body.starts_with("1 ")) << reply;
  }
  EXPECT_EQ(server->Stop(SIGTERM), 0);
  EXPECT_EQ(server->Stderr(), "");
}

TEST_F(JsonRelayE2eTest, LogLineShowsTheDecodedPathAndTheReplyWithControlCharactersEscaped) {
  CopyEcho(folder, "demo.dll");
  Start();
  // An escape sequence, a tab and a backslash (escaped in JSON) in a member.
  const std::string request = "{\"search\":\"?demo\",\"m\":1,\"t\":\"\x1b[31m\t\\\\\"}";
  const std::string reply = Get(port, "/" + EncodeUriComponent(request));
  const std::string body = Echo("\"search\":\"?demo\",\"t\":\"\x1b[31m\t\\\\\",\"m\":1", "demo");
  EXPECT_EQ(reply, TextReply(body));
  ASSERT_EQ(server->Stop(SIGTERM), 0);

  std::vector<std::string> log_lines;
  const std::string out = server->Stdout();
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    if (line.find('\t') != std::string::npos) log_lines.push_back(line);
  }
  ASSERT_EQ(log_lines.size(), 1u) << out;
  const std::string& line = log_lines[0];
  const std::string time = line.substr(0, line.find('\t'));
  EXPECT_TRUE(std::regex_match(time, std::regex("([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] [0-9]{3}"))) << line;
  EXPECT_EQ(line.substr(time.size()),
            "\t/{\"search\":\"?demo\",\"m\":1,\"t\":\"\\x1B[31m\\x09\\\\\\\\\"}"
            "\t{\"search\":\"?demo\",\"t\":\"\\x1B[31m\\x09\\\\\\\\\",\"m\":1,\"ovpath\":\"" +
                folder.Path() + "/\",\"ovname\":\"demo\"}");
}

TEST_F(JsonRelayE2eTest, AReplyClaimingMoreThanItsBlockIsDroppedAndReported) {
  std::filesystem::copy_file(std::string(ORVEL_TEST_PLUGIN_DIR) + "/test_lying.dll", folder.File("lying.dll"));
  CopyEcho(folder, "demo.dll");
  Start();
  // One keep-alive connection: the faulty plug-in must not disturb the next request.
  LoopbackClient client(port);
  const std::string demo = R"({"search":"?demo","m":1})";
  ASSERT_TRUE(client.Send("GET /" + EncodeUriComponent(R"({"search":"?lying","m":1})") +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(client.ReadReply(), TextReply(""));
  ASSERT_TRUE(client.Send("GET /" + EncodeUriComponent(demo) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(client.ReadReply(), TextReply(Echo(R"("search":"?demo","m":1)", "demo")));
  ASSERT_EQ(server->Stop(SIGTERM), 0);
  const std::string expected_start =
      "orvel-server: Reply of " + folder.Path() + "/lying.dll claims 1048576 bytes in a block of ";
  const std::string err = server->Stderr();
  EXPECT_TRUE(err.starts_with(expected_start) && err.ends_with("; dropped.\n") &&
              err.find('\n') == err.size() - 1)
      << err;
}

}  // namespace
}  // namespace orvel::test
