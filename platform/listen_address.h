#pragma once
// The address a server listens on, as the user writes it: every address,
// this machine only ("localhost"), or one literal IPv4 or IPv6 address. Pure:
// no socket is made and no name is looked up.

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvel::platform {

// The text that asks for every address: the default of a server whose
// address is not set.
inline constexpr std::string_view kEveryAddress = "*";
inline constexpr std::string_view kLocalhost = "localhost";

struct ListenAddress {
  enum class Kind : uint8_t {
    // Every IPv4 and IPv6 address: one IPv6 socket that takes IPv4 too, or,
    // on a system without IPv6, one IPv4 socket.
    kEvery,
    // 127.0.0.1, and ::1 as well where the system has IPv6.
    kLoopback,
    // Exactly `literal`; an IPv6 one takes no IPv4 ("::" is every IPv6
    // address only, "0.0.0.0" every IPv4 address only).
    kLiteral,
  };
  Kind kind = Kind::kEvery;
  // kLiteral: the address with its port still 0.
  sockaddr_storage literal{};
  socklen_t literal_length = 0;
};

// Reads `text`, trimmed of blanks:
// - "" or "*": kEvery;
// - "localhost" in any letter case: kLoopback;
// - a numeric IPv4 address ("127.0.0.1", "0.0.0.0") or IPv6 address ("::1",
//   "fe80::1%eth0" with its zone), the IPv6 one also in brackets ("[::1]"):
//   kLiteral.
// Anything else, a host name included, gives nullopt.
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

// The numeric text of an address ("127.0.0.1", "::1"), without its port.
std::string AddressText(const sockaddr* address, socklen_t length);

// The host part of a URL that reaches a server listening on `address` from
// this machine: "127.0.0.1" for every address and for loopback, an IPv4
// literal as it stands ("0.0.0.0" as 127.0.0.1), an IPv6 literal in brackets
// with its zone written "%25" (RFC 6874, "::" as [::1]).
std::string LocalUrlHost(const ListenAddress& address);

}  // namespace orvel::platform
