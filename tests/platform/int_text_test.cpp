/*
 * Checks how ParseIntText turns a whole text into a 32-bit integer or refuses it, and how
 * IntTextOr puts a fallback in place of a refusal. One table drives the parsing test, and its
 * label and text are shown when a case fails.
 */
#include "platform/int_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace orvel::platform {
namespace {

struct IntTextCase {
  const char* label;
  std::string text;
  std::optional<int32_t> expected;
};

// Hex digits give a 32-bit pattern, so $FFFFFFFF is -1, and a minus before it gives 1. The limit
// of eight hex digits counts from the first one that is not zero: $100000000 has nine and is
// refused. Decimal text must fit the signed range, however many zeros lead it.
const IntTextCase kIntTextCases[] = {
    {"decimal", "8080", 8080},
    {"zero", "0", 0},
    {"leading zeros", "007", 7},
    {"minus", "-5", -5},
    {"plus", "+7", 7},
    {"largest", "2147483647", INT32_MAX},
    {"one past largest", "2147483648", std::nullopt},
    {"smallest", "-2147483648", INT32_MIN},
    {"one past smallest", "-2147483649", std::nullopt},
    {"far too long", "99999999999999999999999999", std::nullopt},
    {"many leading zeros", "000000000000002147483647", INT32_MAX},
    {"0x prefix", "0x1F90", 8080},
    {"0X prefix", "0X1f90", 8080},
    {"dollar prefix", "$1F90", 8080},
    {"x prefix", "x1F90", 8080},
    {"X prefix", "X1f90", 8080},
    {"hex all ones", "$FFFFFFFF", -1},
    {"hex top bit", "$80000000", INT32_MIN},
    {"hex nine digits", "$100000000", std::nullopt},
    {"hex leading zeros do not count", "$000000000FFFFFFFF", -1},
    {"minus hex", "-$10", -16},
    {"plus hex", "+0x10", 16},
    {"minus hex wraps", "-$FFFFFFFF", 1},
    {"empty", "", std::nullopt},
    {"letters", "abc", std::nullopt},
    {"sign alone", "-", std::nullopt},
    {"two signs", "--5", std::nullopt},
    {"dollar alone", "$", std::nullopt},
    {"0x alone", "0x", std::nullopt},
    {"sign after prefix", "$-1", std::nullopt},
    {"leading blank", " 5", std::nullopt},
    {"trailing blank", "5 ", std::nullopt},
    {"inner blank", "8 0", std::nullopt},
    {"exponent", "1e3", std::nullopt},
    {"stray hex digit", "$1G", std::nullopt},
    {"hex digits without prefix", "1F90", std::nullopt},
    {"decimal point", "80.0", std::nullopt},
};

TEST(IntTextTest, ParsesByTheIntegerRule) {
  for (const IntTextCase& c : kIntTextCases) {
    EXPECT_EQ(ParseIntText(c.text), c.expected) << c.label << ": \"" << c.text << "\"";
  }
}

// Zero and negative numbers are valid results, so they must not be taken for a failed parse.
TEST(IntTextTest, IntTextOrFallsBackOnlyWhenNotAnInteger) {
  EXPECT_EQ(IntTextOr(std::string("abc"), 80), 80);
  EXPECT_EQ(IntTextOr(std::string("0"), 80), 0);
  EXPECT_EQ(IntTextOr(std::string("-1"), 80), -1);
}

}  // namespace
}  // namespace orvel::platform
