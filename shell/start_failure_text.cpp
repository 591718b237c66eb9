/*
 * Words a failed start as one paragraph, built from the port, the address and the stored
 * exception. Both public texts begin with the same sentences on failure and cause, then add their
 * own advice on the settings file. The exception is rethrown separately for its wording and for
 * the privileges test, so neither depends on the other.
 */
#include "shell/start_failure_text.h"

#include <cerrno>
#include <system_error>

#include "shell/settings.h"

namespace orvel::shell {
namespace {

bool RefusedForPrivileges(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    // Comparing with std::errc goes through error conditions, so EACCES and EPERM match in the
    // system and the generic category alike.
    return e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string StartErrorReason(std::exception_ptr error) {
  if (!error) return "the server did not start";
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    // This handler must precede the std::exception one, its base class, which would otherwise
    // catch the error and return the longer what().
    return e.code().message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

namespace {

// "Cannot listen on port N: reason." and, where it applies, the sentence on
// privileges.
std::string FailureAndCause(int32_t port, std::exception_ptr error, std::string_view address) {
  std::string text = "Cannot listen on port " + std::to_string(port);
  if (address != platform::kEveryAddress) text += " of " + std::string(address);
  // The socket layer refuses such a port as an invalid argument, which
  // would not tell what is wrong with it.
  const bool no_such_port = port < 0 || port > kLastPort;
  // Port 70000 gives "there is no such port" whatever the error holds; port 0 still gets the
  // error's reason.
  text += ": " + (no_such_port ? "there is no such port (ports go from 1 to " + std::to_string(kLastPort) + ")"
                               : StartErrorReason(error));
  // A what() text may already end with a full stop.
  if (text.back() != '.') text += '.';
  if (port >= 0 && port < kFirstUnprivilegedPort && RefusedForPrivileges(error))
    text += " Ports below " + std::to_string(kFirstUnprivilegedPort) + " need privileges.";
  return text;
}

}  // namespace

std::string StartFailureLine(int32_t port, std::exception_ptr error, std::string_view settings_path,
                             std::string_view address) {
  std::string text = FailureAndCause(port, error, address);
  text += address == platform::kEveryAddress ? " The port is set in " : " The port and the address are set in ";
  text += settings_path;
  text += '.';
  return text;
}

std::string StartFailureText(int32_t port, std::exception_ptr error, std::string_view settings_path,
                             std::string_view address) {
  std::string text = FailureAndCause(port, error, address);
  text += " Enter another port in the Port box and press Start; it is saved in ";
  text += settings_path;
  text += " once the server listens.";
  return text;
}

}  // namespace orvel::shell
