#include "platform/text_code.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace orvel::platform {
namespace {

struct Utf8Case {
  const char* label;
  std::string utf8;
  std::u16string utf16;
};

// Well-formed text converts both ways without loss.
const Utf8Case kRoundTripCases[] = {
    {"empty", "", u""},
    {"ascii", "abc", u"abc"},
    {"nul kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    {"two bytes", "\xC3\xA9", u"\u00E9"},
    {"largest two-byte", "\xDF\xBF", u"\u07FF"},
    {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
    {"last before surrogates", "\xED\x9F\xBF", u"\uD7FF"},
    {"first after surrogates", "\xEE\x80\x80", u"\uE000"},
    {"largest three-byte", "\xEF\xBF\xBF", u"\uFFFF"},
    {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"first supplementary", "\xF0\x90\x80\x80", u"\U00010000"},
    {"largest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"mixed", "a\xC3\xA9\xF0\x9F\x98\x80z", u"a\u00E9\U0001F600z"},
    {"last ASCII unit, first two-byte one", "\x7F\xC2\x80\x7F", u"\u007F\u0080\u007F"},
    {"ASCII runs around a pair", "ab\xF0\x9F\x98\x80" "cd\xC3\xA9", u"ab\U0001F600cd\u00E9"},
};

TEST(TextCodeTest, ConvertsWellFormedTextBothWays) {
  for (const Utf8Case& c : kRoundTripCases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.label;
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.label;
  }
}

// Each byte that does not begin a well-formed sequence becomes one U+FFFD.
const Utf8Case kInvalidUtf8Cases[] = {
    {"stray continuation", "a\x80z", u"a\uFFFDz"},
    {"lone lead at end", "a\xC3", u"a\uFFFD"},
    {"truncated three-byte", "\xE2\x82", u"\uFFFD\uFFFD"},
    {"truncated four-byte then ascii", "\xF0\x9F\x98z", u"\uFFFD\uFFFD\uFFFDz"},
    {"lead then ascii", "\xC3z", u"\uFFFDz"},
    {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
    {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
    {"overlong four-byte", "\xF0\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"above largest", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"five-byte lead", "\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"byte FF", "\xFF", u"\uFFFD"},
    {"lead byte above F4", "\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"overlong two-byte C1", "\xC1\xBF", u"\uFFFD\uFFFD"},
    {"surrogate lead then ascii", "\xED\xA0z", u"\uFFFD\uFFFDz"},
    {"valid after invalid", "\x80\xC3\xA9", u"\uFFFD\u00E9"},
};

TEST(TextCodeTest, ReplacesEachInvalidUtf8Byte) {
  for (const Utf8Case& c : kInvalidUtf8Cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.label;
  }
}

// Written into a buffer of one unit per byte, every text converts as it does
// into a string, and nothing is written past the units it returns.
TEST(TextCodeTest, ConvertsIntoABufferOfOneUnitPerByte) {
  using Table = std::span<const Utf8Case>;
  for (const Table table : {Table(kRoundTripCases), Table(kInvalidUtf8Cases)}) {
    for (const Utf8Case& c : table) {
      std::u16string buffer(c.utf8.size() + 1, u'#');
      const std::size_t units = Utf8ToUtf16(c.utf8, buffer.data());
      EXPECT_EQ(buffer.substr(0, units), c.utf16) << c.label;
      EXPECT_EQ(buffer.substr(units), std::u16string(buffer.size() - units, u'#')) << c.label;
    }
  }
}

// Kept in UTF-8, every text comes out as it would from the round trip
// through UTF-16, appended after what the string holds, and a bad byte
// inside a long ASCII run is found wherever it stands.
TEST(TextCodeTest, KeepsUtf8WellFormedAsTheRoundTripWould) {
  using Table = std::span<const Utf8Case>;
  for (const Table table : {Table(kRoundTripCases), Table(kInvalidUtf8Cases)}) {
    for (const Utf8Case& c : table) {
      std::string out = "<";
      AppendWellFormedUtf8(out, c.utf8);
      EXPECT_EQ(out, "<" + Utf16ToUtf8(c.utf16)) << c.label;
    }
  }
  const std::string ascii(40, 'a');
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    const std::string text = ascii.substr(0, at) + "\xFF" + ascii.substr(at);
    std::string out;
    AppendWellFormedUtf8(out, text);
    EXPECT_EQ(out, ascii.substr(0, at) + "\xEF\xBF\xBD" + ascii.substr(at)) << at;
  }
}

// ASCII goes through in runs found several units at a time: a character
// that is no ASCII is found at every place of a long run, as is a byte that
// begins no character.
TEST(TextCodeTest, FindsTheEndOfAnAsciiRunAtEveryPlace) {
  const std::string ascii = "abcdefghijklmnopqrstuvw";
  const std::u16string ascii16 = u"abcdefghijklmnopqrstuvw";
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    const std::string utf8 = ascii.substr(0, at) + "\xC3\xA9" + ascii.substr(at);
    const std::u16string utf16 = ascii16.substr(0, at) + u"\u00E9" + ascii16.substr(at);
    EXPECT_EQ(Utf8ToUtf16(utf8), utf16) << at;
    EXPECT_EQ(Utf16ToUtf8(utf16), utf8) << at;
    // U+0141: its low byte is the ASCII "A".
    EXPECT_EQ(Utf16ToUtf8(ascii16.substr(0, at) + u"\u0141" + ascii16.substr(at)),
              ascii.substr(0, at) + "\xC5\x81" + ascii.substr(at))
        << at;
    EXPECT_EQ(Utf8ToUtf16(ascii.substr(0, at) + "\xFF" + ascii.substr(at)),
              ascii16.substr(0, at) + u"\uFFFD" + ascii16.substr(at))
        << at;
  }
}

// A surrogate that is not part of a high-low pair becomes EF BF BD.
const Utf8Case kUnpairedSurrogateCases[] = {
    {"lone high", "a\xEF\xBF\xBDz", std::u16string{u'a', 0xD83D, u'z'}},
    {"lone low", "\xEF\xBF\xBD", std::u16string{0xDE00}},
    {"high at end", "\xEF\xBF\xBD", std::u16string{0xD83D}},
    {"low before high", "\xEF\xBF\xBD\xEF\xBF\xBD", std::u16string{0xDE00, 0xD83D}},
    {"two highs then low", "\xEF\xBF\xBD\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xD83D, 0xDE00}},
};

TEST(TextCodeTest, ReplacesUnpairedSurrogates) {
  for (const Utf8Case& c : kUnpairedSurrogateCases) {
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.label;
  }
}

TEST(TextCodeTest, AppendsCodePointsAndReplacesImpossibleOnes) {
  struct Case {
    char32_t code_point;
    std::string expected;
  };
  const Case cases[] = {
      {U'A', "A"},
      {0, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendUtf8(out, c.code_point);
    EXPECT_EQ(out, "x" + c.expected) << std::hex << static_cast<unsigned>(c.code_point);
  }
}

}  // namespace
}  // namespace orvel::platform
