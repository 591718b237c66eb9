#pragma once
// JSON values with a lenient reader and a writer of one fixed compact form:
// the request relay reads what browsers put in a request path and hands the
// completed object to a request plug-in as text.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvel::platform {

// Arrays and objects may nest this deep; deeper text is unreadable. The reader
// recurses once per level, so the bound also bounds its stack use.
inline constexpr int kMaxJsonDepth = 1000;

struct JsonMember;

// One JSON value. Texts and member names are UTF-8. An object keeps its members in the order
// they were read or added; names may repeat, and lookups find the first.
class JsonValue {
 public:
  enum class Kind { Null, Bool, Integer, Real, String, Array, Object };
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;

  // Inline below, where JsonMember is complete. Any integer type makes an
  // Integer, converted to int64_t.
  JsonValue();
  JsonValue(std::nullptr_t);
  JsonValue(bool value);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonValue(T value);
  JsonValue(double value);
  JsonValue(std::string value);
  JsonValue(std::string_view value);
  JsonValue(const char* value);
  JsonValue(Array value);
  JsonValue(Object value);

  Kind GetKind() const;
  bool IsObject() const;

  // The value of its kind; each throws std::bad_variant_access for another kind.
  bool AsBool() const;
  int64_t AsInteger() const;
  double AsReal() const;
  const std::string& AsString() const;
  const Array& AsArray() const;
  Array& AsArray();
  const Object& AsObject() const;
  Object& AsObject();

  // The value of the first member whose name equals `name`, the letters A-Z
  // compared without regard to case; nullptr when there is none or this is no
  // object.
  const JsonValue* Find(std::string_view name) const;

  // Gives the first member that Find would match the value `value`, keeping
  // that member's spelling and place, and removes every later member that
  // Find would match; appends a member `name` when there is none. Afterwards
  // the object holds the name exactly once, so a reader of the written text
  // finds `value` whether it takes the first or the last of repeated names.
  // Throws std::logic_error when this is no object.
  void Set(std::string_view name, JsonValue value);

  // Removes every member that Find would match except the first, which keeps
  // its spelling, value and place. Does nothing when this is no object.
  void RemoveRepeats(std::string_view name);

