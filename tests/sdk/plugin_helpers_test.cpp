// The text helpers of <orvel/plugin.h>, compiled as C++ with the project's
// warnings: conversions by tables, the server's own conversion as a second
// opinion on every short input, the length limits and the reply helper.

#include <orvel/plugin.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/text_code.h"

// u"..." literals and std::u16string work with ov_char16 only when it is
// char16_t; the layout must stay that of the C side's uint16_t.
static_assert(std::is_same_v<ov_char16, char16_t>);
static_assert(sizeof(ov_char16) == sizeof(uint16_t) && alignof(ov_char16) == alignof(uint16_t));

namespace {

// Owns an OvString.
struct OwnedString {
  explicit OwnedString(OvString s) : text(s) {}
  ~OwnedString() { ovStringFree(text); }
  OwnedString(const OwnedString&) = delete;
  OwnedString& operator=(const OwnedString&) = delete;
  std::u16string_view View() const { return {text, ovStringLength(text)}; }
  OvString text;
};

// The length in bytes stored in front of the string.
uint32_t PrefixBytes(OvString text) {
  uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<const unsigned char*>(text) - OV_STRING_PREFIX_BYTES, sizeof bytes);
  return bytes;
}

// The helpers' UTF-8 of a UTF-16 text, through ovStringToUtf8.
std::string ToUtf8(std::u16string_view units) {
  OwnedString text(ovStringAlloc(units.data(), static_cast<uint32_t>(units.size())));
  size_t length = 99;
  char* utf8 = ovStringToUtf8(text.text, &length);
  EXPECT_NE(utf8, nullptr);
  if (utf8 == nullptr) return {};
  EXPECT_EQ(utf8[length], '\0');
  std::string result(utf8, length);
  std::free(utf8);
  return result;
}

// The helpers' UTF-16 of a UTF-8 text, through ovStringFromUtf8, with the
// string's prefix and final zero unit checked on the way.
std::u16string ToUtf16(std::string_view utf8) {
  // An exact-size copy, so that a read past the end shows under ASan.
  std::vector<char> bytes(utf8.begin(), utf8.end());
  OwnedString text(ovStringFromUtf8(bytes.data(), bytes.size()));
  EXPECT_NE(text.text, nullptr);
  if (text.text == nullptr) return {};
  EXPECT_EQ(PrefixBytes(text.text), ovStringLength(text.text) * 2u);
  EXPECT_EQ(text.text[ovStringLength(text.text)], 0);
  return std::u16string(text.View());
}

TEST(PluginHelpersTest, Utf8ToOvString) {
  struct Case {
    const char* label;
    std::string_view utf8;
    std::u16string_view expected;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"empty", ""sv, u""sv},
      {"ASCII", "{\"a\":1}"sv, u"{\"a\":1}"sv},
      {"NUL inside", "a\0b"sv, u"a\0b"sv},
      {"two, three and four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"sv, u"caf\u00e9 \u20ac \U0001F600"sv},
      {"edges of the lengths", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80"sv, u"\u007f\u0080\u07ff\u0800"sv},
      {"U+FFFF", "\xEF\xBF\xBF"sv, u"\uFFFF"sv},
      {"U+10000", "\xF0\x90\x80\x80"sv, u"\xD800\xDC00"sv},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF"sv, u"\xDBFF\xDFFF"sv},
      {"lone continuation byte", "a\x80z"sv, u"a\uFFFDz"sv},
      {"bytes never used", "\xFE\xFF"sv, u"\uFFFD\uFFFD"sv},
      {"three-byte sequence cut short", "\xE2\x82z"sv, u"\uFFFD\uFFFDz"sv},
      {"four-byte sequence cut by the end", "\xF0\x9F\x98"sv, u"\uFFFD\uFFFD\uFFFD"sv},
      {"overlong two bytes", "\xC0\xAF"sv, u"\uFFFD\uFFFD"sv},
      {"overlong three bytes", "\xE0\x80\xAF"sv, u"\uFFFD\uFFFD\uFFFD"sv},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF"sv, u"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
      {"encoded high surrogate", "\xED\xA0\x80"sv, u"\uFFFD\uFFFD\uFFFD"sv},
      {"encoded low surrogate", "\xED\xBF\xBF"sv, u"\uFFFD\uFFFD\uFFFD"sv},
      {"above U+10FFFF", "\xF4\x90\x80\x80"sv, u"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
      {"last before the surrogates", "\xED\x9F\xBF"sv, u"\uD7FF"sv},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUtf16(c.utf8), c.expected) << c.label;
    EXPECT_EQ(ToUtf16(c.utf8), orvel::platform::Utf8ToUtf16(c.utf8)) << c.label;
  }
}

