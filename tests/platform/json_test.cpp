/*
 * Checks the JSON reader, the writer and the access to members, mostly through tables of labelled
 * cases. Text goes in through ParseJson, and many results are compared as the text WriteJsonUtf8
 * gives, so a change to the writer can also show up in the reading tests. Objects keep their
 * members in order, repeats included, while the writer sorts them by a hash of the name that
 * ReferenceHash works out separately. Find, Set and RemoveRepeats ignore the case of A-Z in names.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>


namespace orvel::platform {

// Lets failures show values as the writer puts them.
void PrintTo(const JsonValue& value, std::ostream* out) { *out << WriteJsonUtf8(value); }

namespace {

using Object = JsonValue::Object;
using Array = JsonValue::Array;

// The result is compared as text, so expected objects show the writer's member order and not the
// order of the input.
struct ReadCase {
  const char* label;
  std::string text;
  // The value as the writer puts it, or nullopt when the text is unreadable.
  std::optional<std::string> written;
};

// The first case comes out with b before a because the hash of b is one higher. Text after the
// value is ignored, but a slash there must begin a proper comment, so {a:1}/ is refused. A number
// too large for a double becomes the largest one. That is written as 1.79769313486232e+308, which
// is rounded up past the largest double, so reading it back relies on the same rule.
const ReadCase kReadCases[] = {
    // Strict JSON.
    {"object", "{\"a\":1,\"b\":[true,false,null]}", "{\"b\":[true,false,null],\"a\":1}"},
    {"blanks everywhere", " \t\r\n{ \"a\" : [ 1 , 2 ] } \n", "{\"a\":[1,2]}"},
    {"empty containers", "[{ },[ ],{},[]]", "[{},[],{},[]]"},
    {"numbers", "[0,-0,12,-7,1.5,-2e3,1E+2,2.5e-1]", "[0,0,12,-7,1.5,-2000,100,0.25]"},
    {"top-level text", "\"abc\"", "\"abc\""},
    {"top-level number", "42", "42"},
    // Texts and their escapes.
    {"single quotes", "{'a':'x\"y'}", "{\"a\":\"x\\\"y\"}"},
    {"other quote inside", "[\"it's\"]", "[\"it's\"]"},
    {"control escapes", "\"\\b\\f\\n\\r\\t\"", "\"\b\f\n\r\t\""},
    {"u escape", "\"\\u00e9\\u00C9\"", "\"\u00e9\u00c9\""},
    {"u escape pair", "\"\\ud83d\\ude00\"", "\"\U0001F600\""},
    {"u escape nul", "\"a\\u0000b\"", "\"a\\u0000b\""},
    {"x escape", "\"\\x41\\x7e\\xFF\"", "\"A~\u00ff\""},
    {"other escapes give the character", "\"\\q\\/\\'\\\"\\\\\"", "\"q/'\\\"\\\\\""},
    {"raw line break in text", "\"a\nb\"", "\"a\nb\""},
    // Escaped surrogates that make no pair, and bytes that begin no
    // character, each stand as U+FFFD.
    {"lone surrogate escapes", "\"\\ud800x\\udc00\"", "\"\xEF\xBF\xBD" "x\xEF\xBF\xBD\""},
    {"pair cut by an escape", "\"\\ud83d\\\"\\ude00\"", "\"\xEF\xBF\xBD\\\"\xEF\xBF\xBD\""},
    {"two highs then a low", "\"\\ud83d\\uD83D\\uDE00\"", "\"\xEF\xBF\xBD\U0001F600\""},
    {"low then high", "\"\\ude00\\ud83d\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"high then x escape", "\"\\ud83d\\x41\"", "\"\xEF\xBF\xBD" "A\""},
    {"high then bad escape", "\"\\ud83d\\u12G4\"", std::nullopt},
    {"bad bytes in text", "\"a\xFF" "b\xE4\xB8\"", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"encoded surrogate in text", "'\xED\xA0\x80'", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"bad bytes in bare name and value", "{a\xC0:b\x80}", "{\"a\xEF\xBF\xBD\":\"b\xEF\xBF\xBD\"}"},
    {"backslash before characters beyond ASCII", "\"\\\xC3\xA9\\\xF0\x9F\x98\x80\\\xFF\"",
     "\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
    {"bad bytes in a comment and after the value", "/*\xFF*/1 \xFE", "1"},
    // Bare words.
    {"bare names", "{search:'?demo',m:1}", "{\"search\":\"?demo\",\"m\":1}"},
    {"bare name with blanks", "{  my name  :1}", "{\"my name\":1}"},
    {"bare name keeps quotes and slashes", "{a\"b/c:1}", "{\"a\\\"b/c\":1}"},
    {"bare name with comment inside", "{a/*c*/:1}", "{\"a/*c*/\":1}"},
    {"bare value", "{search:?demo,m:1}", "{\"search\":\"?demo\",\"m\":1}"},
    {"bare value with colon and slash", "[a:b/c]", "[\"a:b/c\"]"},
    {"double slash in bare value opens a comment", "[http://x/y\n]", "[\"http:\"]"},
    {"bare value ends at blank", "[a ]", "[\"a\"]"},
    {"top-level bare word", "hello", "\"hello\""},
    {"literals are exact", "[True,NULL,nul]", "[\"True\",\"NULL\",\"nul\"]"},
    {"non-numbers are texts", "[+1,01,.5,1.,1e,-,0x10,1.5.2]",
     "[\"+1\",\"01\",\".5\",\"1.\",\"1e\",\"-\",\"0x10\",\"1.5.2\"]"},
    {"numbers beyond a double saturate", "[1e400,-1e400,1e-400,-0.0001e-330,1.8e308,0.01e311,1e99999999999999999999]",
     "[1.79769313486232e+308,-1.79769313486232e+308,0,-0,1.79769313486232e+308,1.79769313486232e+308,1.79769313486232e+308]"},
    {"largest and smallest doubles", "[1.79769313486232e+308,4.94065645841247e-324]",
     "[1.79769313486232e+308,4.94065645841247e-324]"},
    // Comments.
    {"comments around", "/*a*/ // b\n{a:1} /* c */ // d", "{\"a\":1}"},
    {"comments inside", "{/*x*/a:/*y*/1//z\n,b:[/**/2/**/]}", "{\"b\":[2],\"a\":1}"},
    {"comment ends bare value", "[a/*c*/,b//d\n]", "[\"a\",\"b\"]"},
    {"line comment to end of text", "1 // no line end", "1"},
    // What follows the value.
    {"trailing text ignored", "{a:1} x / y", "{\"a\":1}"},
    {"trailing brace ignored", "{a:1}}", "{\"a\":1}"},
    {"second value ignored", "[1] [2", "[1]"},
    {"slash after value", "{a:1}/", std::nullopt},
    {"slash after blanks", "{a:1} /x", std::nullopt},
    {"slash after comment", "{a:1}/**//", std::nullopt},
    {"unterminated comment after value", "{a:1}/*", std::nullopt},
    // Unreadable.
    {"empty", "", std::nullopt},
    {"blanks only", " \n ", std::nullopt},
    {"comment only", "/* x */", std::nullopt},
    {"unterminated comment before value", "/* {a:1}", std::nullopt},
    {"unterminated object", "{a:1", std::nullopt},
    {"unterminated object after comma", "{a:1,", std::nullopt},
    {"unterminated array", "[1,2", std::nullopt},
    {"unterminated text", "\"abc", std::nullopt},
    {"mismatched quotes", "'abc\"", std::nullopt},
    {"backslash at end", "\"abc\\", std::nullopt},
    {"bad u escape", "\"\\u12G4\"", std::nullopt},
    {"short u escape", "\"\\u12\"", std::nullopt},
    {"u escape cut by end", "\"\\u12", std::nullopt},
    {"bad x escape", "\"\\xG1\"", std::nullopt},
    {"bad escape in name", "{'\\x1':1}", std::nullopt},
    {"name without colon", "{a}", std::nullopt},
    {"quoted name without colon", "{\"a\" 1}", std::nullopt},
    {"empty bare name", "{:1}", std::nullopt},
    {"missing value", "{a:}", std::nullopt},
    {"trailing comma in object", "{a:1,}", std::nullopt},
    {"trailing comma in array", "[1,]", std::nullopt},
    {"missing comma in array", "[1 2]", std::nullopt},
    {"missing comma in object", "{a:1 b:2}", std::nullopt},
    {"closing bracket alone", "]", std::nullopt},
    {"comma alone", ",", std::nullopt},
};

