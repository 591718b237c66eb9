#include "platform/process_limits.h"

#include <sys/resource.h>

namespace orvel::platform {

long RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    // The kernel refuses a limit above fs.nr_open; the old one then stays.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
  }
  return static_cast<long>(limit.rlim_cur);
}

}  // namespace orvel::platform
