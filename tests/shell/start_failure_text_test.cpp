/*
 * Checks the text for a server that could not listen, in two forms made from the same port and
 * exception: one ends in advice about the Port box, the other only says in which file the port is
 * set. One table drives both, because the expected line is the expected window text with the
 * advice cut off its end and the other ending put on. A last check covers a failure on one named
 * address.
 */
#include "shell/start_failure_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orvel::shell {
namespace {

std::exception_ptr SystemError(int code) {
  // The context the server puts before the system's text, which the window
  // leaves out: it names the port itself.
  return std::make_exception_ptr(std::system_error(code, std::system_category(), "listen on 0.0.0.0:80"));
}

TEST(StartFailureTextTest, NamesThePortTheReasonAndWhereThePortIsKept) {
  const std::string ini = "/home/ann/.local/share/orvel-server/www/main.ini";
  // Each expected text must end in exactly this string, leading space included, since the loop
  // below cuts it off by its length.
  const std::string advice =
      " Enter another port in the Port box and press Start; it is saved in " + ini + " once the server listens.";
  struct Case {
    const char* label;
    int32_t port;
    std::exception_ptr error;
    std::string text;
  };
  // The word on privileges needs both a refusal (EACCES or EPERM) and a port below 1024: 1023 gets
  // it, 1024 does not, and port 80 with EADDRINUSE does not either. The text of the runtime_error
  // already ends in a full stop and must not gain a second one.
  const Case cases[] = {
      {"a privileged port refused", 80, SystemError(EACCES),
       "Cannot listen on port 80: Permission denied. Ports below 1024 need privileges." + advice},
      {"refused by a security module", 1023, SystemError(EPERM),
       "Cannot listen on port 1023: Operation not permitted. Ports below 1024 need privileges." + advice},
      {"a privileged port taken (the user has the privileges)", 80, SystemError(EADDRINUSE),
       "Cannot listen on port 80: Address already in use." + advice},
      {"an ordinary port taken", 8080, SystemError(EADDRINUSE),
       "Cannot listen on port 8080: Address already in use." + advice},
      {"a port refused above 1024 gets no word on privileges", 1024, SystemError(EACCES),
       "Cannot listen on port 1024: Permission denied." + advice},
      {"a port beyond the range", 70000, SystemError(EINVAL),
       "Cannot listen on port 70000: there is no such port (ports go from 1 to 65535)." + advice},
      {"a negative port", -5, SystemError(EINVAL),
       "Cannot listen on port -5: there is no such port (ports go from 1 to 65535)." + advice},
      {"another exception keeps its text", 8080, std::make_exception_ptr(std::runtime_error("out of memory.")),
       "Cannot listen on port 8080: out of memory." + advice},
      {"no error at all", 8080, nullptr, "Cannot listen on port 8080: the server did not start." + advice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(StartFailureText(c.port, c.error, ini), c.text);
    // Headless, the same cause, and where the port is set instead of the box.
    EXPECT_EQ(StartFailureLine(c.port, c.error, ini),
              c.text.substr(0, c.text.size() - advice.size()) + " The port is set in " + std::string(ini) + ".");
  }
  // An address other than every address is named, and where it is set.
  EXPECT_EQ(StartFailureLine(80, SystemError(EADDRNOTAVAIL), ini, "192.0.2.1"),
            "Cannot listen on port 80 of 192.0.2.1: Cannot assign requested address. The port and the address are "
            "set in " + ini + ".");
}

}  // namespace
}  // namespace orvel::shell
