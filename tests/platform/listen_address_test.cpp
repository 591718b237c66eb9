/*
 * Runs a table of address texts through ParseListenAddress and compares the kind, the numeric text
 * of a literal and the host that LocalUrlHost gives for a page address. Wildcard rows expect a
 * loopback host there, since a wildcard names no single machine to connect to.
 */
#include "platform/listen_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvel::platform {
namespace {

// What each address text reads as, and the host a page address on this
// machine uses for it.
TEST(ListenAddressTest, ReadsEveryLocalhostAndLiteralsOnly) {
  struct Case {
    const char* text;
    std::optional<ListenAddress::Kind> kind;  // nullopt: refused
    // Refused rows leave both texts out, since the loop stops at them before either is compared.
    std::string numeric = "";                 // a literal's numeric text
    std::string url_host = "";
  };
  using Kind = ListenAddress::Kind;
  const Case cases[] = {
      {"", Kind::kEvery, "", "127.0.0.1"},
      {" * ", Kind::kEvery, "", "127.0.0.1"},
      {"localhost", Kind::kLoopback, "", "127.0.0.1"},
      {"LOCALHOST", Kind::kLoopback, "", "127.0.0.1"},
      {"127.0.0.1", Kind::kLiteral, "127.0.0.1", "127.0.0.1"},
      {"192.0.2.7", Kind::kLiteral, "192.0.2.7", "192.0.2.7"},
      {"0.0.0.0", Kind::kLiteral, "0.0.0.0", "127.0.0.1"},
      {"::1", Kind::kLiteral, "::1", "[::1]"},
      {"[::1]", Kind::kLiteral, "::1", "[::1]"},
      {"::", Kind::kLiteral, "::", "[::1]"},
      {"2001:db8::5", Kind::kLiteral, "2001:db8::5", "[2001:db8::5]"},
      {"fe80::1%lo", Kind::kLiteral, "fe80::1%lo", "[fe80::1%25lo]"},
      {"example.org", std::nullopt},
      {"localhost.localdomain", std::nullopt},
      {"[127.0.0.1]", std::nullopt},
      {"127.0.0.1:80", std::nullopt},
      {"1.2.3", std::nullopt},
      {"::1 ; me", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ListenAddress> address = ParseListenAddress(c.text);
    // Fatal on a mismatch, so that *c.kind below is read just when the row holds a kind.
    ASSERT_EQ(address.has_value(), c.kind.has_value());
    if (!address) continue;
    EXPECT_EQ(address->kind, *c.kind);
    if (address->kind == Kind::kLiteral) {
      EXPECT_EQ(AddressText(reinterpret_cast<const sockaddr*>(&address->literal), address->literal_length), c.numeric);
    }
    // fe80::1%lo gives [fe80::1%25lo]: the brackets keep the colons apart from a port, and the
    // zone's percent sign is itself percent-encoded.
    EXPECT_EQ(LocalUrlHost(*address), c.url_host);
  }
  // A NUL inside the text is refused, not cut short.
  EXPECT_FALSE(ParseListenAddress(std::string_view("::1\0x", 5)).has_value());
}

}  // namespace
}  // namespace orvel::platform
