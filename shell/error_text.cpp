/*
 * Words error messages for the user, rethrowing a held exception to read its text.
 */
#include "shell/error_text.h"

#include <system_error>

namespace orvel::shell {

std::string WithFinalPeriod(std::string_view text) {
  std::string result(text);
  // Empty text becomes "."; back() needs at least one character.
  if (result.empty() || result.back() != '.') result += '.';
  return result;
}

std::string ErrorBoxText(std::exception_ptr error) {
  try {
    // `error` must not be null here.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return WithFinalPeriod(e.what());
  } catch (...) {
    return WithFinalPeriod("Unknown error");
  }
}

}  // namespace orvel::shell
