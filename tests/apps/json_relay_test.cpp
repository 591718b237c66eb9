/*
 * Checks how a JSON request is turned into a plug-in call: the app name is taken from "search",
 * the name is checked as a file name, the object is completed with the server's values, and the
 * plug-in is called if "m" comes to 1. The first two steps are tested as plain functions. The rest
 * runs through Relay, which prepares the request and calls the plug-in in this process. An echo
 * plug-in returns the text it received, so a reply shows both that a call was made and what was
 * passed.
 */
#include "apps/json_relay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "apps/plugin_loader.h"
#include "platform/text_code.h"
#include "tests/support/temp_dir.h"

namespace orvel::apps {
namespace {

// One byte is dropped whatever it is, with no check for a question mark. Only an empty search
// gives "default"; a lone "?" gives an empty name.
TEST(AppNameFromSearchTest, NameIsTheSearchLessItsFirstByte) {
  struct NameCase {
    const char* label;
    std::string search;
    std::string expected;
  };
  const NameCase cases[] = {
      {"usual", "?demo", "demo"},
      {"no question mark", "demo", "emo"},
      {"question mark only", "?", ""},
      {"empty", "", "default"},
      {"multi-byte first character loses one byte", "\xC3\xA9x", "\xA9x"},
      {"multi-byte name kept", "?\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      // The reader turns a lone surrogate escape into U+FFFD.
      {"lone surrogate as replacement", "?\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(AppNameFromSearch(c.search), c.expected) << c.label;
  }
}

// Empty and ".." pass because ".dll" is appended later: ".." becomes the file name "...dll", which
// does not lead out of the folder.
TEST(IsPlainFileNameTest, SeparatorsColonsAndNulAreRefused) {
  struct FileNameCase {
    const char* label;
    std::string name;
    bool expected;
  };
  const FileNameCase cases[] = {
      {"plain", "demo", true},
      {"empty", "", true},
      {"dots", "..", true},
      {"slash", "../demo", false},
      {"backslash", "a\\b", false},
      {"colon", "c:demo", false},
      {"NUL", std::string("demo\0x", 6), false},
  };
  for (const FileNameCase& c : cases) {
    EXPECT_EQ(IsPlainFileName(c.name), c.expected) << c.label;
  }
}

// An app folder into which the test plug-ins are copied under the names a
// case needs.
class JsonRelayTest : public ::testing::Test {
 protected:
  // The trailing slash is part of the value the plug-in receives as "ovpath", so expected texts
  // use this function too.
  std::string Folder() const { return folder.Path() + "/"; }
  // copy_file throws if the target already exists, so each name can be installed once per test,
  // and a subfolder in the name must be created first.
  void InstallPlugin(const std::string& plugin, const std::string& file_name) {
    std::filesystem::copy_file(std::string(ORVEL_TEST_PLUGIN_DIR) + "/" + plugin + ".dll", folder.File(file_name));
  }
  // The request as the relay prepares it, answered by its plug-in in this
  // process; empty when no plug-in is called.
  std::string Relay(std::u16string_view json) {
    // The result holds either a prepared request or something else that means no call. get_if
    // returns null for the latter, and Relay then gives an empty string.
    const auto prepared = PrepareJsonRequest(platform::Utf16ToUtf8(json), Folder());
    const auto* request = std::get_if<PreparedRequest>(&prepared);
    if (request == nullptr) return {};
    // The null pointer stands in the place of a database connection, which the test plug-ins used
    // here are called without.
    return CallRequestPlugin(request->plugin_path, nullptr, request->request_json, {request->app_name, {}}).reply;
  }

  test::TempDir folder;
};

TEST_F(JsonRelayTest, EchoPluginGetsTheCompletedObjectInWriterForm) {
  InstallPlugin("test_echo", "demo.dll");
  // Bare names and single quotes are accepted on input, but the plug-in sees the object with
  // double quotes.
  EXPECT_EQ(Relay(u"{search:'?demo', m:1}"),
            "{\"search\":\"?demo\",\"m\":1,\"ovpath\":\"" + Folder() + "\",\"ovname\":\"demo\"}");
}

TEST_F(JsonRelayTest, ExistingMembersKeepTheirSpellingWhenOverwritten) {
  InstallPlugin("test_echo", "demo.dll");
  const std::string reply = Relay(u"{\"OVNAME\":\"x\",\"OvPath\":1,\"Search\":\"?demo\",\"M\":1}");
  EXPECT_NE(reply.find("\"OVNAME\":\"demo\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"OvPath\":\"" + Folder() + "\""), std::string::npos) << reply;
  // The server's value went into the existing "OVNAME", so no second member in the usual spelling
  // may appear.
  EXPECT_EQ(reply.find("ovname"), std::string::npos) << reply;
}

// A client that repeats "search", "ovpath" or "ovname", in any spelling,
// must not reach the plug-in with a value of its own: the first member of
// each name counts and the plug-in sees each name once. The other echo
// copies show which app a later "search" would have named.
TEST_F(JsonRelayTest, RepeatedMembersOfTheRelayCountOnceWithTheServersValues) {
  InstallPlugin("test_echo", "echo.dll");
  // With this copy in place, a later "?evil" that won would produce a reply with "ovname":"evil"
  // rather than an empty one.
  InstallPlugin("test_echo", "evil.dll");
  const std::string f = Folder();
  struct RepeatCase {
    const char* label;
    std::u16string json;
    std::string expected;  // the exact text the echo plug-in received
  };
  const RepeatCase cases[] = {
      {"ovpath repeated in another spelling",
       uR"({"search":"?echo","m":1,"OvPath":"x","ovpath":"/attacker/"})",
       R"({"search":"?echo","m":1,"OvPath":")" + f + R"(","ovname":"echo"})"},
      {"ovpath three times, an object first",
       uR"({"ovpath":{"a":1},"search":"?echo","OVPATH":"/a/","m":1,"ovpath":"/b/"})",
       R"({"search":"?echo","m":1,"ovpath":")" + f + R"(","ovname":"echo"})"},
      {"ovname repeated",
       uR"({"search":"?echo","m":1,"ovname":"x","OVNAME":"evil"})",
       R"({"search":"?echo","m":1,"ovpath":")" + f + R"(","ovname":"echo"})"},
      {"search repeated: the first names the app",
       uR"({"search":"?echo","m":1,"Search":"?evil"})",
       R"({"search":"?echo","m":1,"ovpath":")" + f + R"(","ovname":"echo"})"},
      {"search repeated: the first spelling stays",
       uR"({"SEARCH":"?echo","search":"?evil","m":1})",
       R"({"SEARCH":"?echo","m":1,"ovpath":")" + f + R"(","ovname":"echo"})"},
      {"all three repeated in bare and single-quoted names",
       uR"({search:'?echo',m:1,ovpath:'/a/',ovname:'n',SEARCH:'?evil','OvPath':'/b/',OvName:'evil'})",
       R"({"search":"?echo","m":1,"ovpath":")" + f + R"(","ovname":"echo"})"},
      {"other members repeat as they were sent",
       uR"({"search":"?echo","m":1,"x":1,"X":2,"x":3})",
       R"({"search":"?echo","x":1,"X":2,"x":3,"m":1,"ovpath":")" + f + R"(","ovname":"echo"})"},
  };
  for (const RepeatCase& c : cases) {
    EXPECT_EQ(Relay(c.json), c.expected) << c.label;
  }
}

TEST_F(JsonRelayTest, MethodValuesThatCallThePlugin) {
  InstallPlugin("test_echo", "demo.dll");
  // The value is reduced to a 32-bit whole number first: 1.4 is cut to 1, 4294967297 is 2^32 + 1
  // and leaves 1, and -4294967295 is -2^32 + 1 and leaves 1 too.
  const std::u16string calling[] = {u"1", u"true", u"'1'", u"1.4", u"4294967297", u"-4294967295"};
  for (const std::u16string& m : calling) {
    EXPECT_NE(Relay(u"{\"search\":\"?demo\",\"m\":" + m + u"}"), "") << platform::Utf16ToUtf8(m);
  }
  // By the same reduction 0.5 becomes 0 and 4294967298 becomes 2, so neither makes a call.
  const std::u16string silent[] = {u"2", u"0.5", u"'x'", u"false", u"null", u"[1]", u"4294967298"};
  for (const std::u16string& m : silent) {
    EXPECT_EQ(Relay(u"{\"search\":\"?demo\",\"m\":" + m + u"}"), "") << platform::Utf16ToUtf8(m);
  }
  EXPECT_EQ(Relay(u"{\"search\":\"?demo\"}"), "") << "missing m";
}

TEST_F(JsonRelayTest, NoPluginIsCalledForUnusableRequests) {
  // Every name below has an echo plug-in at the path it would form, so a
  // missing check shows as a reply.
  InstallPlugin("test_echo", "default.dll");
  std::filesystem::create_directory(folder.File("sub"));
  InstallPlugin("test_echo", "sub/echo.dll");
  InstallPlugin("test_echo", "a\\echo.dll");
  InstallPlugin("test_echo", "c:echo.dll");
  // A name holding a NUL is cut short where a path is passed as a C string: "x", NUL, ".dll" would
  // open the file "x". This copy would then answer.
  InstallPlugin("test_echo", "x");
  struct RelayCase {
    const char* label;
    std::u16string json;
  };
  const RelayCase cases[] = {
      {"unreadable", u"{\"m\":1"},
      {"empty text", u""},
      {"array", u"[{\"m\":1}]"},
      {"text", u"'{m:1}'"},
      {"slash in name", u"{search:'?sub/echo',m:1}"},
      {"backslash in name", u"{search:'?a\\\\echo',m:1}"},
      {"colon in name", u"{search:'?c:echo',m:1}"},
      {"NUL in name", u"{search:'?x\\u0000',m:1}"},
      {"no such plug-in", u"{search:'?absent',m:1}"},
      {"plug-in is a folder", u"{search:'?sub',m:1}"},
  };
  // The path sub.dll exists but is a folder, so checking for mere existence would not be enough.
  std::filesystem::create_directory(folder.File("sub.dll"));
  for (const RelayCase& c : cases) {
    EXPECT_EQ(Relay(c.json), "") << c.label;
  }
}

TEST_F(JsonRelayTest, MissingOrEmptySearchNamesTheDefaultApp) {
  InstallPlugin("test_echo", "default.dll");
  // Both files exist, so "ovname" in the reply tells which app was chosen: "default" for a missing
  // or empty search, the empty name for "?".
  InstallPlugin("test_echo", ".dll");
  EXPECT_NE(Relay(u"{m:1}").find("\"ovname\":\"default\""), std::string::npos);
  EXPECT_NE(Relay(u"{search:'',m:1}").find("\"ovname\":\"default\""), std::string::npos);
  EXPECT_NE(Relay(u"{search:'?',m:1}").find("\"ovname\":\"\""), std::string::npos) << "file .dll";
}

TEST_F(JsonRelayTest, FailingOrSilentPluginRepliesWithWhatItStored) {
  InstallPlugin("test_throwing", "throws.dll");
  InstallPlugin("test_silent", "silent.dll");
  // The text stored before the plug-in threw is kept as the reply, and the exception does not
  // reach the caller.
  EXPECT_EQ(Relay(u"{search:'?throws',m:1}"), "partial");
  EXPECT_EQ(Relay(u"{search:'?silent',m:1}"), "");
}

}  // namespace
}  // namespace orvel::apps
