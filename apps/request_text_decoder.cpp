#include "apps/request_text_decoder.h"

#include <algorithm>
#include <optional>

#include "platform/ascii_text.h"
#include "platform/text_code.h"

namespace orvel::apps {
namespace {

// Digits of one group: two for %XX, two for each half of %uXXXX.
constexpr size_t kGroupLength = 2;
constexpr size_t kUnicodeEscapeLength = 1 + 2 * kGroupLength;  // "u" and four digits

// A group is a hexadecimal number when it holds one or two characters and
// every one of them is a hexadecimal digit.
std::optional<unsigned> HexGroup(std::string_view group) {
  if (group.empty() || group.size() > kGroupLength) return std::nullopt;
  const platform::HexDigitRun run = platform::ReadHexDigitRun(group);
  if (run.length != group.size()) return std::nullopt;
  return run.value;
}

// Up to `count` characters from `text` at `pos`, as many as remain.
std::string_view Take(std::string_view text, size_t pos, size_t count) {
  return text.substr(std::min(pos, text.size()), count);
}

}  // namespace

DecodeNotifier::~DecodeNotifier() = default;

std::string DecodeRequestText(std::string_view text, DecodeNotifier& notifier) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] != '%') {
      out.push_back(text[pos]);
      ++pos;
      continue;
    }
    ++pos;
    if (pos == text.size()) {
      notifier.MalformedEscape(out);
      break;
    }
    if (text[pos] == 'u') {
      std::optional<unsigned> high = HexGroup(Take(text, pos + 1, kGroupLength));
      std::optional<unsigned> low = HexGroup(Take(text, pos + 1 + kGroupLength, kGroupLength));
      if (high && low) {
        platform::AppendUtf8(out, static_cast<char32_t>(*high * 256 + *low));
      } else {
        notifier.MalformedEscape(out);
      }
      pos = std::min(pos + kUnicodeEscapeLength, text.size());
    } else {
      std::string_view group = Take(text, pos, kGroupLength);
      if (std::optional<unsigned> value = HexGroup(group)) {
        out.push_back(static_cast<char>(*value));
      } else {
        notifier.MalformedEscape(out);
      }
      pos += group.size();
    }
  }
  return out;
}

}  // namespace orvel::apps
