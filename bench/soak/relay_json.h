#pragma once
// The JSON texts of a request to the echo app, as a page's script sends them
// and as the relay writes the reply.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::bench::soak {

// The request target a page's script sends for a JSON text: every byte but
// the unreserved ones percent-encoded once.
inline std::string EncodeComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || std::strchr("-_.!~*'()", c) != nullptr) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// The order in which the relay's JSON writer puts members: descending hash of
// the lower-cased name, ties by the lower-cased name.
inline uint32_t MemberHash(std::string_view name) {
  uint32_t hash = 0;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
    hash = hash * 129u + byte + 0x9E370001u;
  }
  return hash;
}

inline std::string WriteObject(std::vector<std::pair<std::string, std::string>> members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    uint32_t ha = MemberHash(a.first), hb = MemberHash(b.first);
    return ha != hb ? ha > hb : a.first < b.first;
  });
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    out += '"' + name + "\":" + value;
  }
  return out + "}";
}

}  // namespace orvel::bench::soak
