#pragma once
// Points the process's standard output and error at /dev/null for as long as
// an object lives, so that a program started meanwhile (the desktop's opener
// of web addresses, and the web browser it starts) inherits those instead of
// the server's own streams and cannot write its messages among the server's
// lines. The process's own output goes on as before once the object is gone.

#include "platform/unique_fd.h"

namespace orvel::platform {

class QuietStandardStreams {
 public:
  // Flushes the C streams first, so nothing written before goes to
  // /dev/null. When /dev/null or a copy of a stream cannot be opened, the
  // streams stay as they are: a child's noise is better than no output.
  QuietStandardStreams();
  // Restores both streams.
  ~QuietStandardStreams();
  QuietStandardStreams(const QuietStandardStreams&) = delete;
  QuietStandardStreams& operator=(const QuietStandardStreams&) = delete;

 private:
  UniqueFd saved_output_;
  UniqueFd saved_error_;
};

}  // namespace orvel::platform
