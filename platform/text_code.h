#pragma once
// Conversions between UTF-8, the encoding of every text the program reads and
// writes (requests, files, main.ini, the terminal), and UTF-16, the text that
// plug-ins take and give across their interface.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/utf8_decode.h"

namespace orvel::platform {

// Converts UTF-8 to UTF-16. Only well-formed sequences (RFC 3629 section 4:
// shortest form, no surrogates, nothing above U+10FFFF) are decoded; every
// byte that does not begin one becomes its own U+FFFD, so a truncated
// three-byte sequence gives one U+FFFD per byte present. Never fails.
std::u16string Utf8ToUtf16(std::string_view text);
// The same, written at `out`, which has room for text.size() units (a text
// never needs more units than it has bytes); returns the units written.
std::size_t Utf8ToUtf16(std::string_view text, char16_t* out);

// Converts UTF-16 to UTF-8. A high surrogate followed by a low one becomes one
// four-byte sequence; any other surrogate becomes U+FFFD (EF BF BD). Never
// fails.
std::string Utf16ToUtf8(std::u16string_view text);
// The same, appended to `out`.
void AppendUtf16AsUtf8(std::string& out, std::u16string_view text);

// Appends `text` with each byte that begins no well-formed sequence (as
// DecodeUtf8 reads it) replaced by U+FFFD: the same UTF-8 as Utf8ToUtf16 and
// then Utf16ToUtf8 would give, without the detour.
void AppendWellFormedUtf8(std::string& out, std::string_view text);

// Appends the UTF-8 form of `code_point`. A surrogate or a value above
// U+10FFFF is appended as U+FFFD.
void AppendUtf8(std::string& out, char32_t code_point);

}  // namespace orvel::platform
