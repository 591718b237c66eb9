/*
 * Builds the text of HTTP replies by appending to strings the caller owns. AppendReplyHead writes
 * the header lines in the order of the reply's form and calls the connection-line and date writers
 * in place, so one buffer takes the whole block. The error functions look up one constant page
 * through PageOf, and a page that names the request path passes it through AppendHtmlEscaped
 * first. The functions that return a std::string wrap the appending ones. The only state kept
 * between calls is the last date text, held per thread and so used without a lock.
 */
#include "server/reply_text.h"

#include <array>
#include <charconv>
#include <cstdio>

#include "platform/ascii_text.h"
#include "platform/utf8_decode.h"

namespace orvel::server {

namespace {

constexpr std::string_view kCrLf = "\r\n";

// ---- Error pages ------------------------------------------------------------

struct ErrorPage {
  // Must begin with a blank: ErrorStatus cuts off the first character without looking at it.
  std::string_view status_text;
  int status_code;
  std::string_view content_type;
  // The body is head + escaped path + tail, or head alone when it names no path.
  std::string_view head;
  bool names_path;
  std::string_view tail;
};

constexpr ErrorPage kBadRequest{
    " 400 Bad Request", 400, "text/html",
    "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD><BODY><H1>400 Bad Request</H1>The request could not be "
    "understood by the server due to malformed syntax.<P></BODY></HTML>\r\n",
    false, ""};
constexpr ErrorPage kForbidden{
    " 403 Forbidden", 403, "text/html",
    "<HTML><HEAD><TITLE>403 Forbidden</TITLE></HEAD><BODY><H1>403 Forbidden</H1>The requested URL ", true,
    " is Forbidden on this server.<P></BODY></HTML>\r\n"};
constexpr ErrorPage kNotFound{
    " 404 Not Found", 404, "text/html",
    "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>404 Not Found</H1>The requested URL ", true,
    " was not found on this server.<P></BODY></HTML>\r\n"};
constexpr ErrorPage kRangeNotSatisfiable{
    " 416 Requested range not satisfiable", 416, "text/html",
    "<HTML><HEAD><TITLE>416 Requested range not satisfiable</TITLE></HEAD><BODY><H1>416 Requested range not "
    "satisfiable</H1><P></BODY></HTML>\r\n",
    false, ""};
// The one page sent as plain text, with no line end after it, so a caller must take the type from
// ErrorContentType and not assume HTML.
constexpr ErrorPage kNotImplemented{" 501 Unimplemented", 501, "text/plain", "501 Unimplemented", false, ""};
constexpr ErrorPage kServiceUnavailable{
    " 503 Service Unavailable", 503, "text/html",
    "<HTML><HEAD><TITLE>503 Service Unavailable</TITLE></HEAD><BODY><H1>503 Service Unavailable</H1>The requested "
    "URL ",
    true, " cannot be served at the moment. Retry later.<P></BODY></HTML>\r\n"};

const ErrorPage& PageOf(ErrorReply reply) {
  switch (reply) {
    case ErrorReply::BadRequest:
      return kBadRequest;
    case ErrorReply::Forbidden:
      return kForbidden;
    case ErrorReply::NotFound:
      return kNotFound;
    case ErrorReply::RangeNotSatisfiable:
      return kRangeNotSatisfiable;
    case ErrorReply::NotImplemented:
      return kNotImplemented;
    case ErrorReply::ServiceUnavailable:
      return kServiceUnavailable;
  }
  // The switch has no default, so a compiler can warn when a new ErrorReply has no page; this
  // return covers a value outside the enumerators.
  return kBadRequest;
}

// ---- Dates ------------------------------------------------------------------

constexpr int64_t kSecondsPerDay = 86400;

struct CivilDate {
  // 64 bits wide, because a 64-bit count of seconds reaches about 292 billion years either way.
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// The proleptic Gregorian date of a day counted from 1 January 1970, for any
// day count a 64-bit time in seconds can give. Years are counted in 400-year
// eras of 146097 days, with the year starting on 1 March so that the leap day
// falls at its end.
CivilDate CivilFromDays(int64_t days) {
  int64_t z = days + 719468;  // days since 1 March of year 0
  // Division truncates toward zero, so a negative z is moved down first to get the floor: z = -1
  // becomes -146097, which gives era -1 and day_of_era 146096.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t day_of_era = z - era * 146097;  // 0..146096
  // Takes out the leap days passed so far, so that dividing by 365 gives 0 to 399. On the era's
  // last day, 146096 - 100 + 4 - 1 = 145999, which gives 399; without the last term it would give
  // 400.
  int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);  // 0..365
  // From March on, each five months hold 153 days. 1 January 1970 has day_of_year 306, so (1530 +
  // 2) / 153 = 10; the day is then 306 - 306 + 1 = 1 and the month 10 - 9 = 1.
  int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0..11, March first
  int day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  // January and February close a year that began the March before, so they belong to the next
  // civil year: 4 * 400 + 369 + 1 = 1970.
  return {era * 400 + year_of_era + (month <= 2 ? 1 : 0), month, day};
}

// HTML 4.01 entity names of the Latin-1 characters 160 to 255.
constexpr std::array<std::string_view, 96> kLatin1Entities{
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};

constexpr std::string_view kNbsp = "&nbsp;";

// An ASCII character that HTML escaping leaves as it is (a space is not
// counted: it may begin a run).
bool IsPlainAscii(char c) {
  // These cases must cover every ASCII character AppendHtmlEscaped treats specially; one left out
  // here would be copied unescaped in a run.
  switch (c) {
    case '"':
    case '&':
    case '\'':
    case '<':
    case '>':
    case '\t':
    case '\n':
    case ' ':
      return false;
    default:
      // Where char is signed, a byte such as 0xC3 is negative and would pass as below 0x80 without
      // the cast.
      return static_cast<unsigned char>(c) < 0x80;
  }
}

}  // namespace

void AppendConnectionHeaderLines(std::string& out, const KeepAliveState& state) {
  if (state.protocol_level == 11) {
    if (!state.stay_open) {
      out += "Connection: Close\r\n";
    } else if (state.client_keep_alive) {
      out += "Connection: Keep-Alive\r\n";
    }
  } else if (state.protocol_level == 10 && state.stay_open) {
    out += "Connection: Keep-Alive\r\n";
  }
  // Tested apart from the Connection line: a timeout of 0 drops only this line.
  if (state.stay_open && state.client_keep_alive && state.keep_alive_seconds != 0) {
    out += "Keep-Alive: timeout=";
    platform::AppendDecimal(out, state.keep_alive_seconds);
    out += ", max=";
    platform::AppendDecimal(out, state.requests_left);
    out += kCrLf;
  }
}

void AppendReplyHead(std::string& out, const ReplyHead& head) {
  // Each line's CR LF is written with the text that follows it, so a header
  // block takes as few appends as it can.
  out += head.version;
  out += ' ';
  out += head.status;
  // This form ignores the keep-alive, range, date and extra-line fields, and writes its own
  // closing empty line before returning.
  if (head.form == ReplyForm::kRefusal) {
    out += "\r\nContent-type: ";
    out += head.content_type;
    out += "\r\nContent-length: ";
    platform::AppendDecimal(out, head.content_length);
    out += "\r\n\r\n";
    return;
  }
  out += "\r\nContent-Type: ";
  out += head.content_type;
  if (head.form == ReplyForm::kStream) {
    // The connection writer may add no line at all, so the Content-Type line has to be ended here.
    out += kCrLf;
    if (head.keep_alive != nullptr) AppendConnectionHeaderLines(out, *head.keep_alive);
    out += "Content-Length: ";
    platform::AppendDecimal(out, head.content_length);
    out += kCrLf;
    // Copied unchanged: if the last of these lines lacked its CR LF, the one written below would
    // only end that line and the header block would stay open.
    out += head.extra_lines;
  } else {
    out += "\r\nContent-Length: ";
    platform::AppendDecimal(out, head.content_length);
    out += kCrLf;
    if (head.accept_ranges) out += "Accept-Ranges: bytes\r\n";
    if (head.content_range != nullptr) {
      out += "Content-Range: bytes ";
      AppendContentRangeText(out, *head.content_range, head.document_size);
      out += kCrLf;
    }
    if (head.has_last_modified) {
      out += "Last-Modified: ";
      AppendHttpDateText(out, head.last_modified);
      out += " GMT\r\n";
    }
    if (head.keep_alive != nullptr) AppendConnectionHeaderLines(out, *head.keep_alive);
  }
  // Both branches have ended their last line, so this CR LF forms the empty line that closes the
  // block.
  out += kCrLf;
}

std::string_view ErrorStatusText(ErrorReply reply) { return PageOf(reply).status_text; }

std::string_view ErrorStatus(ErrorReply reply) { return PageOf(reply).status_text.substr(1); }

std::string_view ErrorContentType(ErrorReply reply) { return PageOf(reply).content_type; }

int ErrorStatusCode(ErrorReply reply) { return PageOf(reply).status_code; }

std::string ErrorReplyBody(ErrorReply reply, std::string_view path) {
  std::string body;
  AppendErrorReplyBody(body, reply, path);
  return body;
}

void AppendErrorReplyBody(std::string& out, ErrorReply reply, std::string_view path) {
  const ErrorPage& page = PageOf(reply);
  out += page.head;
  if (page.names_path) {
    // The path is request data, so it must not reach the markup unescaped: "/a&b" is written as
    // "/a&amp;b".
    AppendHtmlEscaped(out, path);
    out += page.tail;
  }
}

namespace {
// Declared ahead because AppendHttpDateText calls it before its definition below.
void AppendHttpDateTextUncached(std::string& out, int64_t unix_seconds);
}  // namespace

std::string HttpDateText(int64_t unix_seconds) {
  std::string text;
  AppendHttpDateText(text, unix_seconds);
  return text;
}

void AppendHttpDateText(std::string& out, int64_t unix_seconds) {
  // Replies mostly carry the time of the same few files: the last text made
  // (per thread) is kept.
  struct CachedDate {
    int64_t unix_seconds = 0;
    std::string text;
  };
  thread_local CachedDate cached;
  // An empty text means nothing is cached yet; without this test the initial 0 would match 1
  // January 1970 and append nothing.
  if (!cached.text.empty() && cached.unix_seconds == unix_seconds) {
    out += cached.text;
    return;
  }
  // `out` may already hold other header lines, so only the part appended from here on goes into
  // the cache.
  const size_t begin = out.size();
  AppendHttpDateTextUncached(out, unix_seconds);
  cached.unix_seconds = unix_seconds;
  cached.text.assign(out, begin);
}

namespace {

void AppendHttpDateTextUncached(std::string& out, int64_t unix_seconds) {
  static constexpr std::string_view kDayNames = "MonTueWedThuFriSatSun";
  static constexpr std::string_view kMonthNames = "JanFebMarAprMayJunJulAugSepOctNovDec";
  constexpr int64_t kLastFourDigitYear = 9999;

  // Floor division, so that times before 1970 fall on the day they belong to.
  int64_t days = unix_seconds / kSecondsPerDay;
  int64_t second_of_day = unix_seconds % kSecondsPerDay;
  // For -1 the division gives day 0 and remainder -1; this turns them into day -1 and second
  // 86399, which is 31 December 1969, 23:59:59.
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --days;
  }
  CivilDate date = CivilFromDays(days);
  // 1 January 1970 was a Thursday, day 3 of a week that starts on Monday.
  int64_t weekday = ((days % 7) + 7 + 3) % 7;
  int hour = static_cast<int>(second_of_day / 3600);
  int minute = static_cast<int>(second_of_day / 60 % 60);
  int second = static_cast<int>(second_of_day % 60);

