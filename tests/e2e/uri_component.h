#pragma once
// Percent-encoding of request path parts the way a page's script does it with
// encodeURIComponent, so that tests send JSON requests as browsers send them.

#include <string>
#include <string_view>

namespace orvel::test {

// Every byte except the letters, digits and - _ . ! ~ * ' ( ) becomes %XX
// with upper-case hexadecimal digits; a NUL byte becomes %00.
inline std::string EncodeUriComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-_.!~*'()";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alphanumeric || kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace orvel::test
