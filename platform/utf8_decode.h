#pragma once
// Reading UTF-8 one character at a time: the one decoder behind the
// conversion to UTF-16, the HTML escaping of replies and the escaping of
// request log lines for a terminal. Each of them decides for itself what
// stands for a byte that begins no character.

#include <cstddef>
#include <string_view>

namespace orvel::platform {

// The replacement character that stands for anything that cannot be converted.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// A character read from the start of a UTF-8 text.
struct Utf8Char {
  // The code point; kReplacementCharacter when `length` is 0.
  char32_t code_point;
  // The bytes of its sequence (1 to 4), or 0 when the first byte begins no
  // well-formed sequence.
  std::size_t length;
};

// Reads the character at the start of `text`, which is not empty. Only
// well-formed sequences (RFC 3629 section 4: shortest form, no surrogates,
// nothing above U+10FFFF, all bytes present) are read. Otherwise - a stray
// continuation byte, a byte that never occurs in UTF-8, an overlong form, an
// encoded surrogate, a value above U+10FFFF, a sequence cut short by the end
// of the text or by a byte that is no continuation - the length is 0: the
// first byte stands alone, and reading goes on at the next byte.
constexpr Utf8Char DecodeUtf8(std::string_view text) noexcept {
  auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  constexpr Utf8Char kInvalid{kReplacementCharacter, 0};

  std::size_t length = 0;
  char32_t value = 0;
  // The second byte's range depends on the lead byte; these bounds keep out
  // overlong forms, surrogates and values above U+10FFFF.
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) second_min = 0xA0;  // below U+0800: overlong
    if (lead == 0xED) second_max = 0x9F;  // U+D800 to U+DFFF: surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) second_min = 0x90;  // below U+10000: overlong
    if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
  } else {
    return kInvalid;
  }
  if (text.size() < length || byte(1) < second_min || byte(1) > second_max) return kInvalid;
  value = (value << 6) | (byte(1) & 0x3Fu);
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0u) != 0x80u) return kInvalid;
    value = (value << 6) | (byte(i) & 0x3Fu);
  }
  return {value, length};
}

}  // namespace orvel::platform
