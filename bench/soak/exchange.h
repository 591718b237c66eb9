#pragma once
// One request and the exact reply it must get, and the check of the bytes a
// client receives against that reply.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::bench::soak {

// One request and the exact reply it must get: `expected`, then the bytes of
// `body` (a view into a file's bytes, so large bodies are not copied).
struct Exchange {
  std::string request;
  std::string expected;
  std::string_view body;
  // The server ends the connection after this reply.
  bool closes = false;
  // The client goes away after this many body bytes (close or reset).
  std::optional<size_t> vanish_after;
  bool vanish_with_reset = false;

  size_t Total() const { return expected.size() + body.size(); }
};

// Bytes as C escapes where they are not printable, for failure reports.
inline std::string Printable(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte >= 0x7f || c == '\\' || c == '"') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

// Compares `bytes`, received from offset `at` of a reply on, with what the
// reply must be; on a difference or on bytes beyond its end, says why.
inline bool CompareWithExpected(const Exchange& x, size_t at, std::string_view bytes, std::string& why) {
  for (std::string_view rest = bytes; !rest.empty();) {
    std::string_view want;
    if (at < x.expected.size()) {
      want = std::string_view(x.expected).substr(at);
    } else if (at < x.Total()) {
      want = x.body.substr(at - x.expected.size());
    } else {
      why = "extra bytes after the reply: \"" + Printable(rest.substr(0, 60)) + "\"";
      return false;
    }
    const size_t n = std::min(want.size(), rest.size());
    if (std::memcmp(want.data(), rest.data(), n) != 0) {
      size_t i = 0;
      while (want[i] == rest[i]) ++i;
      const size_t from = i > 40 ? i - 40 : 0;
      why = "reply differs at byte " + std::to_string(at + i) + ": expected \"" + Printable(want.substr(from, 80)) +
            "\", got \"" + Printable(rest.substr(from, 80)) + "\"";
      return false;
    }
    at += n;
    rest.remove_prefix(n);
  }
  return true;
}

}  // namespace orvel::bench::soak