TEST(JsonTest, ReadsLenientTextAndRejectsUnreadableText) {
  for (const ReadCase& c : kReadCases) {
    std::optional<JsonValue> value = ParseJson(c.text);
    // Stops the test when only one side has a value, since the comparison below reads both.
    ASSERT_EQ(value.has_value(), c.written.has_value()) << c.label;
    if (value) {
      EXPECT_EQ(WriteJsonUtf8(*value), *c.written) << c.label;
    }
  }
}

// Whole numbers that fit 64 bits stay integers. One past the largest, 9223372036854775808, becomes
// a real, and so does any number with a point or an exponent, even 1.0.
TEST(JsonTest, ReadsNumbersAsIntegersOrReals) {
  struct Case {
    std::string text;
    JsonValue expected;
  };
  const Case cases[] = {
      {"123456789012345678", int64_t{123456789012345678}},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", 9223372036854775808.0},
      {"-0", 0},
      {"1.0", 1.0},
      {"1e2", 100.0},
      {"'1'", "1"},
  };
  for (const Case& c : cases) {
    std::optional<JsonValue> value = ParseJson(c.text);
    ASSERT_TRUE(value) << c.text;
    // The kind is checked apart from the value because the writer shows the integer 100 and the
    // real 100.0 alike, so a failed comparison would print the same text twice.
    EXPECT_EQ(value->GetKind(), c.expected.GetKind()) << c.text;
    EXPECT_EQ(*value, c.expected) << c.text;
  }
}

