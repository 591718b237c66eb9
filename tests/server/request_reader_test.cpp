/*
 * Checks how RequestReader turns a request line and its header lines into a method, path, version,
 * named header fields and framing facts. The table test sends each row through one shared reader:
 * StartRequest first, then the header lines in order, then a comparison of everything the reader
 * exposes. Smaller tests pin the version echoed in replies and the limits on the number and total
 * bytes of header lines. The last test feeds lines from a seeded random generator and checks,
 * after every line, rules that must hold whatever the input.
 */
#include "server/request_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::server {
namespace {

// Fallback port handed to AddHeaderLine with every line. It shows up in HostPort when a Host line
// names no port: "Host: example.org" gives "8080", and so does an empty "Host:". Without a Host
// line HostPort is expected to stay empty.
constexpr std::string_view kServerPort = "8080";

// Every text the reader exposes besides the request line's, by name.
std::map<std::string, std::string> HeaderFields(const RequestReader& r) {
  // These keys are the ones a row's `fields` must use. The table test walks this map and looks
  // each key up in the row, so a key in a row that is not spelt as here would not be compared with
  // anything.
  return {
      {"ContentType", std::string(r.ContentType())},
      {"Accept", std::string(r.Accept())},
      {"Referer", std::string(r.Referer())},
      {"AcceptLanguage", std::string(r.AcceptLanguage())},
      {"AcceptEncoding", std::string(r.AcceptEncoding())},
      {"UserAgent", std::string(r.UserAgent())},
      {"Authorization", std::string(r.Authorization())},
      {"Cookie", std::string(r.Cookie())},
      {"Host", std::string(r.Host())},
      {"Connection", std::string(r.ConnectionHeader())},
      {"HostName", std::string(r.HostName())},
      {"HostPort", std::string(r.HostPort())},
      {"Range", std::string(r.RangeHeader())},
  };
}

// One request and what the reader must report after it. The defaults describe a plain "GET /
// HTTP/1.1" with no headers, so a row names only what differs. The rows use designated
// initializers, which C++ requires in declaration order; moving a member here means reordering the
// rows that set it.
struct RequestCase {
  std::string label;
  std::string request_line;
  // Without line ends, fed in this order. The order counts: "close" then "keep-alive" on HTTP/1.1
  // stays closed, while a repeated Accept keeps the later value.
  std::vector<std::string> headers;
  // Expected outcome.
  std::string method = "GET";
  std::string path = "/";
  std::string params = "";
  // Expected in upper case and trimmed of surrounding control characters, whatever the request
  // line held: "http/1.0" is reported as "HTTP/1.0". A missing version also reads "HTTP/1.0".
  std::string version = "HTTP/1.1";
  // 10 only when the version is exactly "HTTP/1.0"; any other token, even "B" or "HTTP/1.00",
  // counts as 11.
  int protocol_level = 11;
  bool stay_open = true;
  // Follows the latest Connection line and is separate from stay_open: on HTTP/1.1 "close" then
  // "keep-alive" gives true here but leaves stay_open false.
  bool client_keep_alive = false;
  bool body_wanted = true;
  // True as soon as the header appears, even with an unusable value. It tells "Content-Length: 0"
  // apart from no header, as both leave content_length at 0.
  bool has_content_length = false;
  // -1 marks a value that was refused: signs, hex, lists, an empty value, or anything above
  // 2147483647. A later valid line does not replace that -1, but of two valid values that differ
  // the later one is kept: 36 then 0 leaves 0.
  int64_t content_length = 0;
  // The fault kind and the number are checked separately, since a fault does not always spoil the
  // number: a transfer coding beside "Content-Length: 36" reports TransferCoding and still 36.
  FramingFault framing = FramingFault::None;
  // Header fields that must hold a value; every other one must be empty.
  std::map<std::string, std::string> fields = {};
};

// Longer than the 100 characters kept of a host port, so the cut is visible. It must stay above
// kRequestCases, whose rows copy it while being built: objects in one source file are initialized
// in the order of their definitions.
const std::string kLongPort(150, '7');

// The request line rows pin a split on spaces alone into method, target and version, with runs of
// spaces counting as one and later words ignored. So "GET /a b HTTP/1.1" gives path "/a" and
// version "B", and a leading space gives an empty method, which moves "GET" into the path. The
// target then splits at its first literal "?"; "%3F" is not decoded and does not split.
const std::vector<RequestCase> kRequestCases = {
    // Request line.
    {.label = "escapes untouched, split at ?",
     .request_line = "GET /a%20b%7B?q=%7Bx%7D&r=+ HTTP/1.1",
     .headers = {},
     .path = "/a%20b%7B",
     .params = "q=%7Bx%7D&r=+"},
    {.label = "literal ? inside a JSON path splits it",
     .request_line = "GET /{\"ovapp\":\"a?b\"} HTTP/1.1",
     .headers = {},
     .path = "/{\"ovapp\":\"a",
     .params = "b\"}"},
    {.label = "escaped ? keeps the JSON path whole",
     .request_line = "GET /{\"ovapp\":\"a%3Fb\"} HTTP/1.1",
     .headers = {},
     .path = "/{\"ovapp\":\"a%3Fb\"}"},
    {.label = "only the first ? splits",
     .request_line = "GET /p?a?b HTTP/1.1",
     .headers = {},
     .path = "/p",
     .params = "a?b"},
    {.label = "space inside the target ends it",
     .request_line = "GET /a b HTTP/1.1",
     .headers = {},
     .path = "/a",
     .version = "B"},
    {.label = "lower-case method and 1.0 version",
     .request_line = "get /x http/1.0",
     .headers = {},
     .path = "/x",
     .version = "HTTP/1.0",
     .protocol_level = 10,
     .stay_open = false},
    {.label = "lower-case 1.0 with Keep-Alive stays open",
     .request_line = "get /x http/1.0",
     .headers = {"Connection: Keep-Alive"},
     .path = "/x",
     .version = "HTTP/1.0",
     .protocol_level = 10,
     .stay_open = true,
     .client_keep_alive = true,
     .fields = {{"Connection", "Keep-Alive"}}},
    {.label = "no version means 1.0",
     .request_line = "GET /",
     .headers = {},
     .version = "HTTP/1.0",
     .protocol_level = 10,
     .stay_open = false},
    {.label = "method alone",
     .request_line = "OPTIONS",
     .headers = {},
     .method = "OPTIONS",
     .path = "",
     .version = "HTTP/1.0",
     .protocol_level = 10,
     .stay_open = false},
    {.label = "tab is no separator",
     .request_line = "GET\t/ HTTP/1.1",
     .headers = {},
     .method = "GET\t/",
     .path = "HTTP/1.1",
     .version = "HTTP/1.0",
     .protocol_level = 10,
     .stay_open = false},
    {.label = "leading space gives an empty method",
     .request_line = " GET / HTTP/1.1",
     .headers = {},
     .method = "",
     .path = "GET",
     .version = "/"},
    {.label = "runs of spaces and words after the version",
     .request_line = "POST   /x   HTTP/1.1   extra words",
     .headers = {},
     .method = "POST",
     .path = "/x"},
    {.label = "version trimmed of control characters",
     .request_line = "GET / \x01HTTP/1.0\r",
     .headers = {},
     .version = "HTTP/1.0",
     .protocol_level = 10,
     .stay_open = false},
    {.label = "other version numbers count as 1.1",
     .request_line = "GET / HTTP/1.00",
     .headers = {},
     .version = "HTTP/1.00"},
    {.label = "HEAD wants no body",
     .request_line = "head / HTTP/1.1",
     .headers = {},
     .method = "HEAD",
     .body_wanted = false},

    // Connection header.
    {.label = "1.1 close",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Connection: close"},
     .stay_open = false,
     .fields = {{"Connection", "close"}}},
    {.label = "1.1 Close in any case",
     .request_line = "GET / HTTP/1.1",
     .headers = {"CONNECTION: CLOSE"},
     .stay_open = false,
     .fields = {{"Connection", "CLOSE"}}},
    {.label = "1.1 keep-alive",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Connection: keep-alive"},
     .client_keep_alive = true,
     .fields = {{"Connection", "keep-alive"}}},
    {.label = "1.1 list of both words matches neither",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Connection: keep-alive, close"},
     .fields = {{"Connection", "keep-alive, close"}}},
    {.label = "1.1 keep-alive after close does not reopen",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Connection: close", "Connection: keep-alive"},
     .stay_open = false,
     .client_keep_alive = true,
     .fields = {{"Connection", "keep-alive"}}},
    {.label = "1.0 keep-alive",
     .request_line = "GET / HTTP/1.0",
     .headers = {"Connection: keep-alive"},
     .version = "HTTP/1.0",
     .protocol_level = 10,
     .stay_open = true,
     .client_keep_alive = true,
     .fields = {{"Connection", "keep-alive"}}},
    {.label = "1.0 list of both words",
     .request_line = "GET / HTTP/1.0",
     .headers = {"Connection: keep-alive, close"},
     .version = "HTTP/1.0",
     .protocol_level = 10,
     .stay_open = false,
     .fields = {{"Connection", "keep-alive, close"}}},
    {.label = "1.0 keep-alive then close",
     .request_line = "GET / HTTP/1.0",
     .headers = {"Connection: Keep-Alive", "Connection: close"},
     .version = "HTTP/1.0",
     .protocol_level = 10,
     .stay_open = false,
     .fields = {{"Connection", "close"}}},
    {.label = "1.0 keep-alive with a trailing space is not keep-alive",
     .request_line = "GET / HTTP/1.0",
     .headers = {"Connection: keep-alive "},
     .version = "HTTP/1.0",
     .protocol_level = 10,
     .stay_open = false,
     .fields = {{"Connection", "keep-alive "}}},

    // Host header.
    {.label = "host with port",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Host: example.org:8081"},
     .fields = {{"Host", "example.org:8081"}, {"HostName", "example.org"}, {"HostPort", "8081"}}},
    {.label = "host without port takes the server's",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Host: example.org"},
     .fields = {{"Host", "example.org"}, {"HostName", "example.org"}, {"HostPort", "8080"}}},
    {.label = "host port cut at 100 characters",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Host: h:" + kLongPort},
     .fields = {{"Host", "h:" + kLongPort}, {"HostName", "h"}, {"HostPort", kLongPort.substr(0, 100)}}},
    {.label = "host split at its first colon",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Host: [::1]:80"},
     .fields = {{"Host", "[::1]:80"}, {"HostName", "["}, {"HostPort", ":1]:80"}}},
    {.label = "empty host",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Host:"},
     .fields = {{"HostPort", "8080"}}},

    // Recognition.
    {.label = "every plain header to its field",
     .request_line = "POST /f HTTP/1.1",
     .headers = {"Content-Type: text/plain", "Accept: */*", "Referer: http://r/", "Accept-Language: de",
                 "Accept-Encoding: gzip", "User-Agent: UA/1", "Authorization: Basic eA==", "Cookie: a=b"},
     .method = "POST",
     .path = "/f",
     .fields = {{"ContentType", "text/plain"},
                {"Accept", "*/*"},
                {"Referer", "http://r/"},
                {"AcceptLanguage", "de"},
                {"AcceptEncoding", "gzip"},
                {"UserAgent", "UA/1"},
                {"Authorization", "Basic eA=="},
                {"Cookie", "a=b"}}},
    {.label = "names match in any case",
     .request_line = "GET / HTTP/1.1",
     .headers = {"CONTENT-TYPE: a", "user-agent: b", "cOoKiE: c"},
     .fields = {{"ContentType", "a"}, {"UserAgent", "b"}, {"Cookie", "c"}}},
    {.label = "repeated header overwrites",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Accept: first", "Accept: second"},
     .fields = {{"Accept", "second"}}},
    {.label = "folded lines are not recognised",
     .request_line = "GET / HTTP/1.1",
     .headers = {"User-Agent: x", " Accept: y", "\tReferer: z"},
     .fields = {{"UserAgent", "x"}}},
    {.label = "only spaces before the value are skipped, trailing kept",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Referer:   http://x/  ", "Accept:\ttext", "Cookie:"},
     .fields = {{"Referer", "http://x/  "}, {"Accept", "\ttext"}}},
    {.label = "names that merely begin alike are not recognised",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Content-Typed: x", "Accept-Charset: utf-8", "Hosting: h", "NoColonHere", "Accept : spaced"},
     .fields = {}},
    {.label = "range trimmed, last one kept",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Range: bytes=9-", "range:   \tbytes=0-5 \t "},
     .fields = {{"Range", "bytes=0-5"}}},

    // Content-Length.
    {.label = "content-length decimal",
     .request_line = "POST / HTTP/1.1",
     .headers = {"Content-Length:   5000"},
     .method = "POST",
     .has_content_length = true,
     .content_length = 5000},
    {.label = "content-length 0",
     .request_line = "POST / HTTP/1.1",
     .headers = {"Content-Length: 0"},
     .method = "POST",
     .has_content_length = true,
     .content_length = 0},
    {.label = "content-length non-numeric",
     .request_line = "POST / HTTP/1.1",
     .headers = {"content-length: abc"},
     .method = "POST",
     .has_content_length = true,
     .content_length = -1,
     .framing = FramingFault::InvalidLength},
    {.label = "content-length with a sign",
     .request_line = "POST / HTTP/1.1",
     .headers = {"Content-Length: +36"},
     .method = "POST",
     .has_content_length = true,
     .content_length = -1,
     .framing = FramingFault::InvalidLength},
    {.label = "content-length negative",
     .request_line = "POST / HTTP/1.1",
     .headers = {"Content-Length: -5"},
     .method = "POST",
     .has_content_length = true,
     .content_length = -1,
     .framing = FramingFault::InvalidLength},
    {.label = "content-length minus zero",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Content-Length: -0"},
     .has_content_length = true,
     .content_length = -1,
     .framing = FramingFault::InvalidLength},
    {.label = "content-length hexadecimal",
     .request_line = "POST / HTTP/1.1",
     .headers = {"Content-Length: 0x24"},
     .method = "POST",
     .has_content_length = true,
     .content_length = -1,
     .framing = FramingFault::InvalidLength},
    {.label = "content-length with a dollar prefix",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Content-Length: $24"},
     .has_content_length = true,
     .content_length = -1,
     .framing = FramingFault::InvalidLength},
    {.label = "content-length as a list",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Content-Length: 36, 36"},
     .has_content_length = true,
     .content_length = -1,
     .framing = FramingFault::InvalidLength},
    {.label = "content-length empty",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Content-Length:"},
     .has_content_length = true,
     .content_length = -1,
     .framing = FramingFault::InvalidLength},
    {.label = "content-length largest 32-bit value",
     .request_line = "POST / HTTP/1.1",
     .headers = {"Content-Length: 2147483647"},
     .method = "POST",
     .has_content_length = true,
     .content_length = 2147483647},
    {.label = "content-length beyond 32 bits",
     .request_line = "POST / HTTP/1.1",
     .headers = {"Content-Length: 2147483648"},
     .method = "POST",
     .has_content_length = true,
     .content_length = -1,
     .framing = FramingFault::InvalidLength},
    {.label = "content-length with leading zeros and spaces or tabs around it",
     .request_line = "POST / HTTP/1.1",
     .headers = {"Content-Length: \t0036 \t"},
     .method = "POST",
     .has_content_length = true,
     .content_length = 36},
    {.label = "content-length repeated with the same value",
     .request_line = "POST / HTTP/1.1",
     .headers = {"Content-Length: 36", "content-length: 036"},
     .method = "POST",
     .has_content_length = true,
     .content_length = 36},
    {.label = "content-length repeated with another value",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Content-Length: 36", "Content-Length: 0"},
     .has_content_length = true,
     .content_length = 0,
     .framing = FramingFault::ConflictingLengths},
    {.label = "an invalid content-length is not mended by a valid one",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Content-Length: x", "Content-Length: 5"},
     .has_content_length = true,
     .content_length = -1,
     .framing = FramingFault::InvalidLength},

    // Transfer-Encoding.
    {.label = "any transfer coding",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Transfer-Encoding: chunked"},
     .framing = FramingFault::TransferCoding},
    {.label = "transfer coding beside a content-length",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Content-Length: 36", "transfer-encoding: identity"},
     .has_content_length = true,
     .content_length = 36,
     .framing = FramingFault::TransferCoding},
    {.label = "an empty transfer coding",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Transfer-Encoding:"},
     .framing = FramingFault::TransferCoding},
    {.label = "a name that merely begins alike is no transfer coding",
     .request_line = "GET / HTTP/1.1",
     .headers = {"Transfer-Encodings: chunked", " Transfer-Encoding: chunked"}},
};

// All rows run through one reader, one after another, so that a field left
// over from an earlier request shows up as a wrong value in a later one.
TEST(RequestReaderTest, ParsesRequestLinesAndHeaders) {
  RequestReader reader;
  for (int pass = 0; pass < 2; ++pass) {
    for (const RequestCase& c : kRequestCases) {
      SCOPED_TRACE(c.label);
      // The reader must copy what it keeps: the fed buffers are overwritten
      // before anything is checked.
      std::vector<std::string> fed{c.request_line};
      reader.StartRequest(fed.back());
      for (const std::string& header : c.headers) {
        // Growing the vector may also move the strings fed earlier, so a view the reader kept into
        // one of them could dangle even before the overwrite below.
        fed.push_back(header);
        // The port is passed as a temporary that is gone after this statement, so the "8080"
        // expected in HostPort later proves that the reader copied it. ASSERT rather than EXPECT,
        // as the checks below make no sense once a line was refused.
        ASSERT_EQ(reader.AddHeaderLine(fed.back(), std::string(kServerPort)), HeaderOutcome::Stored);
      }
      // The length is kept so that the characters change in place: a view still pointing there
      // would read "#" instead of the expected text.
      for (std::string& line : fed) line.assign(line.size(), '#');

      EXPECT_EQ(reader.Method(), c.method);
      EXPECT_EQ(reader.Path(), c.path);
      EXPECT_EQ(reader.Params(), c.params);
      EXPECT_EQ(reader.Version(), c.version);
      EXPECT_EQ(reader.ProtocolLevel, c.protocol_level);
      EXPECT_EQ(reader.StayOpen, c.stay_open);
      EXPECT_EQ(reader.ClientKeepAlive, c.client_keep_alive);
      EXPECT_EQ(reader.BodyWanted, c.body_wanted);
      EXPECT_EQ(reader.HasContentLength, c.has_content_length);
      EXPECT_EQ(reader.ContentLength, c.content_length);
      EXPECT_EQ(reader.Framing, c.framing);
      for (const auto& [name, value] : HeaderFields(reader)) {
        // A field the row does not list is compared with "". This catches a value stored under the
        // wrong field as well as one left from the row before: the row "empty host" lists only
        // HostPort, so Host and HostName must be empty.
        auto expected = c.fields.find(name);
        EXPECT_EQ(value, expected == c.fields.end() ? "" : expected->second) << name;
      }
      // Every line counts and is kept verbatim, recognised or not: "NoColonHere" and folded lines
      // too. The count is asserted first because the loop below reads by index up to the row's own
      // count.
      ASSERT_EQ(reader.HeaderLineCount(), c.headers.size());
      for (size_t i = 0; i < c.headers.size(); ++i) EXPECT_EQ(reader.HeaderLine(i), c.headers[i]);
    }
    // The second pass runs on a reader whose memory was released.
    reader.Reset();
  }
}

// Three outcomes are pinned. A token of the form HTTP/digit.digit is echoed in upper case, even
// "HTTP/2.0"; a missing version gives "HTTP/1.0"; anything else gives "HTTP/1.1". In
// "HTTP/1.1\rSet-Cookie:a=b" no space ends the token, so all of it is the version, it does not
// have the form, and none of the text after the CR reaches the reply version. "HTTP/1.0\t" passes
// because the tab is trimmed first.
TEST(RequestReaderTest, ReplyVersionEchoesOnlyAWellFormedToken) {
  struct VersionCase {
    std::string request_line;
    std::string_view reply_version;
  };
  const VersionCase cases[] = {
      {"GET / HTTP/1.1", "HTTP/1.1"},
      {"GET / http/1.0", "HTTP/1.0"},
      {"GET / HTTP/1.9", "HTTP/1.9"},
      {"GET / HTTP/2.0", "HTTP/2.0"},
      {"GET /", "HTTP/1.0"},
      {"GET / HTTP/1.1\rSet-Cookie:a=b", "HTTP/1.1"},
      {"GET / HTTP/1.1<script>", "HTTP/1.1"},
      {"GET / HTTP/1.1\x1b[2J", "HTTP/1.1"},
      {"GET / HTTP/11.1", "HTTP/1.1"},
      {"GET / HTTP/1.", "HTTP/1.1"},
      {"GET / HTTP/a.b", "HTTP/1.1"},
      {"GET / HTTPS/1.1", "HTTP/1.1"},
      {"GET / garbage", "HTTP/1.1"},
      {"GET / HTTP/1.0\t", "HTTP/1.0"},
  };
  RequestReader reader;
  for (const VersionCase& c : cases) {
    // There is no Reset between cases, so StartRequest alone must replace the old version: "GET /"
    // comes right after "HTTP/2.0" and would show a leftover.
    reader.StartRequest(c.request_line);
    EXPECT_EQ(reader.ReplyVersion(), c.reply_version) << c.request_line;
  }
}

TEST(RequestReaderTest, HeaderLineCountBound) {
  RequestReader reader;
  reader.StartRequest("GET / HTTP/1.1");
  // Fills the count limit exactly. The lines add up to 10890 bytes at 1000 lines, so
  // kMaxHeaderBytes has to stay above that for the count, not the size, to be what refuses the
  // next line.
  for (size_t i = 0; i < kMaxHeaderLines; ++i) {
    ASSERT_EQ(reader.AddHeaderLine("X-Line: " + std::to_string(i), kServerPort), HeaderOutcome::Stored) << i;
  }
  // The line over the bound is neither stored nor recognised.
  EXPECT_EQ(reader.AddHeaderLine("Connection: close", kServerPort), HeaderOutcome::TooLarge);
  EXPECT_EQ(reader.HeaderLineCount(), kMaxHeaderLines);
  // "Connection: close" was a useful line to refuse because it would leave two traces: its text
  // here, and StayOpen turned false, which is true by default on HTTP/1.1.
  EXPECT_EQ(reader.ConnectionHeader(), "");
  EXPECT_TRUE(reader.StayOpen);
  // The literal ties the test to a limit of 1000: the last line stored carries the number
  // kMaxHeaderLines - 1. A change of the constant needs a change here.
  EXPECT_EQ(reader.HeaderLine(kMaxHeaderLines - 1), "X-Line: 999");

  // The next request starts with a fresh count.
  reader.StartRequest("GET / HTTP/1.1");
  EXPECT_EQ(reader.AddHeaderLine("Accept: a", kServerPort), HeaderOutcome::Stored);
  EXPECT_EQ(reader.HeaderLineCount(), 1u);
}

TEST(RequestReaderTest, HeaderByteBound) {
  RequestReader reader;
  reader.StartRequest("GET / HTTP/1.1");
  std::string half(kMaxHeaderBytes / 2, 'a');
  // Taking the rest from half.size() makes the two lines add up to one byte below the limit for
  // odd limits too: 101 would give 50 and 50. The other letter lets the check of HeaderLine(1)
  // notice text taken from the wrong place.
  std::string rest(kMaxHeaderBytes - half.size() - 1, 'b');
  EXPECT_EQ(reader.AddHeaderLine(half, kServerPort), HeaderOutcome::Stored);
  EXPECT_EQ(reader.AddHeaderLine(rest, kServerPort), HeaderOutcome::Stored);
  // One byte is left: a two-byte line is refused, a one-byte line fills it.
  EXPECT_EQ(reader.AddHeaderLine(std::string("cd"), kServerPort), HeaderOutcome::TooLarge);
  // Fits only if the refused "cd" added nothing to the running total.
  EXPECT_EQ(reader.AddHeaderLine(std::string("c"), kServerPort), HeaderOutcome::Stored);
  EXPECT_EQ(reader.AddHeaderLine(std::string("d"), kServerPort), HeaderOutcome::TooLarge);
  // An empty line adds no bytes; the connection never feeds one, but it stays harmless.
  EXPECT_EQ(reader.AddHeaderLine(std::string(), kServerPort), HeaderOutcome::Stored);
  // The two halves, "c" and the empty line; the two refused lines are not counted.
  EXPECT_EQ(reader.HeaderLineCount(), 4u);
  EXPECT_EQ(reader.HeaderLine(1), rest);

  reader.StartRequest("GET / HTTP/1.1");
  EXPECT_EQ(reader.AddHeaderLine(std::string(kMaxHeaderBytes + 1, 'x'), kServerPort), HeaderOutcome::TooLarge);
  // A single line may use the whole limit. This also shows that StartRequest set the byte total
  // back to zero and that the refused line before it left the total alone.
  EXPECT_EQ(reader.AddHeaderLine(std::string(kMaxHeaderBytes, 'x'), kServerPort), HeaderOutcome::Stored);
}

// Looks for ASCII letters only and ignores the locale, so bytes above 127, which the random lines
// contain, do not count as lower case.
bool HasLowerCaseLetter(std::string_view text) {
  return text.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos;
}

// Random lines, biased towards the characters and names the parser looks
// for, must leave the reader in a consistent state.
TEST(RequestReaderTest, RandomLinesKeepTheReaderConsistent) {
  // Header names end in their colon so that whatever piece follows becomes the value:
  // "content-length:" before "99999999999" gives a length beyond 32 bits, and "host: a:" before
  // several long pieces gives a port over the 100 character cut.
  static constexpr std::string_view kPieces[] = {
      " ",       ":",           "?",         "\t",         "\r",       "http/1.0", "HTTP/1.1", "GET",
      "head",    "Host:",       "host: a:",  "Connection:", "close",    "Keep-Alive", "Range:", "content-length:",
      "0x1F",    "-",           "99999999999", "Accept:",  "Cookie:",  "\xC3\xA9", "\xFF",     "/",
  };
  // A fixed seed makes a failure repeat at the same step. The output of mt19937 is set by the C++
  // standard and is reduced with % rather than a distribution, whose results may differ between
  // libraries. Adding or moving a draw changes all lines after it.
  std::mt19937 random(20240611);
  auto random_line = [&] {
    std::string line;
    // 0 to 11 pieces, so some lines are empty. The longest piece has 15 characters, which keeps a
    // line within 165 bytes.
    size_t pieces = random() % 12;
    for (size_t i = 0; i < pieces; ++i) {
      // About one piece in three is a single byte of any value, including NUL, CR and LF.
      if (random() % 3 == 0) {
        line += static_cast<char>(random() % 256);
      } else {
        line += kPieces[random() % std::size(kPieces)];
      }
    }
    return line;
  };

  RequestReader reader;
  std::vector<std::string> fed;
  for (int i = 0; i < 4000; ++i) {
    std::string line = random_line();
    // The empty check makes the first step a request line, so no header line is added before
    // StartRequest. After that `fed` always holds at least the request line.
    if (fed.empty() || random() % 6 == 0) {
      // Only header lines are fed empty here; an empty request line is replaced.
      if (line.empty()) line = "GET";
      reader.StartRequest(line);
      fed.clear();
      EXPECT_EQ(reader.HeaderLineCount(), 0u);
    } else {
      // A new request starts on about one step in six, so about five header lines follow each
      // request line, well below both limits. Making requests much longer could bring a correct
      // TooLarge and fail here.
      ASSERT_EQ(reader.AddHeaderLine(line, kServerPort), HeaderOutcome::Stored);
    }
    // The request line sits at index 0 and the headers from 1, hence the +1 in the count and index
    // checks below.
    fed.push_back(line);

    ASSERT_TRUE(reader.ProtocolLevel == 10 || reader.ProtocolLevel == 11);
    // Checked as an equivalence: level 10 with another version fails, and so does "HTTP/1.0" with
    // level 11.
    EXPECT_EQ(reader.ProtocolLevel == 10, reader.Version() == "HTTP/1.0");
    EXPECT_FALSE(reader.Version().empty());
    EXPECT_FALSE(HasLowerCaseLetter(reader.Method()));
    EXPECT_FALSE(HasLowerCaseLetter(reader.Version()));
    EXPECT_EQ(reader.Method().find(' '), std::string_view::npos);
    EXPECT_EQ(reader.Path().find_first_of(" ?"), std::string_view::npos);
    // Unlike the path, the parameters may hold "?", since only the first one splits: "/p?a?b"
    // gives "a?b".
    EXPECT_EQ(reader.Params().find(' '), std::string_view::npos);
    EXPECT_EQ(reader.BodyWanted, reader.Method() != "HEAD");
    EXPECT_LE(reader.HostPort().size(), kMaxHostPortLength);
    EXPECT_GE(reader.ContentLength, std::numeric_limits<int32_t>::min());
    EXPECT_LE(reader.ContentLength, std::numeric_limits<int32_t>::max());
    // On 1.0 the connection stays open only through keep-alive, so the two flags agree. On 1.1
    // they may differ: with no Connection line StayOpen is true and ClientKeepAlive false.
    if (reader.ProtocolLevel == 10) {
      EXPECT_EQ(reader.StayOpen, reader.ClientKeepAlive);
    }
    ASSERT_EQ(reader.HeaderLineCount() + 1, fed.size());
    // All lines of the request are compared again after each step, so a new line that disturbs an
    // earlier one is caught at the step that did it.
    for (size_t k = 0; k < reader.HeaderLineCount(); ++k) ASSERT_EQ(reader.HeaderLine(k), fed[k + 1]);
  }
}

}  // namespace
}  // namespace orvel::server
