#pragma once
// The integer rule of the settings file and of a port entered as text:
// decimal or hexadecimal text to a signed 32-bit integer.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvel::platform {

// Converts `text` as a whole: an optional "+" or "-", then either decimal
// digits, or hexadecimal digits (either case) after one of the prefixes "$",
// "x", "X", "0x" or "0X".
//
// Outcomes:
// - Decimal: the value when it lies in the signed 32-bit range, else nullopt.
// - Hexadecimal: up to 8 significant digits (leading zeros do not count) form a
//   32-bit pattern, so "$FFFFFFFF" is -1 and "$80000000" is INT32_MIN; more
//   significant digits give nullopt.
// - A sign applies to either form: "-$10" is -16; negation wraps in 32 bits.
// - Anything else gives nullopt: empty text, a sign or prefix with no digits,
//   a sign after the prefix ("$-1"), blanks anywhere, any stray character.
// Blanks are not skipped; callers trim as their rule says.
std::optional<int32_t> ParseIntText(std::string_view text);

// ParseIntText, or `fallback` when the text is not an integer.
int32_t IntTextOr(std::string_view text, int32_t fallback);

}  // namespace orvel::platform
