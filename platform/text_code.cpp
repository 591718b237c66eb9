#include "platform/text_code.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace orvel::platform {

namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kFirstSurrogate = 0xD800;
constexpr char32_t kFirstLowSurrogate = 0xDC00;
constexpr char32_t kLastSurrogate = 0xDFFF;
constexpr char32_t kFirstSupplementary = 0x10000;

bool IsSurrogate(char32_t c) { return c >= kFirstSurrogate && c <= kLastSurrogate; }

// The length of the run of ASCII units (below 0x80) at the start of `text`.
// Such units convert one for one, and they are most of a JSON text, so the
// run is found sixteen or eight bytes at a time and copied without decoding
// each unit.
template <typename Unit>
std::size_t AsciiRunLength(std::basic_string_view<Unit> text) {
  // A unit is ASCII when none of these bits is set in it.
  constexpr uint64_t kNonAsciiBits = sizeof(Unit) == 1 ? 0x8080808080808080u : 0xFF80FF80FF80FF80u;
  constexpr std::size_t kUnitsPerWord = sizeof(uint64_t) / sizeof(Unit);
  std::size_t length = 0;
  while (text.size() - length >= 2 * kUnitsPerWord) {
    uint64_t words[2];
    std::memcpy(words, text.data() + length, sizeof words);
    if (((words[0] | words[1]) & kNonAsciiBits) != 0) break;
    length += 2 * kUnitsPerWord;
  }
  while (text.size() - length >= kUnitsPerWord) {
    uint64_t word;
    std::memcpy(&word, text.data() + length, sizeof word);
    if ((word & kNonAsciiBits) != 0) break;
    length += kUnitsPerWord;
  }
  while (length < text.size() && static_cast<std::make_unsigned_t<Unit>>(text[length]) < 0x80) ++length;
  return length;
}

// Appends the run of ASCII units at the start of `text` to `out`, unit for
// unit, and returns its length.
std::size_t AppendAsciiRun(std::string& out, std::u16string_view text) {
  const std::size_t length = AsciiRunLength(text);
  const std::size_t start = out.size();
  out.resize(start + length);
  char* const to = out.data() + start;
  for (std::size_t i = 0; i < length; ++i) to[i] = static_cast<char>(text[i]);
  return length;
}

// Writes the UTF-16 form of `code_point` at `out` and returns the position
// after it.
char16_t* PutUtf16(char16_t* out, char32_t code_point) {
  if (code_point < kFirstSupplementary) {
    *out++ = static_cast<char16_t>(code_point);
    return out;
  }
  char32_t offset = code_point - kFirstSupplementary;
  *out++ = static_cast<char16_t>(kFirstSurrogate + (offset >> 10));
  *out++ = static_cast<char16_t>(kFirstLowSurrogate + (offset & 0x3FFu));
  return out;
}

}  // namespace

std::size_t Utf8ToUtf16(std::string_view text, char16_t* out) {
  char16_t* const begin = out;
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight ASCII bytes at a time, found and widened in one pass.
    while (text.size() - i >= sizeof(uint64_t)) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080u) != 0) break;
      for (std::size_t k = 0; k < sizeof word; ++k) out[k] = static_cast<unsigned char>(text[i + k]);
      out += sizeof word;
      i += sizeof word;
    }
    const std::size_t ascii = AsciiRunLength(text.substr(i));
    for (std::size_t k = 0; k < ascii; ++k) out[k] = static_cast<unsigned char>(text[i + k]);
    out += ascii;
    i += ascii;
    if (i == text.size()) break;
    const Utf8Char read = DecodeUtf8(text.substr(i));
    // A byte that begins no character becomes U+FFFD on its own.
    out = PutUtf16(out, read.code_point);
    i += read.length == 0 ? 1 : read.length;
  }
  return static_cast<std::size_t>(out - begin);
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out(text.size(), u'\0');
  out.resize(Utf8ToUtf16(text, out.data()));
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendUtf16AsUtf8(out, text);
  return out;
}

void AppendUtf16AsUtf8(std::string& out, std::u16string_view text) {
  while (!text.empty()) {
    text.remove_prefix(AppendAsciiRun(out, text));
    if (text.empty()) break;
    const char32_t unit = text[0];
    if (unit >= kFirstSurrogate && unit < kFirstLowSurrogate && text.size() > 1 &&
        text[1] >= kFirstLowSurrogate && text[1] <= kLastSurrogate) {
      const char32_t low = text[1];
      AppendUtf8(out, kFirstSupplementary + ((unit - kFirstSurrogate) << 10) + (low - kFirstLowSurrogate));
      text.remove_prefix(2);
    } else {
      // AppendUtf8 turns an unpaired surrogate into U+FFFD.
      AppendUtf8(out, unit);
      text.remove_prefix(1);
    }
  }
}

void AppendWellFormedUtf8(std::string& out, std::string_view text) {
  while (!text.empty()) {
    std::size_t good = AsciiRunLength(text);
    // Well-formed characters beyond ASCII join the run as they are.
    while (good < text.size()) {
      const unsigned char byte = static_cast<unsigned char>(text[good]);
      if (byte < 0x80) {
        ++good;
        continue;
      }
      const Utf8Char read = DecodeUtf8(text.substr(good));
      if (read.length == 0) break;
      good += read.length;
    }
    out.append(text.substr(0, good));
    if (good == text.size()) break;
    AppendUtf8(out, kReplacementCharacter);
    text.remove_prefix(good + 1);
  }
}

void AppendUtf8(std::string& out, char32_t code_point) {
  if (IsSurrogate(code_point) || code_point > kMaxCodePoint) code_point = kReplacementCharacter;
  auto byte = [&out](char32_t value) { out.push_back(static_cast<char>(value)); };
  if (code_point < 0x80) {
    byte(code_point);
  } else if (code_point < 0x800) {
    byte(0xC0 | (code_point >> 6));
    byte(0x80 | (code_point & 0x3F));
  } else if (code_point < kFirstSupplementary) {
    byte(0xE0 | (code_point >> 12));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  } else {
    byte(0xF0 | (code_point >> 18));
    byte(0x80 | ((code_point >> 12) & 0x3F));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  }
}

}  // namespace orvel::platform
