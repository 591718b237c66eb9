#pragma once
// Decoding of the percent escapes of a request path into the request text: the
// text the request log shows and in which the get-document handler looks for
// a JSON object for an app (applied twice). Its rule is its own, apart from
// the one that maps a path onto a file name (server/map_document.h): JSON
// texts keep "+", carry characters as "%uXXXX", and a bad escape is told.

#include <string>
#include <string_view>

namespace orvel::apps {

// Told about each malformed escape while decoding goes on. The front end
// shows the text decoded so far; showing it may run a nested loop, so the
// decoder keeps no reference into anything the caller may change meanwhile.
class DecodeNotifier {
 public:
  virtual ~DecodeNotifier();
  // `decoded_so_far` is the output before the malformed escape (maybe empty).
  virtual void MalformedEscape(std::string_view decoded_so_far) = 0;
};

// Replaces the escapes of `text` by what they stand for:
// - "%XX" (one or two hexadecimal digits, either case) gives the byte of that
//   value, %00 a NUL byte; a "%" with one character after it at the end
//   reads that one character.
// - "%uXXXX" (lower-case "u") reads the two characters after "u" as the high
//   byte and the next two as the low byte of one UTF-16 code unit, which is
//   appended in UTF-8; a lone surrogate gives U+FFFD. Near the end of the
//   text each group takes what remains, so a group of one digit still counts.
// - Every other character is copied ("+" stays "+").
// A malformed escape (a "%" at the very end, a group that is empty or holds
// a character that is no hexadecimal digit) is reported to `notifier`,
// appends nothing, and decoding goes on after the characters the escape took
// ("%zzA" gives "A"; "%U0041" takes "U0" and gives "041").
// The output is never longer than the input. Never throws unless the
// notifier does.
std::string DecodeRequestText(std::string_view text, DecodeNotifier& notifier);

}  // namespace orvel::apps
