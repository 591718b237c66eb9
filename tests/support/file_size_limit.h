#pragma once
// A full disk without privileges: a lowered file size limit makes every write
// past it fail with EFBIG, as ENOSPC fails it on a full file system, and it
// binds root as well.

#include <sys/resource.h>

#include <csignal>

namespace orvel::test {

// Lowers this process's file size limit to `bytes` and ignores SIGXFSZ (which
// would otherwise end the process at the first write past the limit), so that
// writes fail with EFBIG instead; a program started meanwhile inherits both.
// Restores the limit and the signal's handler when it goes.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    const rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = SIG_DFL;
};

}  // namespace orvel::test
