/*
 * Swaps descriptors 1 and 2 with dup2 and puts them back from saved duplicates; a valid
 * saved_output_ marks that the swap took place.
 */
#include "platform/quiet_standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace orvel::platform {
namespace {

void Redirect(int from, int onto) {
  while (::dup2(from, onto) < 0 && errno == EINTR) {
  }
}

}  // namespace

QuietStandardStreams::QuietStandardStreams() {
  std::fflush(stdout);
  std::fflush(stderr);
  UniqueFd null_device(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  UniqueFd output(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
  UniqueFd error(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
  // The members are set only once all three descriptors exist, so the destructor restores both
  // streams or neither.
  if (!null_device || !output || !error) return;
  saved_output_ = std::move(output);
  saved_error_ = std::move(error);
  Redirect(null_device.Get(), STDOUT_FILENO);
  Redirect(null_device.Get(), STDERR_FILENO);
}

QuietStandardStreams::~QuietStandardStreams() {
  if (!saved_output_) return;
  // Text buffered meanwhile goes to /dev/null before the descriptors change back.
  std::fflush(stdout);
  std::fflush(stderr);
  Redirect(saved_output_.Get(), STDOUT_FILENO);
  Redirect(saved_error_.Get(), STDERR_FILENO);
}

}  // namespace orvel::platform
