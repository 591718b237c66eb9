#include "platform/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <system_error>

#include "platform/ascii_text.h"
#include "platform/text_code.h"

namespace orvel::platform {

namespace {

// The multiplier and the addend of the member-name hash.
constexpr uint32_t kNameHashFactor = 129;
constexpr uint32_t kNameHashAddend = 0x9E370001u;
// Significant digits of a written real, as in printf's "%.15g".
constexpr int kRealPrecision = 15;
// Hexadecimal digits of the \u and \x escapes.
constexpr std::size_t kUnicodeEscapeDigits = 4;
constexpr std::size_t kByteEscapeDigits = 2;
// The UTF-16 surrogates that a \u escape may stand for.
constexpr char32_t kFirstHighSurrogate = 0xD800;
constexpr char32_t kFirstLowSurrogate = 0xDC00;
constexpr char32_t kLastSurrogate = 0xDFFF;
constexpr char32_t kFirstSupplementary = 0x10000;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool SameNameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::string LowerAsciiName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = LowerAscii(c);
  return lower;
}

bool IsContinuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Whether UTF-8 text `a` comes before `b` when both are compared as UTF-16
// code units. Bytes compare as code points do; UTF-16 differs only in putting
// a character above U+FFFF (lead byte F0-F4, a surrogate pair from D800)
// before one from U+E000 to U+FFFF (lead byte EE or EF).
bool BeforeInUtf16Order(std::string_view a, std::string_view b) {
  const auto [at_a, at_b] = std::ranges::mismatch(a, b);
  const std::size_t differ = static_cast<std::size_t>(at_a - a.begin());
  if (differ == a.size() || differ == b.size()) return a.size() < b.size();
  std::size_t start = differ;
  while (start > 0 && IsContinuationByte(static_cast<unsigned char>(a[start]))) --start;
  const auto lead_a = static_cast<unsigned char>(a[start]);
  const auto lead_b = static_cast<unsigned char>(b[start]);
  auto beyond_bmp = [](unsigned char lead) { return lead >= 0xF0; };
  auto high_bmp = [](unsigned char lead) { return lead == 0xEE || lead == 0xEF; };
  if (beyond_bmp(lead_a) && high_bmp(lead_b)) return true;
  if (high_bmp(lead_a) && beyond_bmp(lead_b)) return false;
  return static_cast<unsigned char>(a[differ]) < static_cast<unsigned char>(b[differ]);
}

// The indexes of `object`'s members in the order the writer puts them.
std::vector<std::size_t> WriterOrder(const JsonValue::Object& object) {
  struct Key {
    uint32_t hash;
    std::string lower_name;
  };
  std::vector<Key> keys;
  keys.reserve(object.size());
  for (const JsonMember& member : object) {
    keys.push_back({JsonNameHash(member.name), LowerAsciiName(member.name)});
  }
  std::vector<std::size_t> order(object.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so members with equal names (in any letter case) keep their
  // order and the first of them stays the one a reader finds first.
  std::ranges::stable_sort(order, [&keys](std::size_t a, std::size_t b) {
    if (keys[a].hash != keys[b].hash) return keys[a].hash > keys[b].hash;
    return BeforeInUtf16Order(keys[a].lower_name, keys[b].lower_name);
  });
  return order;
}

// --- the writer

bool NeedsEscape(char c) { return c == '"' || c == '\\' || c == '\0'; }

void WriteText(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    // The text up to the next character that needs an escape goes out in
    // one append. The escaped characters are ASCII, which never stands
    // inside a multi-byte character, so no character is split.
    std::size_t plain = 0;
    while (plain < text.size() && !NeedsEscape(text[plain])) ++plain;
    AppendWellFormedUtf8(out, text.substr(0, plain));
    if (plain == text.size()) break;
    const char c = text[plain];
    if (c == '\0') {
      out.append("\\u0000");
    } else {
      out.push_back('\\');
      out.push_back(c);
    }
    text.remove_prefix(plain + 1);
  }
  out.push_back('"');
}

void WriteReal(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // Room for a sign, 15 digits, a point, and an exponent such as "e-308".
  std::array<char, 32> buffer{};
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                              std::chars_format::general, kRealPrecision);
  out.append(std::string_view(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data())));
}

