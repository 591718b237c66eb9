#pragma once
// How the front ends word a start command that left the server not listening:
// the port, the system's reason, and what the user can do about it.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "platform/listen_address.h"

namespace orvel::shell {

// Ports below this one need privileges (CAP_NET_BIND_SERVICE) on Linux.
inline constexpr int32_t kFirstUnprivilegedPort = 1024;

// The system's reason in a start error: the text of a std::system_error's
// code, without the context that its what() puts before it; what() of any
// other exception; a general text for anything else or no error.
std::string StartErrorReason(std::exception_ptr error);

// One paragraph, for the status line and the error box (a port outside
// 0-65535 is said to be no port instead of the system's reason):
//   Cannot listen on port 80: Permission denied. Ports below 1024 need
//   privileges. Enter another port in the Port box and press Start; it is
//   saved in /home/ann/site/main.ini once the server listens.
// The sentence on privileges stands only for a port below 1024 refused for
// lack of them (EACCES or EPERM). An `address` other than every address
// (platform::kEveryAddress) is named after the port: "Cannot listen on port
// 80 of 192.0.2.1: ...".
std::string StartFailureText(int32_t port, std::exception_ptr error, std::string_view settings_path,
                             std::string_view address = platform::kEveryAddress);

// The same for the headless front end, which has no port box:
//   Cannot listen on port 80: Permission denied. Ports below 1024 need
//   privileges. The port is set in /srv/site/main.ini.
// ("The port and the address are set in ..." when an address is named.)
std::string StartFailureLine(int32_t port, std::exception_ptr error, std::string_view settings_path,
                             std::string_view address = platform::kEveryAddress);

}  // namespace orvel::shell
