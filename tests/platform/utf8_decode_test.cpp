/*
 * Runs a table of byte strings through DecodeUtf8 and compares the code point and length it
 * returns for the first character with the expected pair. Well-formed rows sit at the edges of
 * each sequence length, and malformed rows expect the replacement character with length 0. A final
 * compile-time check decodes one character in a constant expression.
 */
#include "platform/utf8_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::platform {
namespace {

// What the decoder reads at the start of a text; only the first character
// counts, so each case may go on with bytes that must not be taken.
struct DecodeCase {
  const char* label;
  // A std::string carries its own size, so the NUL row really holds one byte; built from a plain
  // literal it would be empty.
  std::string text;
  char32_t code_point;
  // Bytes the character takes, 0 if none is well formed. Only this tells a genuine EF BF BD
  // (length 3) from a bad byte, as both give U+FFFD.
  std::size_t length;
};

// Overlong rows sit just below the smallest allowed value: E0 9F BF would give 0x7FF, which fits
// two bytes.
const DecodeCase kDecodeCases[] = {
    {"NUL", std::string(1, '\0'), 0, 1},
    {"ASCII, rest untouched", "a\xC3\xA9", U'a', 1},
    {"last ASCII", "\x7F", 0x7F, 1},
    {"first two-byte", "\xC2\x80", 0x80, 2},
    {"largest two-byte", "\xDF\xBF", 0x7FF, 2},
    {"first three-byte", "\xE0\xA0\x80", 0x800, 3},
    {"last before surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
    {"first after surrogates", "\xEE\x80\x80", 0xE000, 3},
    {"replacement character itself", "\xEF\xBF\xBD", 0xFFFD, 3},
    {"first four-byte", "\xF0\x90\x80\x80", 0x10000, 4},
    {"four-byte then more", "\xF0\x9F\x98\x80z", 0x1F600, 4},
    {"largest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
    // Invalid: the first byte begins no well-formed sequence.
    {"stray continuation", "\x80z", kReplacementCharacter, 0},
    {"last continuation", "\xBF", kReplacementCharacter, 0},
    {"overlong lead C0", "\xC0\xAF", kReplacementCharacter, 0},
    {"overlong lead C1", "\xC1\xBF", kReplacementCharacter, 0},
    {"overlong three-byte", "\xE0\x9F\xBF", kReplacementCharacter, 0},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", kReplacementCharacter, 0},
    {"first surrogate", "\xED\xA0\x80", kReplacementCharacter, 0},
    {"last surrogate", "\xED\xBF\xBF", kReplacementCharacter, 0},
    {"above largest", "\xF4\x90\x80\x80", kReplacementCharacter, 0},
    {"lead above F4", "\xF5\x80\x80\x80", kReplacementCharacter, 0},
    {"byte FE", "\xFE", kReplacementCharacter, 0},
    {"byte FF", "\xFF", kReplacementCharacter, 0},
    {"lead at the end", "\xC3", kReplacementCharacter, 0},
    {"three-byte cut short by the end", "\xE2\x82", kReplacementCharacter, 0},
    {"four-byte cut short by the end", "\xF0\x9F\x98", kReplacementCharacter, 0},
    {"lead then ASCII", "\xC3z", kReplacementCharacter, 0},
    {"three-byte cut short by ASCII", "\xE2\x82z", kReplacementCharacter, 0},
    {"four-byte cut short by a new lead", "\xF0\x9F\x98\xC3\xA9", kReplacementCharacter, 0},
};

TEST(Utf8DecodeTest, ReadsTheFirstCharacterOrNothing) {
  for (const DecodeCase& c : kDecodeCases) {
    const Utf8Char read = DecodeUtf8(c.text);
    EXPECT_EQ(read.code_point, c.code_point) << c.label;
    EXPECT_EQ(read.length, c.length) << c.label;
  }
}

// Worked out: 0x2000 + 0x80 + 0x2C = 0x20AC. A mismatch stops the build.
static_assert(DecodeUtf8("\xE2\x82\xAC").code_point == 0x20AC, "usable in constant expressions");

}  // namespace
}  // namespace orvel::platform