void WriteValue(std::string& out, const JsonValue& value) {
  switch (value.GetKind()) {
    case JsonValue::Kind::Null:
      out.append("null");
      return;
    case JsonValue::Kind::Bool:
      out.append(value.AsBool() ? "true" : "false");
      return;
    case JsonValue::Kind::Integer: {
      std::array<char, 24> buffer{};
      auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value.AsInteger());
      out.append(std::string_view(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data())));
      return;
    }
    case JsonValue::Kind::Real:
      WriteReal(out, value.AsReal());
      return;
    case JsonValue::Kind::String:
      WriteText(out, value.AsString());
      return;
    case JsonValue::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& element : value.AsArray()) {
        if (!first) out.push_back(',');
        first = false;
        WriteValue(out, element);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::Object: {
      const JsonValue::Object& object = value.AsObject();
      out.push_back('{');
      bool first = true;
      for (std::size_t index : WriterOrder(object)) {
        if (!first) out.push_back(',');
        first = false;
        WriteText(out, object[index].name);
        out.push_back(':');
        WriteValue(out, object[index].value);
      }
      out.push_back('}');
      return;
    }
  }
}

// --- the reader

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when `word` is a number in RFC 8259 section 6 syntax; `integral` tells
// whether it lacks both fraction and exponent.
bool IsJsonNumber(std::string_view word, bool& integral) {
  std::size_t i = 0;
  auto digits = [&word, &i] {
    std::size_t start = i;
    while (i < word.size() && IsDigit(word[i])) ++i;
    return i > start;
  };
  if (i < word.size() && word[i] == '-') ++i;
  if (i < word.size() && word[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  integral = true;
  if (i < word.size() && word[i] == '.') {
    ++i;
    if (!digits()) return false;
    integral = false;
  }
  if (i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
    ++i;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
    if (!digits()) return false;
    integral = false;
  }
  return i == word.size();
}

// Whether a number in RFC 8259 syntax, which std::from_chars found beyond the
// range of a double, is too large (rather than too small) in magnitude: its
// first significant digit stands at a decimal position of 0 or more.
bool NumberOverflows(std::string_view number) {
  // Exponents beyond this are all alike: far outside any double.
  constexpr int64_t kExponentCap = 100'000;
  if (number.starts_with('-')) number.remove_prefix(1);
  std::size_t exponent_at = number.find_first_of("eE");
  int64_t exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view digits = number.substr(exponent_at + 1);
    bool negative = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), kExponentCap);
    if (negative) exponent = -exponent;
    number = number.substr(0, exponent_at);
  }
  std::size_t point = number.find('.');
  std::string_view integer_part = number.substr(0, point);
  if (integer_part != "0") return static_cast<int64_t>(integer_part.size()) - 1 + exponent >= 0;
  // "0.000ddd": the first significant digit stands after the zeros.
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
  std::size_t zeros = fraction.find_first_not_of('0');
  return -static_cast<int64_t>(zeros) - 1 + exponent >= 0;
}

std::string WellFormed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendWellFormedUtf8(out, text);
  return out;
}

// The value of a bare word in the place of a value.
JsonValue BareWordValue(std::string_view word) {
  if (word == "true") return true;
  if (word == "false") return false;
  if (word == "null") return nullptr;
  bool integral = false;
  if (!IsJsonNumber(word, integral)) return WellFormed(word);
  // The syntax check leaves only ASCII characters.
  const std::string_view ascii = word;
  const char* end = ascii.data() + ascii.size();
  if (integral) {
    int64_t integer = 0;
    auto result = std::from_chars(ascii.data(), end, integer);
    if (result.ec == std::errc()) return integer;
  }
  double real = 0;
  auto result = std::from_chars(ascii.data(), end, real);
  if (result.ec == std::errc()) return real;
  // Beyond the range of a double: the largest finite one or zero, signed, so
  // that every real the writer puts out reads back as a number.
  double magnitude = NumberOverflows(ascii) ? std::numeric_limits<double>::max() : 0.0;
  return ascii.starts_with('-') ? -magnitude : magnitude;
}

