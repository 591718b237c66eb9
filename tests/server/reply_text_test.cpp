/*
 * Checks the text of replies piece by piece: connection lines, error pages and their status lines,
 * whole reply heads, dates and HTML escaping. The pieces meet in larger ones: a head holds the
 * status, the date and the connection lines and ends with a blank line, and an error page that
 * names the request path shows it as HtmlEscape gives it. The Append functions add to the string
 * they are given, so some tests start from text that must survive. Expected texts are written out
 * in full, except in the calendar test, which derives them from the standard library.
 */
#include "server/reply_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace orvel::server {
namespace {

struct ConnectionLinesCase {
  std::string label;
  // Major and minor version as one number: 11 for HTTP/1.1, 10 for HTTP/1.0.
  int protocol_level;
  bool stay_open;
  bool client_keep_alive;
  // With 0 the line holding timeout and max is left out.
  uint32_t keep_alive_seconds;
  // Written as max, even when it is 0.
  int requests_left;
  std::string expected;
};

TEST(ReplyTextTest, ConnectionHeaderLines) {
  // HTTP/1.1 stays open by default, so lines appear only for closing or for a client that asked to
  // keep the connection. HTTP/1.0 closes by default, so there closing gives no line and staying
  // open always gives "Connection: Keep-Alive". The second line, with timeout and max, needs both
  // the client's request and a time limit above 0: "1.0 kept without the client asking" has only
  // the first line.
  const std::vector<ConnectionLinesCase> cases = {
      {"1.1 closing", 11, false, false, 10, 999, "Connection: Close\r\n"},
      {"1.1 closing although the client asked", 11, false, true, 10, 999, "Connection: Close\r\n"},
      {"1.1 kept at the client's request", 11, true, true, 10, 999,
       "Connection: Keep-Alive\r\nKeep-Alive: timeout=10, max=999\r\n"},
      {"1.1 kept by default", 11, true, false, 10, 999, ""},
      {"1.0 kept", 10, true, true, 10, 5, "Connection: Keep-Alive\r\nKeep-Alive: timeout=10, max=5\r\n"},
      {"1.0 kept without the client asking", 10, true, false, 10, 5, "Connection: Keep-Alive\r\n"},
      {"1.0 closing although the client asked", 10, false, true, 10, 5, ""},
      {"1.0 closing", 10, false, false, 10, 5, ""},
      {"no keep-alive limit", 11, true, true, 0, 999, "Connection: Keep-Alive\r\n"},
      {"last request allowed", 11, true, true, 10, 0, "Connection: Keep-Alive\r\nKeep-Alive: timeout=10, max=0\r\n"},
      {"largest limit", 10, true, true, 4294967, 1000,
       "Connection: Keep-Alive\r\nKeep-Alive: timeout=4294967, max=1000\r\n"},
  };
  for (const ConnectionLinesCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Text already in the buffer, to show that the lines are added after it and do not replace it.
    std::string out = "Before\r\n";
    AppendConnectionHeaderLines(
        out, KeepAliveState{c.protocol_level, c.stay_open, c.client_keep_alive, c.keep_alive_seconds, c.requests_left});
    EXPECT_EQ(out, "Before\r\n" + c.expected);
  }
}

// A path holding every character the error pages must escape, including
// 2-, 3- and 4-byte UTF-8 and a byte that is not UTF-8.
const std::string kHostilePath = "/<b>\"q\"'a'&\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF";
// Characters from U+00A0 to U+00FF get a named entity, so C3 A9 becomes &eacute;, and higher ones
// a decimal number: E2 82 AC is U+20AC, which is 8364. The final FF cannot occur in UTF-8 and
// becomes 65533, the replacement character.
const std::string kHostilePathEscaped = "/&lt;b&gt;&#34;q&#34;&#39;a&#39;&amp;&nbsp;&eacute;&#8364;&#128512;&#65533;";

// A path is passed for every kind of error, even where the page does not show it. Those rows use
// "/ignored", which would stand out if it reached the body.
struct ErrorPageCase {
  std::string label;
  ErrorReply reply;
  std::string path;
  std::string body;
  // The body length without the escaped path.
  size_t fixed_length;
};

TEST(ReplyTextTest, ErrorPageBodies) {
  const std::vector<ErrorPageCase> cases = {
      {"400", ErrorReply::BadRequest, "/ignored",
       "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD><BODY><H1>400 Bad Request</H1>The request could not be "
       "understood by the server due to malformed syntax.<P></BODY></HTML>\r\n",
       172},
      {"403", ErrorReply::Forbidden, "/x",
       "<HTML><HEAD><TITLE>403 Forbidden</TITLE></HEAD><BODY><H1>403 Forbidden</H1>The requested URL /x is Forbidden "
       "on this server.<P></BODY></HTML>\r\n",
       141},
      {"404", ErrorReply::NotFound, "/x",
       "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>404 Not Found</H1>The requested URL /x was not found "
       "on this server.<P></BODY></HTML>\r\n",
       142},
      {"404 escaped path", ErrorReply::NotFound, kHostilePath,
       "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>404 Not Found</H1>The requested URL " +
           kHostilePathEscaped + " was not found on this server.<P></BODY></HTML>\r\n",
       142},
      {"404 empty path", ErrorReply::NotFound, "",
       "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>404 Not Found</H1>The requested URL  was not found "
       "on this server.<P></BODY></HTML>\r\n",
       142},
      {"416", ErrorReply::RangeNotSatisfiable, "/ignored",
       "<HTML><HEAD><TITLE>416 Requested range not satisfiable</TITLE></HEAD><BODY><H1>416 Requested range not "
       "satisfiable</H1><P></BODY></HTML>\r\n",
       138},
      {"501", ErrorReply::NotImplemented, "/ignored", "501 Unimplemented", 17},
      {"503 escaped path", ErrorReply::ServiceUnavailable, kHostilePath,
       "<HTML><HEAD><TITLE>503 Service Unavailable</TITLE></HEAD><BODY><H1>503 Service Unavailable</H1>The "
       "requested URL " +
           kHostilePathEscaped + " cannot be served at the moment. Retry later.<P></BODY></HTML>\r\n",
       177},
  };
  for (const ErrorPageCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string body = ErrorReplyBody(c.reply, c.path);
    EXPECT_EQ(body, c.body);
    // Whether a page names the path is read from its length, not stored in the row. With "/x" the
    // 404 body has 144 bytes instead of 142, and the 2 bytes of the escaped path must explain the
    // difference. An empty path counts as not named, which adds 0 either way.
    bool names_path = body.size() != c.fixed_length;
    EXPECT_EQ(body.size(), c.fixed_length + (names_path ? HtmlEscape(c.path).size() : 0));
  }
  // Tests the escaped constant on its own, so that a failure in escaping can be told from one in
  // the page text.
  EXPECT_EQ(HtmlEscape(kHostilePath), kHostilePathEscaped);
}

TEST(ReplyTextTest, ErrorStatusLines) {
  struct Row {
    ErrorReply reply;
    // Begins with the space that separates it from a version. ErrorStatus, used below, comes
    // without it, because AppendReplyHead writes that space itself.
    std::string status_text;
    int code;
    std::string content_type;
  };
  const std::vector<Row> rows = {
      {ErrorReply::BadRequest, " 400 Bad Request", 400, "text/html"},
      {ErrorReply::Forbidden, " 403 Forbidden", 403, "text/html"},
      {ErrorReply::NotFound, " 404 Not Found", 404, "text/html"},
      {ErrorReply::RangeNotSatisfiable, " 416 Requested range not satisfiable", 416, "text/html"},
      {ErrorReply::NotImplemented, " 501 Unimplemented", 501, "text/plain"},
      {ErrorReply::ServiceUnavailable, " 503 Service Unavailable", 503, "text/html"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status_text);
    EXPECT_EQ(ErrorStatusText(row.reply), row.status_text);
    EXPECT_EQ(ErrorStatusCode(row.reply), row.code);
    EXPECT_EQ(ErrorContentType(row.reply), row.content_type);
  }

  const KeepAliveState closing{11, false, false, 10, 999};
  std::string header;
  // The length is written as the caller gives it; the head writer sees no body to measure.
  AppendReplyHead(header, ReplyHead{.version = "HTTP/1.1",
                                    .status = ErrorStatus(ErrorReply::NotFound),
                                    .content_type = ErrorContentType(ErrorReply::NotFound),
                                    .content_length = 150,
                                    .keep_alive = &closing});
  EXPECT_EQ(header,
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 150\r\nConnection: Close\r\n\r\n");
  // Needed because AppendReplyHead would otherwise add the second head after the first.
  header.clear();
  // With keep_alive left unset the head has no connection lines, not even one for closing.
  AppendReplyHead(header, ReplyHead{.version = "HTTP/1.0",
                                    .status = ErrorStatus(ErrorReply::NotImplemented),
                                    .content_type = ErrorContentType(ErrorReply::NotImplemented),
                                    .content_length = 17});
  EXPECT_EQ(header, "HTTP/1.0 501 Unimplemented\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n\r\n");
}

// Every kind of reply has its lines in an order of its own; the one writer
// keeps each, with the caller's lines where a text reply has them.
TEST(ReplyTextTest, ReplyHeadKeepsEachFormsOrder) {
  // The heads in the table hold pointers to this state and to the range, so both must outlive it.
  const KeepAliveState kept{11, true, true, 10, 999};
  // Both ends are included: 0 to 99 is 100 bytes, which agrees with the content length of 100 in
  // its row.
  const ByteRange range{0, 99};
  struct Case {
    const char* label;
    ReplyHead head;
    std::string expected;
  };
  // The forms differ in more than order. The default one puts the length before the date and the
  // connection lines; kStream puts the connection lines before the length and the extra lines
  // last; kRefusal spells "Content-type" and "Content-length" with a small letter and leaves out
  // the connection lines although keep_alive is set. Last-Modified has a flag of its own because 0
  // is a real time, the start of 1970.
  const Case cases[] = {
      {"whole file",
       {.version = "HTTP/1.1", .status = "200 OK", .content_type = "text/plain", .content_length = 1000,
        .accept_ranges = true, .has_last_modified = true, .last_modified = 1700000000, .keep_alive = &kept},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\nAccept-Ranges: bytes\r\n"
       "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\nConnection: Keep-Alive\r\n"
       "Keep-Alive: timeout=10, max=999\r\n\r\n"},
      {"one range",
       {.version = "HTTP/1.0", .status = "206 Partial Content", .content_type = "text/plain", .content_length = 100,
        .content_range = &range, .document_size = 1000, .has_last_modified = true, .last_modified = 0},
       "HTTP/1.0 206 Partial Content\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n"
       "Content-Range: bytes 0-99/1000\r\nLast-Modified: Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n"},
      {"several ranges",
       {.version = "HTTP/1.1", .status = "206 Partial Content", .content_type = kMultipartByteRanges,
        .content_length = 250, .has_last_modified = true, .last_modified = 0},
       "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; "
       "boundary=[lka9uw3et5vxybtp87ghq23dpu7djv84nhls9p]\r\nContent-Length: 250\r\n"
       "Last-Modified: Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n"},
      {"text reply: the connection lines before the length",
       {.form = ReplyForm::kStream, .version = "HTTP/1.1", .status = "201 Created", .content_type = "text/html",
        .content_length = 5, .keep_alive = &kept, .extra_lines = "X-Own: a\r\n"},
       "HTTP/1.1 201 Created\r\nContent-Type: text/html\r\nConnection: Keep-Alive\r\n"
       "Keep-Alive: timeout=10, max=999\r\nContent-Length: 5\r\nX-Own: a\r\n\r\n"},
      {"too-busy refusal",
       {.form = ReplyForm::kRefusal, .version = "HTTP/1.0", .status = "503 Service Unavailable",
        .content_type = "text/plain", .content_length = 33, .keep_alive = &kept},
       "HTTP/1.0 503 Service Unavailable\r\nContent-type: text/plain\r\nContent-length: 33\r\n\r\n"},
  };
  for (const Case& c : cases) {
    std::string out = "kept|";
    AppendReplyHead(out, c.head);
    EXPECT_EQ(out, "kept|" + c.expected) << c.label;
  }
}

TEST(ReplyTextTest, HttpDateText) {
  struct Row {
    int64_t unix_seconds;
    std::string expected;
  };
  // The rows sit at the edges of the calendar. -1 must round down to the day before 1970, not
  // towards zero; 2000 has a 29 February but 2100 has none; year 1 is padded to "0001", while year
  // 10000 takes five digits. The text has no " GMT", which only appears in the finished head.
  const std::vector<Row> rows = {
      {1796634303, "Mon, 07 Dec 2026 09:05:03"},
      {0, "Thu, 01 Jan 1970 00:00:00"},
      {-1, "Wed, 31 Dec 1969 23:59:59"},
      {951868799, "Tue, 29 Feb 2000 23:59:59"},
      {-2209118400, "Sat, 30 Dec 1899 12:00:00"},
      {-2209075200, "Sun, 31 Dec 1899 00:00:00"},
      {4107478028, "Sun, 28 Feb 2100 06:07:08"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00"},
      {-62135596800, "Mon, 01 Jan 0001 00:00:00"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59"},
      {253402300800, "Sat, 01 Jan 10000 00:00:00"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(HttpDateText(row.unix_seconds), row.expected) << row.unix_seconds;
  }
  // The same moment as the first row, passed as a time point instead of a count of seconds; both
  // must give the same text.
  EXPECT_EQ(HttpDateText(std::chrono::sys_days{std::chrono::year{2026} / 12 / 7} + std::chrono::hours{9} +
                         std::chrono::minutes{5} + std::chrono::seconds{3}),
            "Mon, 07 Dec 2026 09:05:03");
}

// Every day of two whole 400-year Gregorian cycles around 1970 against the
// standard library's calendar, at noon.
TEST(ReplyTextTest, HttpDateTextAgreesWithTheCalendar) {
  // Indexed by c_encoding, which counts from Sunday as 0.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // 400 Gregorian years have 400 * 365 + 97 = 146097 days, after which the calendar repeats. The
  // loop therefore runs from 1 January 1570 to 1 January 2370 and meets each leap-year rule on
  // both sides of 1970.
  for (int day = -146097; day <= 146097; ++day) {
    std::chrono::sys_days date{std::chrono::days{day}};
    std::chrono::year_month_day ymd{date};
    // The text takes 25 characters and a closing NUL, since the years here have four digits.
    char expected[40];
    std::snprintf(expected, sizeof expected, "%s, %02u %s %04d 12:00:00",
                  kDays[std::chrono::weekday{date}.c_encoding()], static_cast<unsigned>(ymd.day()),
                  kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()));
    // The day is widened before multiplying, because 146097 * 86400 does not fit in 32 bits. Noon
    // keeps the seconds off a day boundary: day -1 gives -43200, which division towards zero would
    // place in 1970. ASSERT stops at the first wrong day instead of reporting a failure for each
    // one after it.
    ASSERT_EQ(HttpDateText(int64_t{day} * 86400 + 43200), expected) << day;
  }
}

TEST(ReplyTextTest, HtmlEscape) {
  struct Row {
    std::string label;
    // A std::string, so that a row can hold a NUL; that row also passes its length of 3, because a
    // bare literal would end at the NUL.
    std::string input;
    std::string expected;
  };
  // A line feed stays and gets a <BR> after it. A single space is unchanged, but a run of n spaces
  // becomes n - 1 spaces followed by n - 1 &nbsp; entities, so five give four of each. Control
  // characters, including U+0080 to U+009F, pass through; names cover U+00A0 to U+00FF, and
  // numbers start at 256.
  const std::vector<Row> rows = {
      {"empty", "", ""},
      {"plain", "/index.htm", "/index.htm"},
      {"markup characters", "\"&'<>", "&#34;&amp;&#39;&lt;&gt;"},
      {"tab", "a\tb", "a&nbsp;b"},
      {"line feed", "a\nb\n", "a\n<BR>b\n<BR>"},
      {"single spaces", " a b ", " a b "},
      {"two spaces", "a  b", "a &nbsp;b"},
      {"three spaces at the end", "a   ", "a  &nbsp;&nbsp;"},
      {"five spaces alone", "     ", "    &nbsp;&nbsp;&nbsp;&nbsp;"},
      {"control characters and NUL unchanged", std::string("\x01\r\0", 3), std::string("\x01\r\0", 3)},
      {"C1 control unchanged", "\xC2\x80\xC2\x9F", "\xC2\x80\xC2\x9F"},
      {"Latin-1 names", "\xC2\xA0\xC2\xAD\xC3\x80\xC3\x90\xC3\x97\xC3\x9E\xC3\x9F\xC3\xB0\xC3\xB7\xC3\xBE\xC3\xBF",
       "&nbsp;&shy;&Agrave;&ETH;&times;&THORN;&szlig;&eth;&divide;&thorn;&yuml;"},
      {"first numeric entity", "\xC4\x80", "&#256;"},
      {"3-byte character", "\xE2\x82\xAC", "&#8364;"},
      {"4-byte character is one entity", "\xF0\x9F\x98\x80", "&#128512;"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "&#1114111;"},
      {"replacement character itself", "\xEF\xBF\xBD", "&#65533;"},
      {"stray continuation byte", "a\x80z", "a&#65533;z"},
      {"byte never in UTF-8", "\xFF\xFE\xC0\xC1\xF5", "&#65533;&#65533;&#65533;&#65533;&#65533;"},
      {"overlong slash", "\xC0\xAF", "&#65533;&#65533;"},
      {"overlong 3-byte", "\xE0\x80\xAF", "&#65533;&#65533;&#65533;"},
      {"surrogate", "\xED\xA0\x80", "&#65533;&#65533;&#65533;"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "&#65533;&#65533;&#65533;&#65533;"},
      {"cut short before ASCII", "\xE2\x82<", "&#65533;&#65533;&lt;"},
      {"cut short at the end", "a\xF0\x9F\x98", "a&#65533;&#65533;&#65533;"},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF", "&#65533;&#65533;&#65533;&#65533;"},
      {"lead byte above F4", "\xF5\x80\x80\x80", "&#65533;&#65533;&#65533;&#65533;"},
      {"last before surrogates kept", "\xED\x9F\xBF", "&#55295;"},
      {"lead then a space run", "\xC3  ", "&#65533; &nbsp;"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Malformed UTF-8 is replaced byte by byte, not once per sequence: E2 82 cut short by "<"
    // gives two &#65533; entities, and the "<" is still escaped as itself. Overlong forms,
    // surrogates and values above U+10FFFF count as malformed, so C0 AF never turns into a slash.
    EXPECT_EQ(HtmlEscape(row.input), row.expected);
  }
}

}  // namespace
}  // namespace orvel::server
