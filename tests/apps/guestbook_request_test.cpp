// The example guest book's request plug-in, loaded as the relay loads it and
// called with JSON texts in the writer's form and a real SQLite connection.

#include <gtest/gtest.h>
#include <orvel/plugin.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/db_connection.h"
#include "platform/dynamic_library.h"
#include "platform/json.h"
#include "platform/text_code.h"
#include "tests/support/temp_dir.h"

namespace orvel::apps {
namespace {

using platform::JsonValue;

// The build puts the example apps beside the tests' folder.
std::string GuestbookPlugin() {
  // Goes up two levels from the tests' folder, so "build/tests/plugins" would give
  // "build/example-apps/guestbook.dll". A trailing slash in the macro would use up one of the two
  // steps, because parent_path would then strip only the slash.
  return (std::filesystem::path(ORVEL_TEST_PLUGIN_DIR).parent_path().parent_path() /
          "example-apps" / "guestbook.dll")
      .string();
}

struct Entry {
  std::string name;
  std::string message;
};

// Every test gets its own folder and database file, so it starts with an empty guest book and no
// test sees another's entries.
class GuestbookRequestTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test calls through a null
  // function pointer.
  void SetUp() override {
    ASSERT_TRUE(library_.Loaded()) << GuestbookPlugin() << ": " << library_.Error()
                                   << " (build the target guestbook_request)";
    get_reponse_ = reinterpret_cast<OvGetReponseFunction>(library_.Symbol("ovGetReponse"));
    ASSERT_NE(get_reponse_, nullptr);
    connection_.Open("Driver=SQLite3;Database=" + dir_.File("main.db"));
  }

  // Calls the plug-in with `members` completed as the relay completes them and
  // returns its reply text.
  std::u16string Call(JsonValue::Object members, OvConnection connection) {
    // The relay's members are set after the caller's, so a test cannot replace them through Call.
    // Requests that need other values go through CallText.
    JsonValue request(std::move(members));
    request.Set("search", "?guestbook");
    request.Set("m", 1);
    request.Set("ovpath", dir_.Path() + "/");
    request.Set("ovname", "guestbook");
    return CallText(platform::Utf8ToUtf16(platform::WriteJsonUtf8(request)), connection);
  }

  // Takes the text as it is, so a test can also send broken JSON or nothing at all. The length is
  // passed explicitly and does not depend on a terminator.
  std::u16string CallText(const std::u16string& text, OvConnection connection) {
    // The casts below only reinterpret the characters, which needs both types to have the same
    // size.
    static_assert(sizeof(char16_t) == sizeof(ov_char16));
    OvString request = ovStringAlloc(reinterpret_cast<const ov_char16*>(text.data()),
                                     static_cast<uint32_t>(text.size()));
    // The plug-in stores its reply here. The caller owns both strings, and the reply is copied
    // before either is freed.
    OvString reply = nullptr;
    get_reponse_(connection, request, &reply);
    std::u16string reply_text(reinterpret_cast<const char16_t*>(reply), ovStringLength(reply));
    ovStringFree(request);
    ovStringFree(reply);
    return reply_text;
  }

  // The entries of a list reply, newest first; fails the test on another reply.
  std::vector<Entry> Entries(const std::u16string& reply) {
    std::optional<JsonValue> value = platform::ParseJson(platform::Utf16ToUtf8(reply));
    std::vector<Entry> entries;
    if (!value || value->GetKind() != JsonValue::Kind::Array) {
      // ADD_FAILURE records the error and goes on, since an ASSERT cannot be used in a function
      // that returns a value. The caller then gets an empty vector.
      ADD_FAILURE() << "not a list: " << platform::Utf16ToUtf8(reply);
      return entries;
    }
    for (const JsonValue& item : value->AsArray()) {
      EXPECT_EQ(item.Find("posted")->AsString().size(), 19u);
      entries.push_back({item.Find("name")->AsString(), item.Find("message")->AsString()});
    }
    return entries;
  }

  // The "error" text of an error reply, or "" for any other reply.
  static std::string ErrorText(const std::u16string& reply) {
    std::optional<JsonValue> value = platform::ParseJson(platform::Utf16ToUtf8(reply));
    // The pointer refers into the parsed value, so the text is copied out while that value still
    // exists.
    const JsonValue* error = value ? value->Find("error") : nullptr;
    return error != nullptr ? error->AsString() : "";
  }

  // The reply to a successful add is the whole updated list, which callers may pass to Entries.
  std::u16string Add(std::string_view name, std::string_view message) {
    return Call({{"action", "add"}, {"name", name}, {"message", message}}, connection_.Handle());
  }

