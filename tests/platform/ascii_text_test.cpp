/*
 * Pins down the text helpers at the edges of their ranges: hexadecimal digits and runs,
 * comparisons that ignore ASCII letter case, trimming, and decimal output. The tests share no
 * state, and the inputs are mostly characters just outside an accepted range or numbers at the
 * limits of their type.
 */
#include "platform/ascii_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace orvel::platform {
namespace {

TEST(AsciiTextTest, HexDigitValues) {
  const std::string_view digits = "0123456789abcdefABCDEF";
  // Paired with digits by index, so both must keep the same length and order.
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(HexDigitValue(digits[i]), values[i]) << digits[i];
  for (char c : std::string_view("/:@G`g x\xFF")) EXPECT_EQ(HexDigitValue(c), -1) << c;
  // Wider code units: a digit is a digit, a unit whose low byte is one is not.
  EXPECT_EQ(HexDigitValue(u'f'), 15);
  // The low byte of 0x0130 is 0x30, the digit "0"; cutting the unit to a char would wrongly give
  // 0.
  EXPECT_EQ(HexDigitValue(char16_t{0x0130}), -1);
}

// A run ends at the first character that is no digit. The length tells "00" (value 0, length 2)
// from "" (value 0, length 0), and eight digits just fill 32 bits.
TEST(AsciiTextTest, HexDigitRuns) {
  struct Case {
    std::string_view text;
    unsigned value;
    size_t length;
  };
  const Case cases[] = {
      {"", 0, 0},     {"G4", 0, 0},   {" 4", 0, 0},         {"4", 4, 1},           {"4G", 4, 1},
      {"fF", 255, 2}, {"0a/", 10, 2}, {"00", 0, 2},         {"123", 0x123, 3},     {"ffffffff", 0xFFFFFFFFu, 8},
  };
  for (const Case& c : cases) {
    const HexDigitRun run = ReadHexDigitRun(c.text);
    EXPECT_EQ(run.value, c.value) << c.text;
    EXPECT_EQ(run.length, c.length) << c.text;
  }
}

TEST(AsciiTextTest, CaseBlindComparisonsTouchOnlyAsciiLetters) {
  EXPECT_TRUE(EqualsIgnoringAsciiCase("Keep-Alive", "kEEP-aLIVE"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("keep-alive", "keep-alive "));
  // "@" and "`" sit next to the letters; bytes above 127 are never folded.
  EXPECT_FALSE(EqualsIgnoringAsciiCase("@", "`"));
  // These bytes differ only by 0x20, as ASCII letter pairs do, so folding without a range check
  // would make them equal.
  EXPECT_FALSE(EqualsIgnoringAsciiCase("\xC9", "\xE9"));
  EXPECT_TRUE(StartsWithIgnoringAsciiCase("content-LENGTH: 5", "Content-Length:"));
  EXPECT_FALSE(StartsWithIgnoringAsciiCase("Content", "Content-Length:"));
  EXPECT_TRUE(EndsWithIgnoringAsciiCase("demo.QRL", ".qrl"));
  EXPECT_FALSE(EndsWithIgnoringAsciiCase("qrl", ".qrl"));
}

TEST(AsciiTextTest, Trimming) {
  // The tail stays because 0x7F lies above the space and is not trimmed, which also shields the
  // blank and "\r" before it.
  EXPECT_EQ(TrimControlsAndSpaces(" \t\x01 bytes=0-5 \r\x7F"), "bytes=0-5 \r\x7F");
  EXPECT_EQ(TrimControlsAndSpaces("\x01\x1F "), "");
  EXPECT_EQ(TrimControlsAndSpaces(""), "");
  EXPECT_EQ(TrimCharacters(" \tkey \t", " \t"), "key");
  EXPECT_EQ(TrimCharacters("\r value\r", " \t"), "\r value\r");
  EXPECT_EQ(TrimCharacters("   ", " "), "");
}

TEST(AsciiTextTest, DecimalNumbers) {
  std::string out = "n=";
  AppendDecimal(out, 0);
  out += ',';
  // The smallest int64_t has no positive counterpart, so plain negation would overflow.
  AppendDecimal(out, std::numeric_limits<int64_t>::min());
  out += ',';
  AppendDecimal(out, std::numeric_limits<uint64_t>::max());
  out += ',';
  AppendDecimal(out, uint32_t{4294967});
  EXPECT_EQ(out, "n=0,-9223372036854775808,18446744073709551615,4294967");
}

}  // namespace
}  // namespace orvel::platform
