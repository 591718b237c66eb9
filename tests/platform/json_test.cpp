#include "platform/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/text_code.h"

namespace orvel::platform {

// Lets failures show values as the writer puts them.
void PrintTo(const JsonValue& value, std::ostream* out) { *out << Utf16ToUtf8(WriteJson(value)); }

namespace {

using Object = JsonValue::Object;
using Array = JsonValue::Array;

struct ReadCase {
  const char* label;
  std::u16string text;
  // The value as the writer puts it, or nullopt when the text is unreadable.
  std::optional<std::u16string> written;
};

const ReadCase kReadCases[] = {
    // Strict JSON.
    {"object", u"{\"a\":1,\"b\":[true,false,null]}", u"{\"b\":[true,false,null],\"a\":1}"},
    {"blanks everywhere", u" \t\r\n{ \"a\" : [ 1 , 2 ] } \n", u"{\"a\":[1,2]}"},
    {"empty containers", u"[{ },[ ],{},[]]", u"[{},[],{},[]]"},
    {"numbers", u"[0,-0,12,-7,1.5,-2e3,1E+2,2.5e-1]", u"[0,0,12,-7,1.5,-2000,100,0.25]"},
    {"top-level text", u"\"abc\"", u"\"abc\""},
    {"top-level number", u"42", u"42"},
    // Texts and their escapes.
    {"single quotes", u"{'a':'x\"y'}", u"{\"a\":\"x\\\"y\"}"},
    {"other quote inside", u"[\"it's\"]", u"[\"it's\"]"},
    {"control escapes", u"\"\\b\\f\\n\\r\\t\"", u"\"\b\f\n\r\t\""},
    {"u escape", u"\"\\u00e9\\u00C9\"", u"\"\u00e9\u00c9\""},
    {"u escape pair", u"\"\\ud83d\\ude00\"", u"\"\U0001F600\""},
    {"u escape nul", u"\"a\\u0000b\"", u"\"a\\u0000b\""},
    {"x escape", u"\"\\x41\\x7e\\xFF\"", u"\"A~\u00ff\""},
    {"other escapes give the character", u"\"\\q\\/\\'\\\"\\\\\"", u"\"q/'\\\"\\\\\""},
    {"raw line break in text", u"\"a\nb\"", u"\"a\nb\""},
    // Bare words.
    {"bare names", u"{search:'?demo',m:1}", u"{\"search\":\"?demo\",\"m\":1}"},
    {"bare name with blanks", u"{  my name  :1}", u"{\"my name\":1}"},
    {"bare name keeps quotes and slashes", u"{a\"b/c:1}", u"{\"a\\\"b/c\":1}"},
    {"bare name with comment inside", u"{a/*c*/:1}", u"{\"a/*c*/\":1}"},
    {"bare value", u"{search:?demo,m:1}", u"{\"search\":\"?demo\",\"m\":1}"},
    {"bare value with colon and slash", u"[a:b/c]", u"[\"a:b/c\"]"},
    {"double slash in bare value opens a comment", u"[http://x/y\n]", u"[\"http:\"]"},
    {"bare value ends at blank", u"[a ]", u"[\"a\"]"},
    {"top-level bare word", u"hello", u"\"hello\""},
    {"literals are exact", u"[True,NULL,nul]", u"[\"True\",\"NULL\",\"nul\"]"},
    {"non-numbers are texts", u"[+1,01,.5,1.,1e,-,0x10,1.5.2]",
     u"[\"+1\",\"01\",\".5\",\"1.\",\"1e\",\"-\",\"0x10\",\"1.5.2\"]"},
    {"numbers beyond a double saturate", u"[1e400,-1e400,1e-400,-0.0001e-330,1.8e308,0.01e311,1e99999999999999999999]",
     u"[1.79769313486232e+308,-1.79769313486232e+308,0,-0,1.79769313486232e+308,1.79769313486232e+308,1.79769313486232e+308]"},
    {"largest and smallest doubles", u"[1.79769313486232e+308,4.94065645841247e-324]",
     u"[1.79769313486232e+308,4.94065645841247e-324]"},
    // Comments.
    {"comments around", u"/*a*/ // b\n{a:1} /* c */ // d", u"{\"a\":1}"},
    {"comments inside", u"{/*x*/a:/*y*/1//z\n,b:[/**/2/**/]}", u"{\"b\":[2],\"a\":1}"},
    {"comment ends bare value", u"[a/*c*/,b//d\n]", u"[\"a\",\"b\"]"},
    {"line comment to end of text", u"1 // no line end", u"1"},
    // What follows the value.
    {"trailing text ignored", u"{a:1} x / y", u"{\"a\":1}"},
    {"trailing brace ignored", u"{a:1}}", u"{\"a\":1}"},
    {"second value ignored", u"[1] [2", u"[1]"},
    {"slash after value", u"{a:1}/", std::nullopt},
    {"slash after blanks", u"{a:1} /x", std::nullopt},
    {"slash after comment", u"{a:1}/**//", std::nullopt},
    {"unterminated comment after value", u"{a:1}/*", std::nullopt},
    // Unreadable.
    {"empty", u"", std::nullopt},
    {"blanks only", u" \n ", std::nullopt},
    {"comment only", u"/* x */", std::nullopt},
    {"unterminated comment before value", u"/* {a:1}", std::nullopt},
    {"unterminated object", u"{a:1", std::nullopt},
    {"unterminated object after comma", u"{a:1,", std::nullopt},
    {"unterminated array", u"[1,2", std::nullopt},
    {"unterminated text", u"\"abc", std::nullopt},
    {"mismatched quotes", u"'abc\"", std::nullopt},
    {"backslash at end", u"\"abc\\", std::nullopt},
    {"bad u escape", u"\"\\u12G4\"", std::nullopt},
    {"short u escape", u"\"\\u12\"", std::nullopt},
    {"u escape cut by end", u"\"\\u12", std::nullopt},
    {"bad x escape", u"\"\\xG1\"", std::nullopt},
    {"bad escape in name", u"{'\\x1':1}", std::nullopt},
    {"name without colon", u"{a}", std::nullopt},
    {"quoted name without colon", u"{\"a\" 1}", std::nullopt},
    {"empty bare name", u"{:1}", std::nullopt},
    {"missing value", u"{a:}", std::nullopt},
    {"trailing comma in object", u"{a:1,}", std::nullopt},
    {"trailing comma in array", u"[1,]", std::nullopt},
    {"missing comma in array", u"[1 2]", std::nullopt},
    {"missing comma in object", u"{a:1 b:2}", std::nullopt},
    {"closing bracket alone", u"]", std::nullopt},
    {"comma alone", u",", std::nullopt},
};

TEST(JsonTest, ReadsLenientTextAndRejectsUnreadableText) {
  for (const ReadCase& c : kReadCases) {
    std::optional<JsonValue> value = ParseJson(c.text);
    ASSERT_EQ(value.has_value(), c.written.has_value()) << c.label;
    if (value) {
      EXPECT_EQ(WriteJson(*value), *c.written) << c.label;
    }
  }
}

TEST(JsonTest, ReadsNumbersAsIntegersOrReals) {
  struct Case {
    std::u16string text;
    JsonValue expected;
  };
  const Case cases[] = {
      {u"123456789012345678", int64_t{123456789012345678}},
      {u"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {u"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {u"9223372036854775808", 9223372036854775808.0},
      {u"-0", 0},
      {u"1.0", 1.0},
      {u"1e2", 100.0},
      {u"'1'", u"1"},
  };
  for (const Case& c : cases) {
    std::optional<JsonValue> value = ParseJson(c.text);
    ASSERT_TRUE(value) << Utf16ToUtf8(c.text);
    EXPECT_EQ(value->GetKind(), c.expected.GetKind()) << Utf16ToUtf8(c.text);
    EXPECT_EQ(*value, c.expected) << Utf16ToUtf8(c.text);
  }
}

TEST(JsonTest, BoundsNestingDepth) {
  auto nested = [](std::u16string_view open, std::u16string_view close, int depth,
                   std::u16string_view middle = u"") {
    std::u16string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += middle;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(ParseJson(nested(u"[", u"]", kMaxJsonDepth)));
  EXPECT_TRUE(ParseJson(nested(u"{a:", u"}", kMaxJsonDepth - 1, u"{}")));
  EXPECT_TRUE(ParseJson(nested(u"[{a:", u"}]", kMaxJsonDepth / 2, u"1")));
  EXPECT_FALSE(ParseJson(nested(u"[", u"]", kMaxJsonDepth + 1)));
  EXPECT_FALSE(ParseJson(nested(u"{a:", u"}", kMaxJsonDepth + 1)));
  EXPECT_FALSE(ParseJson(nested(u"[{a:", u"}]", kMaxJsonDepth)));
  // Far beyond the bound, the reader gives up before the stack runs out.
  EXPECT_FALSE(ParseJson(std::u16string(100'000, u'[')));
  EXPECT_FALSE(ParseJson(nested(u"[", u"]", 100'000)));
}

TEST(JsonTest, WritesTheFixedForm) {
  struct Case {
    const char* label;
    JsonValue value;
    std::u16string expected;
  };
  const Case cases[] = {
      {"three escapes", u"q\"b\\n", u"\"q\\\"b\\\\n\""},
      {"nul", std::u16string(u"a\0b", 3), u"\"a\\u0000b\""},
      {"control chars and slash raw", u"\n\t\x01/", u"\"\n\t\x01/\""},
      {"beyond ascii raw", u"\u00e9\U0001F600", u"\"\u00e9\U0001F600\""},
      {"name escaped", Object{{u"a\"\\", 1}}, u"{\"a\\\"\\\\\":1}"},
      {"empty object", Object{}, u"{}"},
      {"empty array", Array{}, u"[]"},
      {"nested", Array{Array{}, Object{{u"x", nullptr}}, true, false}, u"[[],{\"x\":null},true,false]"},
      {"large integer", int64_t{123456789012345678}, u"123456789012345678"},
      {"smallest integer", std::numeric_limits<int64_t>::min(), u"-9223372036854775808"},
      {"real 0.1", 0.1, u"0.1"},
      {"real 1.4", 1.4, u"1.4"},
      {"real sum", 0.1 + 0.2, u"0.3"},
      {"real third", 1.0 / 3.0, u"0.333333333333333"},
      {"real negative zero", -0.0, u"-0"},
      {"real integral", 100.0, u"100"},
      {"real 15 digits", 123456789012345.0, u"123456789012345"},
      {"real 16 digits", 1234567890123456.0, u"1.23456789012346e+15"},
      {"real large", 1e300, u"1e+300"},
      {"real small", 1.5e-7, u"1.5e-07"},
      {"real infinite", std::numeric_limits<double>::infinity(), u"null"},
      {"lone surrogates raw", std::u16string{0xD800, u'x', 0xDC00}, std::u16string{u'"', 0xD800, u'x', 0xDC00, u'"'}},
      {"pair cut by an escape", std::u16string{0xD83D, u'"', 0xDE00},
       std::u16string{u'"', 0xD83D, u'\\', u'"', 0xDE00, u'"'}},
      {"pair in a name", Object{{u"\U0001F600", 1}}, u"{\"\U0001F600\":1}"},
  };
  // The UTF-8 form is the UTF-16 form converted: unpaired surrogates become
  // U+FFFD there, and a pair never comes apart.
  for (const Case& c : cases) {
    EXPECT_EQ(WriteJson(c.value), c.expected) << c.label;
    EXPECT_EQ(WriteJsonUtf8(c.value), Utf16ToUtf8(c.expected)) << c.label;
  }
  EXPECT_EQ(WriteJsonUtf8(std::u16string{0xD800}), "\"\xEF\xBF\xBD\"");
}

// The member-name hash, written out independently of the code under test:
// UTF-8 bytes of the name, A-Z lower-cased, h = h * 129 + c + 0x9E370001.
uint32_t ReferenceHash(const std::string& utf8_name) {
  uint64_t h = 0;
  for (char byte : utf8_name) {
    auto c = static_cast<unsigned char>(byte);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    h = (h * 129 + c + 0x9E370001u) % 0x100000000u;
  }
  return static_cast<uint32_t>(h);
}

TEST(JsonTest, OrdersMembersByDescendingHash) {
  // "a4gu" and "cjaaa" have equal hashes, so the lower-cased names decide;
  // upper case "CJAAA" would sort first if the names were compared as they are.
  ASSERT_EQ(ReferenceHash("a4gu"), ReferenceHash("CJAAA"));
  const std::vector<std::string> names = {"search", "m",     "ovpath", "ovname", "Zeta",
                                          "b",      "CJAAA", "a4gu",   "\xC3\xA9t\xC3\xA9", ""};
  Object object;
  for (const std::string& name : names) object.push_back({Utf8ToUtf16(name), 0});
  for (const std::string& name : names) {
    EXPECT_EQ(JsonNameHash(Utf8ToUtf16(name)), ReferenceHash(name)) << name;
  }

  std::vector<std::string> expected_order = names;
  std::ranges::stable_sort(expected_order, [](const std::string& a, const std::string& b) {
    if (ReferenceHash(a) != ReferenceHash(b)) return ReferenceHash(a) > ReferenceHash(b);
    return a == "a4gu";  // the one equal-hash pair above, by lower-cased name
  });
  std::u16string expected = u"{";
  for (const std::string& name : expected_order) {
    if (expected.size() > 1) expected += u",";
    expected += u"\"" + Utf8ToUtf16(name) + u"\":0";
  }
  expected += u"}";
  EXPECT_EQ(WriteJson(object), expected);
}

TEST(JsonTest, KeepsRepeatedNamesInTheirOrder) {
  Object object = {{u"A", 1}, {u"b", 2}, {u"a", 3}, {u"A", 4}};
  EXPECT_EQ(WriteJson(object), u"{\"b\":2,\"A\":1,\"a\":3,\"A\":4}");
  std::optional<JsonValue> read = ParseJson(WriteJson(object));
  ASSERT_TRUE(read);
  EXPECT_EQ(JsonAsInteger(read->Find(u"a")), 1);
}

TEST(JsonTest, CompletesTheRelayExample) {
  std::optional<JsonValue> request = ParseJson(u"{search:'?demo',m:1}");
  ASSERT_TRUE(request);
  request->Set(u"ovpath", u"C:\\Apps\\");
  request->Set(u"ovname", u"demo");
  EXPECT_EQ(WriteJson(*request), u"{\"search\":\"?demo\",\"m\":1,\"ovpath\":\"C:\\\\Apps\\\\\",\"ovname\":\"demo\"}");
}

TEST(JsonTest, RoundTripsThroughTheWriter) {
  const JsonValue values[] = {
      Object{{u"z", Array{1, -2.5, u"x", nullptr}}, {u"A", Object{{u"a", 1}, {u"a", 2}}}, {u"", true}},
      u"\"\\" + std::u16string(1, u'\0') + u"\n\t/\u00e9\U0001F600 '",
      std::u16string{u'a', 0xD800, u'b'},
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<int64_t>::max(),
      Array{0.5, 1e300, -1.25e-300, 12345.6789, false},
      Array{Array{Array{}}, Object{}},
  };
  for (const JsonValue& value : values) {
    std::optional<JsonValue> read = ParseJson(WriteJson(value));
    ASSERT_TRUE(read) << testing::PrintToString(value);
    EXPECT_EQ(*read, value);
  }
}

TEST(JsonTest, ComparesObjectsInWriterOrder) {
  EXPECT_EQ(JsonValue(Object{{u"a", 1}, {u"b", 2}}), JsonValue(Object{{u"b", 2}, {u"a", 1}}));
  EXPECT_NE(JsonValue(Object{{u"a", 1}, {u"a", 2}}), JsonValue(Object{{u"a", 2}, {u"a", 1}}));
  EXPECT_NE(JsonValue(Object{{u"a", 1}}), JsonValue(Object{{u"A", 1}}));
  EXPECT_NE(JsonValue(Object{{u"a", 1}}), JsonValue(Object{{u"a", 1.0}}));
  EXPECT_NE(JsonValue(Array{1, 2}), JsonValue(Array{2, 1}));
}

TEST(JsonTest, FindsAndSetsMembersIgnoringAsciiCase) {
  JsonValue object = Object{{u"Search", u"?a"}, {u"SEARCH", u"?b"}, {u"\u00c9", 1}, {u"OvPath", u"old"}};
  ASSERT_NE(object.Find(u"search"), nullptr);
  EXPECT_EQ(*object.Find(u"search"), JsonValue(u"?a"));
  EXPECT_EQ(object.Find(u"\u00e9"), nullptr);  // only A-Z fold
  EXPECT_EQ(object.Find(u"missing"), nullptr);
  EXPECT_EQ(JsonValue(Array{}).Find(u"a"), nullptr);

  object.Set(u"ovpath", u"new");
  object.Set(u"ovname", u"demo");
  object.Set(u"search", u"?c");
  const Object& members = object.AsObject();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].name, u"Search");
  EXPECT_EQ(members[0].value, JsonValue(u"?c"));
  EXPECT_EQ(members[1].name, u"\u00c9");
  EXPECT_EQ(members[2].name, u"OvPath");
  EXPECT_EQ(members[2].value, JsonValue(u"new"));
  EXPECT_EQ(members[3].name, u"ovname");

  JsonValue text = u"x";
  EXPECT_THROW(text.Set(u"a", 1), std::logic_error);
}

// A name given more than once, in any spelling, must end up once: the first
// member stays where it is with its spelling, and the value Set gives (or the
// first value, for RemoveRepeats) is the only one a reader can find.
TEST(JsonTest, SetAndRemoveRepeatsLeaveTheNameOnce) {
  struct RepeatCase {
    const char* label;
    Object members;
    bool set;  // Set(u"ovpath", u"/srv/") when true, else RemoveRepeats(u"ovpath")
    std::u16string expected;
  };
  const Object repeated = {{u"OvPath", u"x"}, {u"m", 1}, {u"ovpath", u"/a/"}, {u"OVPATH", Object{}}};
  const RepeatCase cases[] = {
      {"set: the first spelling keeps the server's value", repeated, true, u"{\"m\":1,\"OvPath\":\"/srv/\"}"},
      {"remove repeats: the first value stays", repeated, false, u"{\"m\":1,\"OvPath\":\"x\"}"},
      {"set on a single member", {{u"ovpath", 1}}, true, u"{\"ovpath\":\"/srv/\"}"},
      {"set appends a missing member", {{u"m", 1}}, true, u"{\"m\":1,\"ovpath\":\"/srv/\"}"},
      {"remove repeats of a missing member", {{u"m", 1}}, false, u"{\"m\":1}"},
      {"other names repeat as they are", {{u"m", 1}, {u"M", 2}, {u"ovpath", 3}, {u"OVPATH", 4}}, false,
       u"{\"m\":1,\"M\":2,\"ovpath\":3}"},
  };
  for (const RepeatCase& c : cases) {
    JsonValue object = c.members;
    if (c.set) {
      object.Set(u"ovpath", u"/srv/");
    } else {
      object.RemoveRepeats(u"ovpath");
    }
    EXPECT_EQ(WriteJson(object), c.expected) << c.label;
  }
  JsonValue text = u"x";
  text.RemoveRepeats(u"a");
  EXPECT_EQ(text, JsonValue(u"x"));
}

TEST(JsonTest, ReadsMembersAsIntegers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* label;
    std::optional<JsonValue> value;  // nullopt: the member is missing
    int64_t expected;
  };
  const Case cases[] = {
      {"integer 1", 1, 1},
      {"true", true, 1},
      {"text 1", u"1", 1},
      {"real 1.4", 1.4, 1},
      {"integer 2", 2, 2},
      {"false", false, 0},
      {"real 0.5 to even", 0.5, 0},
      {"real 1.5 to even", 1.5, 2},
      {"real 2.5 to even", 2.5, 2},
      {"real -0.5 to even", -0.5, 0},
      {"real -1.5 to even", -1.5, -2},
      {"real -2.5 to even", -2.5, -2},
      {"real just below a half", 0.49999999999999994, 0},
      {"real 2.6", 2.6, 3},
      {"real beyond range", 1e300, kMax},
      {"real beyond negative range", -1e300, kMin},
      {"real at negative end", -9223372036854775808.0, kMin},
      {"integer beyond 32 bits", int64_t{4294967297}, 4294967297},
      {"text x", u"x", 0},
      {"text with sign", u"+5", 5},
      {"text negative", u"-12", -12},
      {"text leading blank", u" 1", 0},
      {"text trailing blank", u"1 ", 0},
      {"text real", u"1.0", 0},
      {"text empty", u"", 0},
      {"text sign only", u"-", 0},
      {"text largest", u"9223372036854775807", kMax},
      {"text beyond range", u"9223372036854775808", 0},
      {"text smallest", u"-9223372036854775808", kMin},
      {"missing", std::nullopt, 0},
      {"null", nullptr, 0},
      {"array", Array{1}, 0},
      {"object", Object{{u"m", 1}}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonAsInteger(c.value ? &*c.value : nullptr), c.expected) << c.label;
  }
}

TEST(JsonTest, ReadsMembersAsText) {
  struct Case {
    const char* label;
    std::optional<JsonValue> value;  // nullopt: the member is missing
    std::u16string expected;
  };
  const Case cases[] = {
      {"text as it is", u"?de\"mo", u"?de\"mo"},
      {"missing", std::nullopt, u""},
      {"integer", 12, u"12"},
      {"null", nullptr, u"null"},
      {"true", true, u"true"},
      {"real", 1.5, u"1.5"},
      {"array", Array{1, u"a"}, u"[1,\"a\"]"},
      {"object", Object{{u"m", 1}}, u"{\"m\":1}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonAsText(c.value ? &*c.value : nullptr), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace orvel::platform