  // Each name takes three characters, so the index times 3 is its offset. Day -1 gives (-1 + 7 +
  // 3) % 7 = 2, offset 6, "Wed".
  std::string_view day_name = kDayNames.substr(static_cast<size_t>(weekday) * 3, 3);
  std::string_view month_name = kMonthNames.substr(static_cast<size_t>(date.month - 1) * 3, 3);
  if (date.year < 0 || date.year > kLastFourDigitYear) {
    // Rare years go through the formatted print: at most 5 + 3 + 4 + 20 (a
    // 64-bit year with its sign) + 9 characters.
    std::array<char, 64> buffer{};
    // The names are views into longer strings with no terminator of their own, so "%.3s" must stop
    // the print after three characters. The longest result, 41 characters, fits the buffer, so
    // `written` is the full length.
    int written = std::snprintf(buffer.data(), buffer.size(), "%.3s, %02d %.3s %.4lld %02d:%02d:%02d",
                                day_name.data(), date.day, month_name.data(), static_cast<long long>(date.year),
                                hour, minute, second);
    out.append(buffer.data(), static_cast<size_t>(written));
    return;
  }
  // "Www, DD Mon YYYY hh:mm:ss", written digit by digit: this runs for every
  // file reply.
  const auto year = static_cast<int>(date.year);
  // Exactly the 25 characters of the format, with no terminating NUL; the append below relies on
  // sizeof for the length.
  char text[25];
  // Holds for 0 to 99 only; 7 becomes "07".
  auto two_digits = [&text](size_t at, int value) {
    text[at] = static_cast<char>('0' + value / 10);
    text[at + 1] = static_cast<char>('0' + value % 10);
  };
  day_name.copy(text, 3);
  text[3] = ',';
  text[4] = ' ';
  two_digits(5, date.day);
  text[7] = ' ';
  month_name.copy(text + 8, 3);
  text[11] = ' ';
  // The range test above keeps both halves within two digits: 1970 gives 19 and 70, year 44 gives
  // 00 and 44.
  two_digits(12, year / 100);
  two_digits(14, year % 100);
  text[16] = ' ';
  two_digits(17, hour);
  text[19] = ':';
  two_digits(20, minute);
  text[22] = ':';
  two_digits(23, second);
  out.append(text, sizeof text);
}

}  // namespace

