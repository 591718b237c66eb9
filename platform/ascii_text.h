#pragma once
// Small pieces of ASCII text handling shared by the parsers of every layer:
// hexadecimal digits, letter case, trimming and decimal numbers. Protocol
// and file-format texts are compared in ASCII only, whatever the locale, so
// none of these looks at the C library's character classes.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::platform {

// The value of a hexadecimal digit ("0"-"9", "a"-"f", "A"-"F"), or -1 for
// any other character. Takes a code unit of any width, so UTF-16 text uses it
// too.
template <class CodeUnit>
  requires std::same_as<CodeUnit, char> || std::same_as<CodeUnit, char16_t> || std::same_as<CodeUnit, char32_t>
constexpr int HexDigitValue(CodeUnit c) {
  if (c >= CodeUnit{'0'} && c <= CodeUnit{'9'}) return static_cast<int>(c - CodeUnit{'0'});
  if (c >= CodeUnit{'a'} && c <= CodeUnit{'f'}) return static_cast<int>(c - CodeUnit{'a'}) + 10;
  if (c >= CodeUnit{'A'} && c <= CodeUnit{'F'}) return static_cast<int>(c - CodeUnit{'A'}) + 10;
  return -1;
}

// The hexadecimal digits at the start of a text: how many there are and the
// value they spell (0 when there are none).
struct HexDigitRun {
  unsigned value;
  size_t length;
};

// Reads the run of hexadecimal digits at the start of `text`, up to the first
// character that is none. For short texts: beyond eight digits the value
// wraps.
constexpr HexDigitRun ReadHexDigitRun(std::string_view text) {
  HexDigitRun run{0, 0};
  for (; run.length < text.size(); ++run.length) {
    const int digit = HexDigitValue(text[run.length]);
    if (digit < 0) break;
    run.value = run.value * 16 + static_cast<unsigned>(digit);
  }
  return run;
}

constexpr char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal when they differ only in the case of ASCII letters.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

constexpr bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

constexpr bool EndsWithIgnoringAsciiCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && EqualsIgnoringAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

// `text` without the control characters and spaces (bytes 0 to 32) at either
// end, as HTTP header values are trimmed.
constexpr std::string_view TrimControlsAndSpaces(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

// `text` without the characters of `blanks` at either end.
constexpr std::string_view TrimCharacters(std::string_view text, std::string_view blanks) {
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Appends the decimal text of `value` ("-" and digits, no padding).
template <std::integral Integer>
void AppendDecimal(std::string& out, Integer value) {
  char digits[24];  // 20 digits and a sign at most
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace orvel::platform