// A recursive-descent reader over one text. Each Read function starts at the
// first character of its part (blanks already skipped) and returns nullopt
// when the text is unreadable; the reader is then spent.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  std::optional<JsonValue> ReadDocument() {
    if (!SkipBlanks()) return std::nullopt;
    std::optional<JsonValue> value = ReadValue();
    if (!value || !SkipBlanks()) return std::nullopt;
    // SkipBlanks has consumed every comment, so a "/" here opens none.
    if (pos_ < text_.size() && text_[pos_] == '/') return std::nullopt;
    return value;
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  bool CommentStartsAt(std::size_t pos) const {
    return pos + 1 < text_.size() && text_[pos] == '/' && (text_[pos + 1] == '*' || text_[pos + 1] == '/');
  }

  // Skips blanks and comments; false on an unterminated "/*" comment.
  bool SkipBlanks() {
    while (!AtEnd()) {
      if (IsBlank(text_[pos_])) {
        ++pos_;
      } else if (CommentStartsAt(pos_) && text_[pos_ + 1] == '/') {
        std::size_t line_end = text_.find('\n', pos_ + 2);
        pos_ = line_end == std::string_view::npos ? text_.size() : line_end + 1;
      } else if (CommentStartsAt(pos_)) {
        std::size_t comment_end = text_.find("*/", pos_ + 2);
        if (comment_end == std::string_view::npos) return false;
        pos_ = comment_end + 2;
      } else {
        return true;
      }
    }
    return true;
  }

  std::optional<JsonValue> ReadValue() {
    if (AtEnd()) return std::nullopt;
    char c = text_[pos_];
    if (c == '{') return ReadObject();
    if (c == '[') return ReadArray();
    if (c == '"' || c == '\'') {
      std::optional<std::string> text = ReadQuoted();
      if (!text) return std::nullopt;
      return JsonValue(std::move(*text));
    }
    std::size_t start = pos_;
    while (!AtEnd() && !IsBlank(text_[pos_]) && text_[pos_] != ',' && text_[pos_] != ']' &&
           text_[pos_] != '}' && !CommentStartsAt(pos_)) {
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    return BareWordValue(text_.substr(start, pos_ - start));
  }

  // Reads `count` hexadecimal digits as one code unit.
  std::optional<char32_t> ReadHexEscape(std::size_t count) {
    if (text_.size() - pos_ < count) return std::nullopt;
    char32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      int digit = HexDigitValue(text_[pos_ + i]);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<char32_t>(digit);
    }
    pos_ += count;
    return value;
  }

  // Reads the rest of a \u escape, whose "\u" is read, and appends its code
  // point. A high surrogate takes an escaped low one right after it as the
  // second half of its pair; any other surrogate stands alone and becomes
  // U+FFFD. False on a bad escape.
  bool ReadUnicodeEscape(std::string& text) {
    std::optional<char32_t> unit = ReadHexEscape(kUnicodeEscapeDigits);
    if (!unit) return false;
    char32_t code_point = *unit;
    if (code_point >= kFirstHighSurrogate && code_point < kFirstLowSurrogate &&
        text_.substr(pos_).starts_with("\\u")) {
      const std::size_t after_high = pos_;
      pos_ += 2;
      std::optional<char32_t> low = ReadHexEscape(kUnicodeEscapeDigits);
      if (low && *low >= kFirstLowSurrogate && *low <= kLastSurrogate) {
        code_point = kFirstSupplementary + ((code_point - kFirstHighSurrogate) << 10) + (*low - kFirstLowSurrogate);
      } else {
        // Not the second half: read again as an escape of its own.
        pos_ = after_high;
      }
    }
    AppendUtf8(text, code_point);
    return true;
  }

  // Reads a text in the quotes found at the current position.
  std::optional<std::string> ReadQuoted() {
    const char quote = text_[pos_++];
    std::string text;
    while (true) {
      // The run up to the closing quote or the next escape goes in at once.
      std::size_t stop = pos_;
      while (stop < text_.size() && text_[stop] != quote && text_[stop] != '\\') ++stop;
      AppendWellFormedUtf8(text, text_.substr(pos_, stop - pos_));
      pos_ = stop;
      if (AtEnd()) return std::nullopt;
      if (text_[pos_++] == quote) return text;
      if (AtEnd()) return std::nullopt;
      const char escaped = text_[pos_];
      if (static_cast<unsigned char>(escaped) >= 0x80) {
        // A backslash before a character beyond ASCII gives that character
        // (or U+FFFD for a byte that begins none).
        const Utf8Char read = DecodeUtf8(text_.substr(pos_));
        AppendUtf8(text, read.code_point);
        pos_ += read.length == 0 ? 1 : read.length;
        continue;
      }
      ++pos_;
      switch (escaped) {
        case 'b': text.push_back('\b'); break;
        case 'f': text.push_back('\f'); break;
        case 'n': text.push_back('\n'); break;
        case 'r': text.push_back('\r'); break;
        case 't': text.push_back('\t'); break;
        case 'u':
          if (!ReadUnicodeEscape(text)) return std::nullopt;
          break;
        case 'x': {
          std::optional<char32_t> byte = ReadHexEscape(kByteEscapeDigits);
          if (!byte) return std::nullopt;
          AppendUtf8(text, *byte);
          break;
        }
        default: text.push_back(escaped); break;
      }
    }
  }

  // Reads a member name and the ":" after it.
  std::optional<std::string> ReadName() {
    if (AtEnd()) return std::nullopt;
    if (text_[pos_] == '"' || text_[pos_] == '\'') {
      std::optional<std::string> name = ReadQuoted();
      if (!name || !SkipBlanks() || AtEnd() || text_[pos_] != ':') return std::nullopt;
      ++pos_;
      return name;
    }
    std::size_t colon = text_.find(':', pos_);
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = text_.substr(pos_, colon - pos_);
    while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
    if (name.empty()) return std::nullopt;
    pos_ = colon + 1;
    return WellFormed(name);
  }

  bool Enter() { return ++depth_ <= kMaxJsonDepth; }

  std::optional<JsonValue> ReadObject() {
    if (!Enter()) return std::nullopt;
    ++pos_;
    JsonValue::Object object;
    if (!SkipBlanks() || AtEnd()) return std::nullopt;
    if (text_[pos_] != '}') {
      while (true) {
        std::optional<std::string> name = ReadName();
        if (!name || !SkipBlanks()) return std::nullopt;
        std::optional<JsonValue> value = ReadValue();
        if (!value) return std::nullopt;
        object.push_back({std::move(*name), std::move(*value)});
        if (!SkipBlanks() || AtEnd()) return std::nullopt;
        if (text_[pos_] == '}') break;
        if (text_[pos_] != ',') return std::nullopt;
        ++pos_;
        if (!SkipBlanks()) return std::nullopt;
      }
    }
    ++pos_;
    --depth_;
    return JsonValue(std::move(object));
  }

  std::optional<JsonValue> ReadArray() {
    if (!Enter()) return std::nullopt;
    ++pos_;
    JsonValue::Array array;
    if (!SkipBlanks() || AtEnd()) return std::nullopt;
    if (text_[pos_] != ']') {
      while (true) {
        std::optional<JsonValue> value = ReadValue();
        if (!value) return std::nullopt;
        array.push_back(std::move(*value));
        if (!SkipBlanks() || AtEnd()) return std::nullopt;
        if (text_[pos_] == ']') break;
        if (text_[pos_] != ',') return std::nullopt;
        ++pos_;
        if (!SkipBlanks()) return std::nullopt;
      }
    }
    ++pos_;
    --depth_;
    return JsonValue(std::move(array));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// Rounds to the nearest integer, halves to the even one, whatever the
// floating-point rounding mode; saturates beyond the int64_t range.
int64_t RoundHalfEven(double value) {
  // 2^63, exactly representable; every double at or above it is out of range.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (std::isnan(value)) return 0;
  if (value >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  if (value < -kTwoTo63) return std::numeric_limits<int64_t>::min();
  double floor = std::floor(value);
  // Exact: below 2^52 a double has a fraction bit to spare, above it is integral.
  double fraction = value - floor;
  double rounded = floor;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0.0)) rounded = floor + 1.0;
  // Rounding up from just below 2^63 cannot happen: doubles that close to it are integral.
  return static_cast<int64_t>(rounded);
}

