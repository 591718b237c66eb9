#pragma once
// Pure pieces of HTTP replies: the connection header lines, the fixed error
// pages, the date text of Last-Modified and HTML escaping. None of them keeps
// state; each may be called any number of times.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::server {

// Appends the "Connection:" line and the "Keep-Alive:" line a reply carries
// (none, one or both, each ending in CR LF) for the connection's keep-alive
// state:
//   level 11, not staying open            -> "Connection: Close"
//   level 11, staying open, client asked  -> "Connection: Keep-Alive"
//   level 10, staying open                -> "Connection: Keep-Alive"
// then "Keep-Alive: timeout=N, max=M" when staying open at the client's
// request with a keep-alive limit that is not 0.
void AppendConnectionHeaderLines(std::string& out, int protocol_level, bool stay_open, bool client_keep_alive,
                                 uint32_t keep_alive_seconds, int requests_left);

// The fixed error replies.
enum class ErrorReply { BadRequest, Unauthorized, Forbidden, NotFound, RangeNotSatisfiable, NotImplemented };

// The status text that follows the version on the status line, with its
// leading blank, such as " 404 Not Found".
std::string_view ErrorStatusText(ErrorReply reply);
std::string_view ErrorContentType(ErrorReply reply);
int ErrorStatusCode(ErrorReply reply);

// The body of an error page. `path` is the request path as received (before
// decoding, without the query); the pages that name it carry it HTML-escaped.
std::string ErrorReplyBody(ErrorReply reply, std::string_view path);
// The same, appended to `out`.
void AppendErrorReplyBody(std::string& out, ErrorReply reply, std::string_view path);

// The complete header block of an error reply: status line, Content-Type,
// Content-Length, the given connection lines and the closing empty line.
std::string ErrorReplyHeader(ErrorReply reply, std::string_view req_version, size_t body_length,
                             std::string_view connection_lines);
// The header block up to and including its Content-Length line, appended to
// `out`; the connection lines and the empty line are the caller's to add.
void AppendErrorReplyHeaderStart(std::string& out, ErrorReply reply, std::string_view req_version,
                                 size_t body_length);

// The date as "Www, DD Mon YYYY hh:mm:ss" (the caller appends " GMT"); the time
// is taken as UTC, on the proleptic Gregorian calendar. Any time point is
// accepted: a year after 9999 is written with all its digits, a year before
// 0 as a negative number ("-0044").
std::string HttpDateText(std::chrono::sys_seconds t);
// The same for a count of seconds since 1 January 1970 UTC.
std::string HttpDateText(int64_t unix_seconds);
// The same, appended to `out`.
void AppendHttpDateText(std::string& out, int64_t unix_seconds);

// Escapes UTF-8 text for use inside an HTML page, by code point: quote,
// ampersand, apostrophe and angle brackets become entities, a tab "&nbsp;", a
// line feed gains a "<BR>" after it, code points 160 to 255 become their
// Latin-1 entity names and code points from 256 up numeric entities. A run of
// n >= 2 spaces becomes its first n-1 spaces followed by n-1 "&nbsp;". Bytes
// that are not well-formed UTF-8 each count as U+FFFD ("&#65533;").
std::string HtmlEscape(std::string_view utf8);
// The same, appended to `out`.
void AppendHtmlEscaped(std::string& out, std::string_view utf8);

}  // namespace orvel::server
