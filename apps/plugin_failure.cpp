/*
 * Words a failed plug-in call in two ways, as a short bracketed mark and as a full line. Both
 * switch on the kind of failure, which decides whether code is read as a signal, an exit status or
 * a number of seconds, or whether reason is used instead.
 */
#include "apps/plugin_failure.h"

#include <string>

#include "platform/child_process.h"

namespace orvel::apps {

std::string FailureMark(const CallFailure& failure) {
  switch (failure.kind) {
    case CallFailure::kNone: return {};
    case CallFailure::kCrashed: return "(crashed: " + platform::SignalName(failure.code) + ")";
    case CallFailure::kExited: return "(ended with exit status " + std::to_string(failure.code) + ")";
    case CallFailure::kTimedOut: return "(stopped after " + std::to_string(failure.code) + " s)";
    case CallFailure::kUnavailable: return "(not run: " + failure.reason + ")";
  }
  return {};
}

std::string FailureLine(std::string_view what, std::string_view when, const CallFailure& failure) {
  std::string line(what);
  switch (failure.kind) {
    // Without a failure the subject comes back alone, with neither when nor the closing clause.
    case CallFailure::kNone: return line;
    case CallFailure::kCrashed: line += " crashed (" + platform::SignalName(failure.code) + ")"; break;
    case CallFailure::kExited: line += " ended its process (exit status " + std::to_string(failure.code) + ")"; break;
    case CallFailure::kTimedOut: line += " ran longer than " + std::to_string(failure.code) + " s and was stopped"; break;
    case CallFailure::kUnavailable: line += " was not run (" + failure.reason + ")"; break;
  }
  line += " ";
  line += when;
  // A call that was not run gets no word about a new host. A timeout with code 60 does, and reads:
  // ran longer than 60 s and was stopped, then when, then this clause.
  if (failure.kind != CallFailure::kUnavailable) line += "; the next call gets a new plug-in host";
  return line;
}

}  // namespace orvel::apps