TEST(PluginHelpersTest, OvStringToUtf8) {
  struct Case {
    const char* label;
    std::u16string_view units;
    std::string_view expected;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"empty", u""sv, ""sv},
      {"ASCII", u"{\"ok\":true}"sv, "{\"ok\":true}"sv},
      {"NUL inside", u"a\0b"sv, "a\0b"sv},
      {"two, three and four bytes", u"caf\u00e9 \u20ac \U0001F600"sv, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"sv},
      {"U+FFFF", u"\uFFFF"sv, "\xEF\xBF\xBF"sv},
      {"U+10000", u"\xD800\xDC00"sv, "\xF0\x90\x80\x80"sv},
      {"U+10FFFF", u"\xDBFF\xDFFF"sv, "\xF4\x8F\xBF\xBF"sv},
      {"high surrogate at the end", u"a\xD800"sv, "a\xEF\xBF\xBD"sv},
      {"low surrogate alone", u"\xDC00z"sv, "\xEF\xBF\xBDz"sv},
      {"pair the wrong way round", u"\xDC00\xD800"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"two highs, then a low", u"\xD800\xD800\xDC00"sv, "\xEF\xBF\xBD\xF0\x90\x80\x80"sv},
      {"high before a letter", u"\xDBFFx"sv, "\xEF\xBF\xBDx"sv},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUtf8(c.units), c.expected) << c.label;
    EXPECT_EQ(ToUtf8(c.units), orvel::platform::Utf16ToUtf8(c.units)) << c.label;
  }

  // The null string is the empty text.
  size_t length = 99;
  char* utf8 = ovStringToUtf8(nullptr, &length);
  ASSERT_NE(utf8, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(utf8[0], '\0');
  std::free(utf8);
}

// Every text of up to two bytes, and every three-byte text whose first byte
// is one where the rules change, converts as the server converts it: app and
// server agree on each byte that is replaced.
TEST(PluginHelpersTest, AgreesWithTheServerOnEveryShortUtf8Text) {
  std::string text;
  auto check = [&text] {
    const std::size_t units = ovUtf8ToUtf16(text.data(), text.size(), nullptr);
    std::u16string converted(units, u'\0');
    ASSERT_EQ(ovUtf8ToUtf16(text.data(), text.size(), converted.data()), units);
    ASSERT_EQ(converted, orvel::platform::Utf8ToUtf16(text)) << testing::PrintToString(text);
  };
  for (unsigned first = 0; first < 256; ++first) {
    text.assign(1, static_cast<char>(first));
    check();
    for (unsigned second = 0; second < 256; ++second) {
      text.assign({static_cast<char>(first), static_cast<char>(second)});
      check();
    }
  }
  for (unsigned first : {0xC2u, 0xDFu, 0xE0u, 0xEDu, 0xEFu, 0xF0u, 0xF4u, 0xF5u}) {
    for (unsigned second = 0; second < 256; ++second) {
      for (unsigned third = 0; third < 256; ++third) {
        text.assign({static_cast<char>(first), static_cast<char>(second), static_cast<char>(third)});
        check();
      }
    }
  }
}