int64_t DecimalTextValue(std::string_view text) {
  std::size_t digits_start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (digits_start == text.size()) return 0;
  for (std::size_t i = digits_start; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return 0;
  }
  // std::from_chars takes a "-" but no "+".
  const std::string_view ascii = text[0] == '+' ? text.substr(1) : text;
  int64_t value = 0;
  auto result = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
  return result.ec == std::errc() ? value : 0;
}

bool SameMembersInWriterOrder(const JsonValue::Object& a, const JsonValue::Object& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::size_t> order_a = WriterOrder(a);
  std::vector<std::size_t> order_b = WriterOrder(b);
  for (std::size_t i = 0; i < order_a.size(); ++i) {
    const JsonMember& member_a = a[order_a[i]];
    const JsonMember& member_b = b[order_b[i]];
    if (member_a.name != member_b.name || !(member_a.value == member_b.value)) return false;
  }
  return true;
}

}  // namespace

JsonValue::Kind JsonValue::GetKind() const {
  if (std::holds_alternative<std::nullptr_t>(value_)) return Kind::Null;
  if (std::holds_alternative<bool>(value_)) return Kind::Bool;
  if (std::holds_alternative<int64_t>(value_)) return Kind::Integer;
  if (std::holds_alternative<double>(value_)) return Kind::Real;
  if (std::holds_alternative<std::string>(value_)) return Kind::String;
  if (std::holds_alternative<Array>(value_)) return Kind::Array;
  return Kind::Object;
}

