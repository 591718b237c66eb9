#pragma once
// Plug-in calls that did not end as the plug-in contract says: the process
// running them ended, or a call ran past its time; and the texts that tell
// the user.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::apps {

// What went wrong with a call beyond what the plug-in contract covers: the
// process running it ended, or the call ran past its time.
struct CallFailure {
  enum Kind : uint8_t {
    kNone,
    // A signal ended the process (a crash, an abort, a static constructor's
    // exception): `code` is the signal.
    kCrashed,
    // The plug-in ended the process itself (exit): `code` is the status.
    kExited,
    // The call ran past the time limit of `code` seconds and was stopped.
    kTimedOut,
    // No process could run the call: `reason` says why.
    kUnavailable,
  };
  Kind kind = kNone;
  int code = 0;
  std::string reason;

  bool Failed() const { return kind != kNone; }
};

// The mark a failed call leaves in the request log's Response column:
// "(crashed: SIGSEGV)", "(ended with exit status 3)", "(stopped after 60 s)",
// "(not run: <reason>)".
std::string FailureMark(const CallFailure& failure);

// One line for the user about a failed call, naming what ran and for what
// (see PluginCrashText): for example
//   the request plug-in /srv/a/demo.dll of app demo crashed (SIGSEGV) while
//   answering /{"m":1}; the next call gets a new plug-in host
std::string FailureLine(std::string_view what, std::string_view when, const CallFailure& failure);

}  // namespace orvel::apps