TEST(JsonTest, BoundsNestingDepth) {
  // Repeats the opening text depth times, puts the middle in once and closes as often. For example
  // "[", "]" and 2 give [[]].
  auto nested = [](std::string_view open, std::string_view close, int depth,
                   std::string_view middle = "") {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += middle;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // Exactly the bound is still readable.
  EXPECT_TRUE(ParseJson(nested("[", "]", kMaxJsonDepth)));
  // The innermost {} is a level of its own, so one repeat fewer brings the total to the bound.
  EXPECT_TRUE(ParseJson(nested("{a:", "}", kMaxJsonDepth - 1, "{}")));
  // Each repeat opens an array and an object, so half the bound is enough. Both kinds count
  // towards the same depth.
  EXPECT_TRUE(ParseJson(nested("[{a:", "}]", kMaxJsonDepth / 2, "1")));
  // One level past the bound is refused, although the text is well formed.
  EXPECT_FALSE(ParseJson(nested("[", "]", kMaxJsonDepth + 1)));
  EXPECT_FALSE(ParseJson(nested("{a:", "}", kMaxJsonDepth + 1)));
  EXPECT_FALSE(ParseJson(nested("[{a:", "}]", kMaxJsonDepth)));
  // Far beyond the bound, the reader gives up before the stack runs out.
  EXPECT_FALSE(ParseJson(std::string(100'000, '[')));
  // The same depth with every bracket closed, so it is the nesting that gets refused and not an
  // unfinished text.
  EXPECT_FALSE(ParseJson(nested("[", "]", 100'000)));
}

// The form is fixed because expected texts are compared byte for byte, here and in the other
// tests.
TEST(JsonTest, WritesTheFixedForm) {
  struct Case {
    const char* label;
    JsonValue value;
    std::string expected;
  };
  // Only the quote, the backslash and the nul character are escaped; a line break or tab goes out
  // as it is. Reals get at most 15 significant digits, so 0.1 + 0.2 is written as 0.3 and
  // 1234567890123456.0 as 1.23456789012346e+15, while integers keep all their digits. JSON has no
  // infinity, so null stands in. The nul case passes a length, since the text would otherwise end
  // at the nul.
  const Case cases[] = {
      {"three escapes", "q\"b\\n", "\"q\\\"b\\\\n\""},
      {"nul", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"control chars and slash raw", "\n\t\x01/", "\"\n\t\x01/\""},
      {"beyond ascii raw", "\u00e9\U0001F600", "\"\u00e9\U0001F600\""},
      {"name escaped", Object{{"a\"\\", 1}}, "{\"a\\\"\\\\\":1}"},
      {"empty object", Object{}, "{}"},
      {"empty array", Array{}, "[]"},
      {"nested", Array{Array{}, Object{{"x", nullptr}}, true, false}, "[[],{\"x\":null},true,false]"},
      {"large integer", int64_t{123456789012345678}, "123456789012345678"},
      {"smallest integer", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"real 0.1", 0.1, "0.1"},
      {"real 1.4", 1.4, "1.4"},
      {"real sum", 0.1 + 0.2, "0.3"},
      {"real third", 1.0 / 3.0, "0.333333333333333"},
      {"real negative zero", -0.0, "-0"},
      {"real integral", 100.0, "100"},
      {"real 15 digits", 123456789012345.0, "123456789012345"},
      {"real 16 digits", 1234567890123456.0, "1.23456789012346e+15"},
      {"real large", 1e300, "1e+300"},
      {"real small", 1.5e-7, "1.5e-07"},
      {"real infinite", std::numeric_limits<double>::infinity(), "null"},
      {"bytes that begin no character as U+FFFD", "a\xFF" "b\xE4\xB8", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"encoded surrogate as U+FFFD per byte", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"bad bytes in a name", Object{{"\xC0", 1}}, "{\"\xEF\xBF\xBD\":1}"},
      {"pair in a name", Object{{"\U0001F600", 1}}, "{\"\U0001F600\":1}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteJsonUtf8(c.value), c.expected) << c.label;
  }
}

// The member-name hash, written out independently of the code under test:
// UTF-8 bytes of the name, A-Z lower-cased, h = h * 129 + c + 0x9E370001.
uint32_t ReferenceHash(const std::string& utf8_name) {
  // Kept in 64 bits so that the product cannot overflow before it is cut to 32 bits. The name "a"
  // gives 97 + 0x9E370001 = 0x9E370062, and "b" gives one more.
  uint64_t h = 0;
  for (char byte : utf8_name) {
    // A plain char may be signed, and bytes above 0x7F would then be added as negative numbers.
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
  // So do these two, where names compared as UTF-16 code units put U+1F600
  // (a surrogate pair from D83D) before U+E000, unlike their UTF-8 bytes.
  const std::string private_use = "\xEE\x80\x80" "fzdzpyk";
  // The literals are split after their last byte escape. Without that, the f that follows in the
  // name above would be read as one more hex digit.
  const std::string emoji = "\xF0\x9F\x98\x80" "hrnafha";
  // If the hashes differed, the order of these names would be settled before the tie rule was ever
  // used, so the equality is checked first.
  ASSERT_EQ(ReferenceHash(private_use), ReferenceHash(emoji));
  // The list is in no sorted order, so the writer has to move members. The empty name hashes to 0,
  // the lowest value there is.
  const std::vector<std::string> names = {"search", "m",    "ovpath", "ovname",      "Zeta", "b",
                                          "CJAAA",  "a4gu", private_use, "\xC3\xA9t\xC3\xA9", emoji, ""};
  Object object;
  for (const std::string& name : names) object.push_back({name, 0});
  for (const std::string& name : names) {
    // The hash is compared directly as well, so that a wrong hash shows up by name and not just as
    // a wrong order.
    EXPECT_EQ(JsonNameHash(name), ReferenceHash(name)) << name;
  }

  std::vector<std::string> expected_order = names;
  // Higher hashes go first. The last return settles only the two ties, by naming the member of
  // each pair that must come before the other.
  std::ranges::stable_sort(expected_order, [&emoji](const std::string& a, const std::string& b) {
    if (ReferenceHash(a) != ReferenceHash(b)) return ReferenceHash(a) > ReferenceHash(b);
    return a == "a4gu" || a == emoji;  // the equal-hash pairs above
  });
  std::string expected = "{";
  for (const std::string& name : expected_order) {
    // A size above one means a member already follows the brace, so every member but the first
    // gets a comma before it.
    if (expected.size() > 1) expected += ",";
    // The names go in unescaped, which works because none of them holds a quote, a backslash or a
    // nul.
    expected += "\"" + name + "\":0";
  }
  expected += "}";
  EXPECT_EQ(WriteJsonUtf8(object), expected);
}

TEST(JsonTest, KeepsRepeatedNamesInTheirOrder) {
  // A and a have the same hash and the same lower-cased name, so nothing but their original order
  // can separate them. They come out as 1, 3, 4 behind b.
  Object object = {{"A", 1}, {"b", 2}, {"a", 3}, {"A", 4}};
  EXPECT_EQ(WriteJsonUtf8(object), "{\"b\":2,\"A\":1,\"a\":3,\"A\":4}");
  std::optional<JsonValue> read = ParseJson(WriteJsonUtf8(object));
  ASSERT_TRUE(read);
  // The lookup takes the first match, which is the A with value 1, although a later member is
  // spelled exactly "a".
  EXPECT_EQ(JsonAsInteger(read->Find("a")), 1);
}

TEST(JsonTest, CompletesTheRelayExample) {
  // The request uses single quotes and bare names, which the reader accepts and the writer turns
  // into strict JSON.
  std::optional<JsonValue> request = ParseJson("{search:'?demo',m:1}");
  ASSERT_TRUE(request);
  request->Set("ovpath", "C:\\Apps\\");
  request->Set("ovname", "demo");
  // The path ends in a backslash. Written singly, it would escape the closing quote, so each one
  // is doubled.
  EXPECT_EQ(WriteJsonUtf8(*request), "{\"search\":\"?demo\",\"m\":1,\"ovpath\":\"C:\\\\Apps\\\\\",\"ovname\":\"demo\"}");
}

TEST(JsonTest, RoundTripsThroughTheWriter) {
  // The reals here need no more than 15 digits, so they read back as the same double. A real such
  // as 100.0 would not survive, because it is written as 100 and read as an integer.
  const JsonValue values[] = {
      Object{{"z", Array{1, -2.5, "x", nullptr}}, {"A", Object{{"a", 1}, {"a", 2}}}, {"", true}},
      "\"\\" + std::string(1, '\0') + "\n\t/\u00e9\U0001F600 '",
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<int64_t>::max(),
      Array{0.5, 1e300, -1.25e-300, 12345.6789, false},
      Array{Array{Array{}}, Object{}},
  };
  for (const JsonValue& value : values) {
    std::optional<JsonValue> read = ParseJson(WriteJsonUtf8(value));
    ASSERT_TRUE(read) << testing::PrintToString(value);
    // The members come back in the writer's order, but that does not matter, since the comparison
    // puts objects into that order first.
    EXPECT_EQ(*read, value);
  }
}

TEST(JsonTest, ComparesObjectsInWriterOrder) {
  // Members with different names may stand in any order, because sorting brings both objects to
  // the same sequence.
  EXPECT_EQ(JsonValue(Object{{"a", 1}, {"b", 2}}), JsonValue(Object{{"b", 2}, {"a", 1}}));
  // Repeated names keep their order when sorted, so swapping their values makes a different
  // object.
  EXPECT_NE(JsonValue(Object{{"a", 1}, {"a", 2}}), JsonValue(Object{{"a", 2}, {"a", 1}}));
  // Case is ignored for sorting and lookup but counts for equality.
  EXPECT_NE(JsonValue(Object{{"a", 1}}), JsonValue(Object{{"A", 1}}));
  // The integer 1 and the real 1.0 are different kinds and so never equal, even though both are
  // written as 1.
  EXPECT_NE(JsonValue(Object{{"a", 1}}), JsonValue(Object{{"a", 1.0}}));
  EXPECT_NE(JsonValue(Array{1, 2}), JsonValue(Array{2, 1}));
}

TEST(JsonTest, FindsAndSetsMembersIgnoringAsciiCase) {
  JsonValue object = Object{{"Search", "?a"}, {"SEARCH", "?b"}, {"\u00c9", 1}, {"OvPath", "old"}};
  // Two members match "search" here, and the first one is found.
  ASSERT_NE(object.Find("search"), nullptr);
  EXPECT_EQ(*object.Find("search"), JsonValue("?a"));
  EXPECT_EQ(object.Find("\u00e9"), nullptr);  // only A-Z fold
  EXPECT_EQ(object.Find("missing"), nullptr);
  // Looking for a member in something that is no object gives null instead of an error.
  EXPECT_EQ(JsonValue(Array{}).Find("a"), nullptr);

  object.Set("ovpath", "new");
  object.Set("ovname", "demo");
  // Both Search and SEARCH match. The first takes the new value and keeps its place and spelling,
  // and the second is removed.
  object.Set("search", "?c");
  const Object& members = object.AsObject();
  // Four members at the start, plus the appended ovname, less the removed SEARCH, leave four.
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].name, "Search");
  EXPECT_EQ(members[0].value, JsonValue("?c"));
  EXPECT_EQ(members[1].name, "\u00c9");
  EXPECT_EQ(members[2].name, "OvPath");
  EXPECT_EQ(members[2].value, JsonValue("new"));
  EXPECT_EQ(members[3].name, "ovname");

  JsonValue text = "x";
  // A text has no members to set, so this throws, whereas Find answers null and RemoveRepeats does
  // nothing.
  EXPECT_THROW(text.Set("a", 1), std::logic_error);
}

// A name given more than once, in any spelling, must end up once: the first
// member stays where it is with its spelling, and the value Set gives (or the
// first value, for RemoveRepeats) is the only one a reader can find.
TEST(JsonTest, SetAndRemoveRepeatsLeaveTheNameOnce) {
  struct RepeatCase {
    const char* label;
    Object members;
    bool set;  // Set("ovpath", "/srv/") when true, else RemoveRepeats("ovpath")
    std::string expected;
  };
  // Three spellings of one name with values of different kinds, and an unrelated member between
  // them that must be left alone.
  const Object repeated = {{"OvPath", "x"}, {"m", 1}, {"ovpath", "/a/"}, {"OVPATH", Object{}}};
  // The expected texts are in the writer's order, so m stands before OvPath even where OvPath was
  // given first.
  const RepeatCase cases[] = {
      {"set: the first spelling keeps the server's value", repeated, true, "{\"m\":1,\"OvPath\":\"/srv/\"}"},
      {"remove repeats: the first value stays", repeated, false, "{\"m\":1,\"OvPath\":\"x\"}"},
      {"set on a single member", {{"ovpath", 1}}, true, "{\"ovpath\":\"/srv/\"}"},
      {"set appends a missing member", {{"m", 1}}, true, "{\"m\":1,\"ovpath\":\"/srv/\"}"},
      {"remove repeats of a missing member", {{"m", 1}}, false, "{\"m\":1}"},
      {"other names repeat as they are", {{"m", 1}, {"M", 2}, {"ovpath", 3}, {"OVPATH", 4}}, false,
       "{\"m\":1,\"M\":2,\"ovpath\":3}"},
  };
  for (const RepeatCase& c : cases) {
    // A copy, because the case table is constant and both calls change the object in place.
    JsonValue object = c.members;
    if (c.set) {
      object.Set("ovpath", "/srv/");
    } else {
      object.RemoveRepeats("ovpath");
    }
    EXPECT_EQ(WriteJsonUtf8(object), c.expected) << c.label;
  }
  JsonValue text = "x";
  // On a value that is no object this leaves the value unchanged and does not throw.
  text.RemoveRepeats("a");
  EXPECT_EQ(text, JsonValue("x"));
}

TEST(JsonTest, ReadsMembersAsIntegers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* label;
    std::optional<JsonValue> value;  // nullopt: the member is missing
    int64_t expected;
  };
  // Reals round to the nearest integer and halves go to the even one, so 0.5 gives 0, 1.5 gives 2
  // and 2.5 gives 2. The value just below a half guards against rounding by adding 0.5, since that
  // sum comes out as 1.0. Reals out of range stop at the nearest end, but a text out of range
  // gives 0, as does any text that is not wholly an integer.
  const Case cases[] = {
      {"integer 1", 1, 1},
      {"true", true, 1},
      {"text 1", "1", 1},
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
      {"text x", "x", 0},
      {"text with sign", "+5", 5},
      {"text negative", "-12", -12},
      {"text leading blank", " 1", 0},
      {"text trailing blank", "1 ", 0},
      {"text real", "1.0", 0},
      {"text empty", "", 0},
      {"text sign only", "-", 0},
      {"text largest", "9223372036854775807", kMax},
      {"text beyond range", "9223372036854775808", 0},
      {"text smallest", "-9223372036854775808", kMin},
      {"missing", std::nullopt, 0},
      {"null", nullptr, 0},
      {"array", Array{1}, 0},
      {"object", Object{{"m", 1}}, 0},
  };
  for (const Case& c : cases) {
    // A missing member is passed as a null pointer, which is also what Find returns for one.
    EXPECT_EQ(JsonAsInteger(c.value ? &*c.value : nullptr), c.expected) << c.label;
  }
}

TEST(JsonTest, ReadsMembersAsText) {
  struct Case {
    const char* label;
    std::optional<JsonValue> value;  // nullopt: the member is missing
    std::string expected;
  };
  // A text comes back bare, without quotes or escapes, while other values come back as the writer
  // puts them. A missing member gives an empty text, but one that is present and null gives
  // "null", so the two can be told apart.
  const Case cases[] = {
      {"text as it is", "?de\"mo", "?de\"mo"},
      {"missing", std::nullopt, ""},
      {"integer", 12, "12"},
      {"null", nullptr, "null"},
      {"true", true, "true"},
      {"real", 1.5, "1.5"},
      {"array", Array{1, "a"}, "[1,\"a\"]"},
      {"object", Object{{"m", 1}}, "{\"m\":1}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonAsText(c.value ? &*c.value : nullptr), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace orvel::platform
