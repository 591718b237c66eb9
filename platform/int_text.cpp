#include "platform/int_text.h"

#include "platform/ascii_text.h"

namespace orvel::platform {

namespace {

// A hexadecimal value is a 32-bit pattern: eight digits at most.
constexpr std::size_t kMaxSignificantHexDigits = 8;
// The largest magnitude a decimal text may have: 2^31 - 1 with a plus sign or
// none, 2^31 with a minus sign.
constexpr uint64_t kMaxPositiveMagnitude = 0x7FFFFFFFu;
constexpr uint64_t kMaxNegativeMagnitude = 0x80000000u;

// The length of the hexadecimal prefix at the start of `text`, or 0 when there
// is none. "0x" is checked before the lone "0" of a decimal text.
std::size_t HexPrefixLength(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) return 2;
  if (text.starts_with('$') || text.starts_with('x') || text.starts_with('X')) return 1;
  return 0;
}

std::optional<uint32_t> ParseHexDigits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  std::size_t significant = 0;
  for (char c : digits) {
    int digit = HexDigitValue(c);
    if (digit < 0) return std::nullopt;
    if (value != 0 || digit != 0) ++significant;
    if (significant > kMaxSignificantHexDigits) return std::nullopt;
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  return value;
}

std::optional<uint32_t> ParseDecimalDigits(std::string_view digits, uint64_t max_magnitude) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Stopping here keeps `value` far from the 64-bit limit however long the text.
    if (value > max_magnitude) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<int32_t> ParseIntText(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::optional<uint32_t> magnitude;
  if (std::size_t prefix = HexPrefixLength(text); prefix != 0) {
    magnitude = ParseHexDigits(text.substr(prefix));
  } else {
    magnitude = ParseDecimalDigits(text, negative ? kMaxNegativeMagnitude : kMaxPositiveMagnitude);
  }
  if (!magnitude) return std::nullopt;
  // Unsigned negation wraps modulo 2^32, and the conversion to int32_t is
  // modular too, so 2^31 with a minus sign becomes INT32_MIN.
  uint32_t pattern = negative ? 0u - *magnitude : *magnitude;
  return static_cast<int32_t>(pattern);
}

int32_t IntTextOr(std::string_view text, int32_t fallback) {
  return ParseIntText(text).value_or(fallback);
}

}  // namespace orvel::platform