const JsonValue* JsonValue::Find(std::string_view name) const {
  if (!IsObject()) return nullptr;
  for (const JsonMember& member : AsObject()) {
    if (SameNameIgnoringAsciiCase(member.name, name)) return &member.value;
  }
  return nullptr;
}

void JsonValue::Set(std::string_view name, JsonValue value) {
  if (!IsObject()) throw std::logic_error("JSON member set on a value that is no object");
  Object& members = AsObject();
  auto first = std::ranges::find_if(
      members, [name](const JsonMember& member) { return SameNameIgnoringAsciiCase(member.name, name); });
  if (first == members.end()) {
    members.push_back({std::string(name), std::move(value)});
    return;
  }
  first->value = std::move(value);
  RemoveRepeats(name);
}

void JsonValue::RemoveRepeats(std::string_view name) {
  if (!IsObject()) return;
  Object& members = AsObject();
  auto named = [name](const JsonMember& member) { return SameNameIgnoringAsciiCase(member.name, name); };
  auto first = std::ranges::find_if(members, named);
  if (first == members.end()) return;
  members.erase(std::remove_if(std::next(first), members.end(), named), members.end());
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.GetKind() != b.GetKind()) return false;
  switch (a.GetKind()) {
    case JsonValue::Kind::Null: return true;
    case JsonValue::Kind::Bool: return a.AsBool() == b.AsBool();
    case JsonValue::Kind::Integer: return a.AsInteger() == b.AsInteger();
    case JsonValue::Kind::Real: return a.AsReal() == b.AsReal();
    case JsonValue::Kind::String: return a.AsString() == b.AsString();
    case JsonValue::Kind::Array: return a.AsArray() == b.AsArray();
    case JsonValue::Kind::Object: return SameMembersInWriterOrder(a.AsObject(), b.AsObject());
  }
  return false;
}

std::optional<JsonValue> ParseJson(std::string_view text) { return JsonReader(text).ReadDocument(); }

std::string WriteJsonUtf8(const JsonValue& value) {
  std::string out;
  WriteValue(out, value);
  return out;
}

uint32_t JsonNameHash(std::string_view name) {
  uint32_t hash = 0;
  for (char byte : name) {
    auto c = static_cast<unsigned char>(byte);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    // Unsigned arithmetic wraps modulo 2^32 by definition.
    hash = hash * kNameHashFactor + c + kNameHashAddend;
  }
  return hash;
}

int64_t JsonAsInteger(const JsonValue* value) {
  if (value == nullptr) return 0;
  switch (value->GetKind()) {
    case JsonValue::Kind::Integer: return value->AsInteger();
    case JsonValue::Kind::Bool: return value->AsBool() ? 1 : 0;
    case JsonValue::Kind::Real: return RoundHalfEven(value->AsReal());
    case JsonValue::Kind::String: return DecimalTextValue(value->AsString());
    case JsonValue::Kind::Null:
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: return 0;
  }
  return 0;
}

std::string JsonAsText(const JsonValue* value) {
  if (value == nullptr) return {};
  if (value->GetKind() == JsonValue::Kind::String) return value->AsString();
  return WriteJsonUtf8(*value);
}

}  // namespace orvel::platform