// Every single unit, and every pair of the units where the surrogate rules
// change, converts to the UTF-8 the server makes of it.
TEST(PluginHelpersTest, AgreesWithTheServerOnEveryUnitAndSurrogatePair) {
  std::u16string text;
  auto check = [&text] {
    const std::size_t bytes = ovUtf16ToUtf8(text.data(), text.size(), nullptr);
    std::string converted(bytes, '\0');
    ASSERT_EQ(ovUtf16ToUtf8(text.data(), text.size(), converted.data()), bytes);
    ASSERT_EQ(converted, orvel::platform::Utf16ToUtf8(text));
  };
  for (unsigned unit = 0; unit <= 0xFFFF; ++unit) {
    text.assign(1, static_cast<char16_t>(unit));
    check();
  }
  const char16_t edges[] = {0, u'A', 0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
  for (char16_t first : edges) {
    for (char16_t second : edges) {
      text = {first, second};
      check();
    }
  }
}

TEST(PluginHelpersTest, LengthsBeyondTheByteCountAreRefused) {
  // The largest string's byte count, prefix and final zero unit fit 32 bits;
  // one unit more does not.
  constexpr uint64_t kFixedBytes = OV_STRING_PREFIX_BYTES + sizeof(ov_char16);
  EXPECT_LE(uint64_t{OV_STRING_MAX_UNITS} * 2 + kFixedBytes, UINT32_MAX);
  EXPECT_GT((uint64_t{OV_STRING_MAX_UNITS} + 1) * 2 + kFixedBytes, UINT32_MAX);
  EXPECT_EQ(ovStringAlloc(nullptr, OV_STRING_MAX_UNITS + 1), nullptr);

  // A UTF-8 text that needs more units even at three bytes a unit is refused
  // before it is read: the buffer holds one byte, and ASan would report a
  // read past it. The buffer is reached through a pointer the optimiser
  // cannot follow, so that it does not take the deliberately wrong length for
  // a fault of the test.
  const char one_byte_buffer[1] = {'x'};
  const char* volatile one_byte_pointer = one_byte_buffer;
  const char* const one_byte = one_byte_pointer;
  const size_t too_long[] = {(size_t{OV_STRING_MAX_UNITS} + 1) * 3, SIZE_MAX};
  for (size_t length : too_long) {
    EXPECT_EQ(ovStringFromUtf8(one_byte, length), nullptr) << length;
    OvString reply = nullptr;
    EXPECT_EQ(ovReplyUtf8(&reply, one_byte, length), 0) << length;
    EXPECT_EQ(reply, nullptr);
  }
}

TEST(PluginHelpersTest, ReplyReplacesTheEarlierOne) {
  // The call begins with a null reply; each reply frees the one before it
  // (under the sanitizers, LeakSanitizer reports a reply that was dropped).
  const std::string text = "{\"greeting\":\"Gr\xC3\xBC\xC3\x9F dich \xF0\x9F\x91\x8B\"}";
  OvString reply = nullptr;
  ASSERT_EQ(ovReplyUtf8(&reply, "{\"draft\":1}", 11), 1);
  ASSERT_EQ(ovReplyUtf8(&reply, text.data(), text.size()), 1);
  OwnedString owned(reply);
  EXPECT_EQ(owned.View(), u"{\"greeting\":\"Gr\u00fc\u00df dich \U0001F44B\"}");
  EXPECT_EQ(PrefixBytes(reply), owned.View().size() * 2);

  // An empty text is an empty reply, held in a string of its own.
  OvString empty = nullptr;
  ASSERT_EQ(ovReplyUtf8(&empty, nullptr, 0), 1);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(ovStringLength(empty), 0u);
  ovStringFree(empty);

  // A refused text leaves the stored reply as it was.
  const char one_byte[1] = {'x'};
  OvString kept = ovStringFromUtf8("kept", 4);
  OvString before = kept;
  EXPECT_EQ(ovReplyUtf8(&kept, one_byte, SIZE_MAX), 0);
  EXPECT_EQ(kept, before);
  OwnedString owned_kept(kept);
  EXPECT_EQ(owned_kept.View(), u"kept");
}

// The request as standard JSON and the reply free of markup: each helper by
// a table of texts, the request's control characters and the reply's "<",
// ">" and "&" escaped, everything else, beyond ASCII too, as it was.
TEST(PluginHelpersTest, RequestAndReplyJsonEscapes) {
  struct Case {
    const char* label;
    std::u16string text;
    std::string request;  // ovRequestUtf8 of the text
    std::u16string reply;  // ovReplyJson of the text's UTF-8
  };
  const Case cases[] = {
      {"empty", u"", "", u""},
      {"plain", uR"({"a":"Zoë"})", R"({"a":"Zoë"})", uR"({"a":"Zoë"})"},
      {"controls", u"{\"a\":\"x\n\t\x01\x1f y\"}", R"({"a":"x\u000a\u0009\u0001\u001f y"})",
       u"{\"a\":\"x\n\t\x01\x1f y\"}"},
      {"markup", uR"({"a":"<b>&amp;</b>"})", R"({"a":"<b>&amp;</b>"})",
       uR"({"a":"\u003cb\u003e\u0026amp;\u003c/b\u003e"})"},
      {"NUL", std::u16string(u"[\"\0\"]", 5), "[\"\\u0000\"]", std::u16string(u"[\"\0\"]", 5)},
  };
  for (const Case& c : cases) {
    OwnedString request(ovStringAlloc(c.text.data(), static_cast<uint32_t>(c.text.size())));
    size_t length = 99;
    char* utf8 = ovRequestUtf8(request.text, &length);
    ASSERT_NE(utf8, nullptr) << c.label;
    EXPECT_EQ(std::string(utf8, length), c.request) << c.label;
    EXPECT_EQ(utf8[length], '\0') << c.label;
    std::free(utf8);

    const std::string text = ToUtf8(c.text);
    OvString reply = nullptr;
    ASSERT_EQ(ovReplyJson(&reply, text.data(), text.size()), 1) << c.label;
    EXPECT_EQ(OwnedString(reply).View(), c.reply) << c.label;
  }
}

}  // namespace