  // Values are equal when they are of one kind and hold equal contents. Reals
  // compare as numbers (so 0.0 equals -0.0), and an integer never equals a
  // real. Objects are equal when their members, each put in the writer's
  // order (see WriteJsonUtf8), are equal one by one in name and value; so the
  // order in which members were read does not matter, but repeated names do.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object> value_;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

inline JsonValue::JsonValue() = default;
inline JsonValue::JsonValue(std::nullptr_t) {}
inline JsonValue::JsonValue(bool value) : value_(value) {}
template <std::integral T>
  requires(!std::same_as<T, bool>)
JsonValue::JsonValue(T value) : value_(static_cast<int64_t>(value)) {}
inline JsonValue::JsonValue(double value) : value_(value) {}
inline JsonValue::JsonValue(std::string value) : value_(std::move(value)) {}
inline JsonValue::JsonValue(std::string_view value) : value_(std::string(value)) {}
inline JsonValue::JsonValue(const char* value) : value_(std::string(value)) {}
inline JsonValue::JsonValue(Array value) : value_(std::move(value)) {}
inline JsonValue::JsonValue(Object value) : value_(std::move(value)) {}

inline bool JsonValue::IsObject() const { return std::holds_alternative<Object>(value_); }
inline bool JsonValue::AsBool() const { return std::get<bool>(value_); }
inline int64_t JsonValue::AsInteger() const { return std::get<int64_t>(value_); }
inline double JsonValue::AsReal() const { return std::get<double>(value_); }
inline const std::string& JsonValue::AsString() const { return std::get<std::string>(value_); }
inline const JsonValue::Array& JsonValue::AsArray() const { return std::get<Array>(value_); }
inline JsonValue::Array& JsonValue::AsArray() { return std::get<Array>(value_); }
inline const JsonValue::Object& JsonValue::AsObject() const { return std::get<Object>(value_); }
inline JsonValue::Object& JsonValue::AsObject() { return std::get<Object>(value_); }

// Reads the UTF-8 `text` as one JSON value, leniently. Outcomes: the value, or
// nullopt when the text is unreadable. May be called on any text, any number
// of times.
//
// Texts and names read hold well-formed UTF-8 only: a byte of `text` that
// begins no well-formed sequence (as DecodeUtf8 reads it) stands there as
// U+FFFD, one for each such byte, as Utf8ToUtf16 would convert it.
//
// Accepted beyond strict JSON (RFC 8259):
// - Blanks (space, tab, LF, CR) and comments ("/*" to "*/", "//" to the end of
//   the line or text) may stand wherever blanks may, and before and after the
//   value. After the value and its blanks and comments, the rest of the text
//   is ignored, except that a "/" there makes the text unreadable.
// - Texts in double or single quotes. Escapes: \b \f \n \r \t; \uXXXX (four
//   hexadecimal digits, one UTF-16 code unit: the UTF-8 of that code point;
//   a high surrogate directly followed by an escaped low one gives the one
//   code point of the pair, and any other surrogate U+FFFD); \xXX (two
//   hexadecimal digits, the code point 0-255); a backslash before any other
//   character gives that character. Control characters and
//   line breaks stand in texts as they are.
// - A member name may be a bare word: every character from the first that is
//   no blank up to the next ":", with trailing blanks dropped. It may hold any
//   character but ":" (comments in it are part of the name); it may not be
//   empty.
// - A bare word in the place of a value runs up to a blank, ",", "]", "}", the
//   start of a comment, or the end of the text. Exactly "true", "false" and
//   "null" are those literals; a word in RFC 8259 number syntax is a number:
//   an Integer when it has no fraction or exponent and fits in int64_t, else a
//   Real; a real beyond the range of a double becomes the largest finite
//   double (1e400) or zero (1e-400), with its sign. Every other word (among
//   them "True", "+1", "01", ".5", "1.") is a text.
//
// Unreadable: an empty text or one of blanks and comments only; an
// unterminated text, object, array or "/*" comment; a bad \u or \x escape; a
// missing name, ":" or value, or a missing "," between members or elements;
// a trailing comma; nesting deeper than kMaxJsonDepth.
std::optional<JsonValue> ParseJson(std::string_view text);

// Writes `value` in the fixed compact form:
// - no blanks or line breaks; objects as {"name":value,...}, arrays as
//   [value,...], empty ones as {} and [];
// - members in descending order of the hash of their names (JsonNameHash),
//   equal hashes in ascending order of the names with A-Z lower-cased,
//   compared as their UTF-16 code units would be (a character above U+FFFF
//   before one from U+E000 to U+FFFF); members equal in both keep their
//   order;
// - names and texts in double quotes with only three escapes: \" for a double
//   quote, \\ for a backslash, \u0000 for NUL; every other character as it is,
//   except that each byte that begins no well-formed UTF-8 sequence comes
//   out as U+FFFD, so the text is always well-formed UTF-8;
// - integers in decimal; reals with up to 15 significant digits as printf's
//   "%.15g" writes them, always with "." (1.4, 0.1, 1e+300, -0); reals that
//   are not finite as null, since JSON cannot express them; true, false, null.
std::string WriteJsonUtf8(const JsonValue& value);

// The 32-bit hash that orders members: the bytes of the name with A-Z
// lower-cased, h = 0, and for each byte c: h = h * 129 + c + 0x9E370001
// modulo 2^32.
uint32_t JsonNameHash(std::string_view name);

// A member read as an integer:
// - an integer as it is; true 1, false 0;
// - a real rounded to the nearest integer, halves to the even one (2.5 gives
//   2, -0.5 gives 0); reals beyond the int64_t range saturate to its ends;
// - a text of an optional "+" or "-" and one or more ASCII digits, nothing
//   else (no blanks), as that integer when it fits in int64_t; any other text
//   0;
// - null, an array, an object, or no value (nullptr) 0.
int64_t JsonAsInteger(const JsonValue* value);

// A member read as a text: a text as it is, no value (nullptr) as an empty
// text, any other value as WriteJsonUtf8 writes it (12 gives "12", null
// "null").
std::string JsonAsText(const JsonValue* value);

}  // namespace orvel::platform
