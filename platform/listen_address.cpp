/*
 * Turns the user's text into a kind plus, for a literal, a ready socket address, and turns such an
 * address back into text. The parser tries the fixed words first, then picks the IPv4 or IPv6
 * reader by whether a colon occurs. The address family it stores is what LocalUrlHost later
 * branches on.
 */
#include "platform/listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/ascii_text.h"

namespace orvel::platform {

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
  text = TrimCharacters(text, " \t");
  if (text.empty() || text == kEveryAddress) return ListenAddress{};
  if (EqualsIgnoringAsciiCase(text, kLocalhost)) return ListenAddress{.kind = ListenAddress::Kind::kLoopback};
  // "[::1]" becomes "::1"; "[]" is too short to unwrap and fails in inet_pton below.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (text.find(':') == std::string_view::npos) return std::nullopt;  // "[1.2.3.4]" is no IPv6 address
  }
  const std::string node(text);
  if (node.find('\0') != std::string::npos) return std::nullopt;
  ListenAddress address{.kind = ListenAddress::Kind::kLiteral};
  if (node.find(':') == std::string::npos) {
    // inet_pton takes the dotted quad only ("1.2.3" is no address here).
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.literal);
    if (::inet_pton(AF_INET, node.c_str(), &v4->sin_addr) != 1) return std::nullopt;
    v4->sin_family = AF_INET;
    address.literal_length = sizeof *v4;
    return address;
  }
  // getaddrinfo with AI_NUMERICHOST reads IPv6 zones ("fe80::1%eth0") too,
  // and never asks a name server.
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(node.c_str(), "0", &hints, &found) != 0 || found == nullptr) return std::nullopt;
  // The result must be copied before freeaddrinfo releases it; the copy keeps the zone's index as
  // well.
  std::memcpy(&address.literal, found->ai_addr, found->ai_addrlen);
  address.literal_length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return address;
}

std::string AddressText(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST] = "";
  if (::getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  return host;
}

std::string LocalUrlHost(const ListenAddress& address) {
  // The other kinds leave `literal` zeroed, so its family may be read only after this return.
  if (address.kind != ListenAddress::Kind::kLiteral) return "127.0.0.1";
  const auto* literal = reinterpret_cast<const sockaddr*>(&address.literal);
  if (address.literal.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.literal);
    return v4->sin_addr.s_addr == htonl(INADDR_ANY) ? "127.0.0.1" : AddressText(literal, address.literal_length);
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.literal);
  if (IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr)) return "[::1]";
  std::string host = AddressText(literal, address.literal_length);
  // "fe80::1%eth0" becomes "fe80::1%25eth0", since a bare "%" starts an escape in a URL.
  if (const size_t zone = host.find('%'); zone != std::string::npos) host.replace(zone, 1, "%25");
  return "[" + host + "]";
}

}  // namespace orvel::platform
