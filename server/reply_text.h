#pragma once
// Pure pieces of HTTP replies: the one writer of every reply's header block,
// the connection header lines, the fixed error pages, the date text of
// Last-Modified and HTML escaping. None of them keeps state; each may be
// called any number of times.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http_range.h"

namespace orvel::server {

// The keep-alive state of a connection as its replies report it.
struct KeepAliveState {
  int protocol_level = 11;
  bool stay_open = false;
  bool client_keep_alive = false;
  uint32_t keep_alive_seconds = 0;
  int requests_left = 0;
};

// Appends the "Connection:" line and the "Keep-Alive:" line a reply carries
// (none, one or both, each ending in CR LF) for the connection's keep-alive
// state:
//   level 11, not staying open            -> "Connection: Close"
//   level 11, staying open, client asked  -> "Connection: Keep-Alive"
//   level 10, staying open                -> "Connection: Keep-Alive"
// then "Keep-Alive: timeout=N, max=M" when staying open at the client's
// request with a keep-alive limit that is not 0.
void AppendConnectionHeaderLines(std::string& out, const KeepAliveState& state);

// Which lines a reply's header block holds, and in which order: each kind of
// reply writes its lines in one fixed order, so that its bytes are the same
// whichever path answers the request and the wire tests can compare them
// exactly.
enum class ReplyForm {
  // File replies and error pages: status line, Content-Type,
  // Content-Length, the range line (Accept-Ranges or Content-Range),
  // Last-Modified, the connection lines.
  kDocument,
  // Text and stream replies: status line, Content-Type, the connection
  // lines, Content-Length, the caller's own lines.
  kStream,
  // The listening socket's too-busy refusal: status line, "Content-type" and
  // "Content-length" (second words in lower case); nothing else.
  kRefusal,
};

// Everything a reply's header block says.
struct ReplyHead {
  ReplyForm form = ReplyForm::kDocument;
  // The version the status line starts with, and the status after it: code
  // and reason, such as "404 Not Found".
  std::string_view version = {};
  std::string_view status = {};
  std::string_view content_type = {};
  uint64_t content_length = 0;
  // kDocument: "Accept-Ranges: bytes", sent with a whole file.
  bool accept_ranges = false;
  // kDocument: the one range a 206 reply sends, for its Content-Range line,
  // over a document of `document_size` bytes.
  const ByteRange* content_range = nullptr;
  int64_t document_size = 0;
  // kDocument: the document's last-write time in Unix seconds (UTC), for
  // Last-Modified.
  bool has_last_modified = false;
  int64_t last_modified = 0;
  // The connection lines; none without a state.
  const KeepAliveState* keep_alive = nullptr;
  // kStream: complete lines of the caller's, each ending in CR LF.
  std::string_view extra_lines = {};
};

// Appends the header block of `head`, closing empty line included, in the
// order of its form. Every line ends in CR LF.
void AppendReplyHead(std::string& out, const ReplyHead& head);

// The fixed error replies.
enum class ErrorReply {
  BadRequest,
  Forbidden,
  NotFound,
  RangeNotSatisfiable,
  NotImplemented,
  // A file that exists could not be opened for lack of descriptors: a
  // passing state, which a "not found" would make clients and caches keep.
  ServiceUnavailable,
};

// The status text that follows the version on the status line, with its
// leading blank, such as " 404 Not Found".
std::string_view ErrorStatusText(ErrorReply reply);
// The same without the blank: code and reason, as ReplyHead takes them.
std::string_view ErrorStatus(ErrorReply reply);
std::string_view ErrorContentType(ErrorReply reply);
int ErrorStatusCode(ErrorReply reply);

// The body of an error page. `path` is the request path as received (before
// decoding, without the query); the pages that name it carry it HTML-escaped.
std::string ErrorReplyBody(ErrorReply reply, std::string_view path);
// The same, appended to `out`.
void AppendErrorReplyBody(std::string& out, ErrorReply reply, std::string_view path);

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