std::string HttpDateText(std::chrono::sys_seconds t) {
  return HttpDateText(static_cast<int64_t>(t.time_since_epoch().count()));
}

std::string HtmlEscape(std::string_view utf8) {
  std::string out;
  // Enough for text that needs no escaping; entities make the string grow further.
  out.reserve(utf8.size());
  AppendHtmlEscaped(out, utf8);
  return out;
}

void AppendHtmlEscaped(std::string& out, std::string_view utf8) {
  size_t i = 0;
  // Each pass takes a run of plain ASCII, a run of spaces or one decoded character, and moves `i`
  // on by at least one byte, so the loop ends.
  while (i < utf8.size()) {
    // ASCII that no rule below changes is copied in runs.
    size_t plain_end = i;
    while (plain_end < utf8.size() && IsPlainAscii(utf8[plain_end])) ++plain_end;
    if (plain_end > i) {
      out.append(utf8.substr(i, plain_end - i));
      i = plain_end;
      continue;
    }
    if (utf8[i] == ' ') {
      size_t run_end = utf8.find_first_not_of(' ', i);
      // A run that reaches the end of the text has no end position, so the text's size stands in
      // for it.
      size_t run = (run_end == std::string_view::npos ? utf8.size() : run_end) - i;
      if (run == 1) {
        out += ' ';
      } else {
        // Three spaces become two plain ones followed by two "&nbsp;".
        out.append(run - 1, ' ');
        for (size_t k = 0; k + 1 < run; ++k) out += kNbsp;
      }
      i += run;
      continue;
    }

    // A byte that begins no character stands alone, as U+FFFD.
    const platform::Utf8Char decoded = platform::DecodeUtf8(utf8.substr(i));
    // A reported length of 0 must count as one byte, or `i` would stay put and the loop would
    // never end.
    const size_t length = decoded.length == 0 ? 1 : decoded.length;
    const char32_t c = decoded.code_point;
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
        out += kNbsp;
        break;
      case '\n':
        out += "\n<BR>";
        break;
      default:
        if (c >= 256) {
          out += "&#";
          // The number is decimal: U+20AC is written as "&#8364;".
          out += std::to_string(static_cast<uint32_t>(c));
          out += ';';
        } else if (c >= 160) {
          out += '&';
          // The tests above keep the index within 0 to 95. U+00E9 is 233, and entry 233 - 160 = 73
          // is "eacute".
          out += kLatin1Entities[c - 160];
          out += ';';
        } else {
          // Below 160 and well-formed: the input bytes are the character.
          out += utf8.substr(i, length);
        }
        break;
    }
    i += length;
  }
}

}  // namespace orvel::server