  // Declared first and so destroyed last: the connection is closed and the library unloaded before
  // the folder with the database goes.
  test::TempDir dir_;
  platform::DynamicLibrary library_{GuestbookPlugin()};
  // Valid only while library_ stays loaded.
  OvGetReponseFunction get_reponse_ = nullptr;
  platform::DbConnection connection_;
};

TEST_F(GuestbookRequestTest, AddStoresTextAsWrittenAndListsNewestFirst) {
  EXPECT_EQ(Call({{"action", "list"}}, connection_.Handle()), u"[]");

  // Gathers what could be changed on the way through JSON, SQL and HTML: a line break, quotes, a
  // backslash, a percent sequence, markup, a control character, and characters of two, three and
  // four UTF-8 bytes.
  const std::string awkward =
      "Line one\nline \"two\" \\ %41 <script>alert(1)</script> & \x01 "
      "\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80";
  // Pasted into an SQL statement, this would end the quoted text and drop the table. It must come
  // back as an ordinary name.
  const std::string injection = "x'); DROP TABLE guestbook; --";
  // Entries is called here just for its check that the add was answered with a list.
  Entries(Add("Ada", "First!"));
  Entries(Add(injection, awkward));
  const std::u16string reply = Add("  Grace  ", "  Hello  ");

  const std::vector<Entry> entries = Entries(reply);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "Grace");
  EXPECT_EQ(entries[0].message, "Hello");
  EXPECT_EQ(entries[1].name, injection);
  EXPECT_EQ(entries[1].message, awkward);
  EXPECT_EQ(entries[2].name, "Ada");
  // Served as text/html, the reply must hold no markup.
  EXPECT_EQ(reply.find_first_of(u"<>&"), std::u16string::npos);
  // A separate list request still finds all three entries, so the table outlived the DROP text.
  EXPECT_EQ(Entries(Call({{"action", "list"}}, connection_.Handle())).size(), 3u);
}

TEST_F(GuestbookRequestTest, ListHoldsTheNewestFifty) {
  // With 52 entries the two oldest, n1 and n2, fall outside the fifty. The order is that of
  // adding: sorted by name, n9 would come before n52.
  for (int i = 1; i <= 52; ++i) Add("n" + std::to_string(i), "m");
  const std::vector<Entry> entries = Entries(Call({{"action", "list"}}, connection_.Handle()));
  ASSERT_EQ(entries.size(), 50u);
  EXPECT_EQ(entries.front().name, "n52");
  EXPECT_EQ(entries.back().name, "n3");
}

TEST_F(GuestbookRequestTest, BadRequestsGetAnErrorAndAddNothing) {
  struct BadCase {
    const char* label;
    std::u16string request;
  };
  // One character more than the eighty accepted at the end of this test.
  const std::u16string long_name(81, u'x');
  const BadCase cases[] = {
      {"no action", uR"({"m":1})"},
      {"unknown action", uR"({"action":"drop"})"},
      {"action not a text", uR"({"action":["add"]})"},
      {"name missing", uR"({"action":"add","message":"hi"})"},
      {"name blank", uR"({"action":"add","name":" \t","message":"hi"})"},
      {"name not a text", uR"({"action":"add","name":12,"message":"hi"})"},
      {"message missing", uR"({"action":"add","name":"Ada"})"},
      {"name too long", u"{\"action\":\"add\",\"name\":\"" + long_name + u"\",\"message\":\"hi\"}"},
      {"not an object", u"[1]"},
      {"not JSON", u"{\"action\":\"add\",\"name\":\"Ada\""},
      {"empty", u""},
  };
  for (const BadCase& c : cases) {
    // Any error text will do here; its wording is not compared.
    EXPECT_NE(ErrorText(CallText(c.request, connection_.Handle())), "") << c.label;
  }
  // Eighty characters beyond ASCII are within the limit.
  std::string eighty;
  // Each character takes three bytes in UTF-8, so this name has 240 bytes but only 80 characters,
  // and the limit must count characters.
  for (int i = 0; i < 80; ++i) eighty += "\xE4\xB8\xAD";
  // The single entry also shows that none of the bad requests above added one, since they used the
  // same database.
  EXPECT_EQ(Entries(Add(eighty, "hi")).size(), 1u);
}

// A NUL would cut the stored text short (the entry "before" for
// "before\u0000after"), so a name or message holding one is refused.
TEST_F(GuestbookRequestTest, TextsHoldingNulAreRefusedAndAddNothing) {
  struct NulCase {
    const char* label;
    std::string name;
    std::string message;
    std::string expected_error;
  };
  using namespace std::string_literals;
  // The "s" suffix keeps the length of each literal. Without it the text would end at its first
  // NUL and the case would test nothing.
  const NulCase cases[] = {
      {"NUL inside the message", "Ada", "before\0after"s, "Your message must not hold a NUL character."},
      {"NUL only in the message", "Ada", "\0"s, "Your message must not hold a NUL character."},
      {"NUL at the end of the message", "Ada", "before\0"s, "Your message must not hold a NUL character."},
      {"NUL between blanks in the message", "Ada", " \0 "s, "Your message must not hold a NUL character."},
      {"NUL inside the name", "A\0da"s, "hi", "Your name must not hold a NUL character."},
      {"NUL only in the name", "\0"s, "hi", "Your name must not hold a NUL character."},
  };
  for (const NulCase& c : cases) {
    // Sent as the relay writes it: the NUL as the escape \u0000.
    EXPECT_EQ(ErrorText(Add(c.name, c.message)), c.expected_error) << c.label;
  }
  EXPECT_EQ(Call({{"action", "list"}}, connection_.Handle()), u"[]");
}

TEST_F(GuestbookRequestTest, ClosedConnectionGivesAnErrorReply) {
  // Never opened, so the plug-in gets the handle of a connection that cannot serve a query and
  // must answer with an error text.
  platform::DbConnection closed;
  EXPECT_EQ(ErrorText(Call({{"action", "list"}}, closed.Handle())),
            "The guest book is not available right now.");
}

}  // namespace
}  // namespace orvel::apps
