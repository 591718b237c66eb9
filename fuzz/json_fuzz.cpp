// Feeds arbitrary text to the JSON reader. Whatever it reads, the writer's
// text of it must read back as the same value. The one exception is numbers
// on the first pass: the writer keeps 15 significant digits, so a real may
// come back rounded (and as an integer when it is integral, 100.0 as 100);
// from then on the text is stable and the value must come back exactly.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/text_code.h"

namespace {

using orvel::platform::JsonValue;

bool IsNumber(const JsonValue& value) {
  return value.GetKind() == JsonValue::Kind::Integer || value.GetKind() == JsonValue::Kind::Real;
}

double NumberOf(const JsonValue& value) {
  return value.GetKind() == JsonValue::Kind::Integer ? static_cast<double>(value.AsInteger()) : value.AsReal();
}

// Equal but for the rounding of reals to 15 significant digits. Objects are
// compared member by member in the order the writer puts them.
bool SameUpToRounding(const JsonValue& original, const JsonValue& reread);

std::string LowerAscii(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return name;
}

// The members of `object` in the writer's order: descending name hash, then
// ascending lower-cased name, ties in their own order. The writer compares
// names as UTF-16 code units would; both sides here are put in one order, so
// plain byte order serves to pair them.
std::vector<const orvel::platform::JsonMember*> InWriterOrder(const JsonValue::Object& object) {
  std::vector<const orvel::platform::JsonMember*> members;
  for (const orvel::platform::JsonMember& member : object) members.push_back(&member);
  std::ranges::stable_sort(members, [](const auto* a, const auto* b) {
    uint32_t hash_a = orvel::platform::JsonNameHash(a->name);
    uint32_t hash_b = orvel::platform::JsonNameHash(b->name);
    if (hash_a != hash_b) return hash_a > hash_b;
    return LowerAscii(a->name) < LowerAscii(b->name);
  });
  return members;
}

bool SameObjectUpToRounding(const JsonValue& original, const JsonValue& reread) {
  if (original.AsObject().size() != reread.AsObject().size()) return false;
  std::vector<const orvel::platform::JsonMember*> a = InWriterOrder(original.AsObject());
  std::vector<const orvel::platform::JsonMember*> b = InWriterOrder(reread.AsObject());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i]->name != b[i]->name || !SameUpToRounding(a[i]->value, b[i]->value)) return false;
  }
  return true;
}

bool SameUpToRounding(const JsonValue& original, const JsonValue& reread) {
  if (IsNumber(original) && IsNumber(reread)) {
    if (original.GetKind() == JsonValue::Kind::Integer && reread.GetKind() == JsonValue::Kind::Integer) {
      return original.AsInteger() == reread.AsInteger();
    }
    double a = NumberOf(original);
    double b = NumberOf(reread);
    // 15 significant digits are within 5e-15 of the value, relative.
    return std::abs(a - b) <= 1e-14 * std::max(std::abs(a), std::abs(b));
  }
  if (original.GetKind() != reread.GetKind()) return false;
  switch (original.GetKind()) {
    case JsonValue::Kind::Array: {
      const JsonValue::Array& a = original.AsArray();
      const JsonValue::Array& b = reread.AsArray();
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!SameUpToRounding(a[i], b[i])) return false;
      }
      return true;
    }
    case JsonValue::Kind::Object:
      return SameObjectUpToRounding(original, reread);
    default:
      return original == reread;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<JsonValue> first = orvel::platform::ParseJson(text);
  if (!first) return 0;

  const std::string first_text = orvel::platform::WriteJsonUtf8(*first);
  // Whatever bytes came in, the writer's text is well-formed UTF-8.
  if (orvel::platform::Utf16ToUtf8(orvel::platform::Utf8ToUtf16(first_text)) != first_text) std::abort();
  std::optional<JsonValue> second = orvel::platform::ParseJson(first_text);
  if (!second || !SameUpToRounding(*first, *second)) std::abort();

  const std::string second_text = orvel::platform::WriteJsonUtf8(*second);
  std::optional<JsonValue> third = orvel::platform::ParseJson(second_text);
  if (!third || !(*third == *second) || orvel::platform::WriteJsonUtf8(*third) != second_text) std::abort();
  return 0;
}
