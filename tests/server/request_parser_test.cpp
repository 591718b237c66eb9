// The framing of request streams, fed as a connection feeds it: every row is
// parsed whole, then split at each byte position (and, for short rows, one
// byte at a time), and every way of splitting must tell the same story:
// the same heads, the same bodies, the same error at the same request.

#include "server/request_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::server {
namespace {

constexpr std::string_view kServerPort = "8080";

std::string Describe(const RequestReader& request) {
  std::string text = "head " + std::string(request.Method()) + " " + std::string(request.Path());
  if (!request.Params().empty()) text += "?" + std::string(request.Params());
  text += " " + std::string(request.ReplyVersion());
  text += request.StayOpen ? " open" : " closing";
  text += " lines=" + std::to_string(request.HeaderLineCount());
  if (request.HasContentLength) text += " length=" + std::to_string(request.ContentLength);
  return text;
}

std::string DescribeError(RequestError error, const RequestReader& request) {
  std::string text = "error ";
  switch (error) {
    case RequestError::kNone: text += "none"; break;
    case RequestError::kLineTooLong: text += "line too long"; break;
    case RequestError::kHeaderTooLarge: text += "header too large"; break;
    case RequestError::kUntrustedFraming: text += "framing"; break;
  }
  const std::optional<ErrorReply> refusal = RefusalFor(error, request);
  text += refusal ? ", answered" + std::string(ErrorStatusText(*refusal)) + " as " + std::string(request.ReplyVersion())
                  : ", closed";
  return text;
}

// What a connection would see of `pieces` arriving one after another: each
// head, each body, the first error (after which nothing is read), and where
// the stream stood at its end. The receive buffer holds exactly the bytes
// not taken yet, as the socket layer's does.
std::vector<std::string> Transcript(const std::vector<std::string_view>& pieces) {
  RequestParser parser;
  // A fresh reader per row, in a buffer of its own, so that a view past its
  // end shows under the sanitizers.
  auto request = std::make_unique<RequestReader>();
  std::vector<std::string> events;
  std::string pending;
  std::string body;
  for (std::string_view piece : pieces) {
    pending += piece;
    for (bool progress = true; progress;) {
      progress = false;
      if (parser.State() == ReceiveState::kBody) {
        const size_t taken = parser.TakeBody(pending.size());
        body += pending.substr(0, taken);
        pending.erase(0, taken);
        progress = taken > 0;
        if (parser.State() != ReceiveState::kBody) {
          events.push_back("body " + body);
          body.clear();
        }
        continue;
      }
      // The whole buffer is copied into one of its exact size, so a read
      // beyond it is caught.
      const std::unique_ptr<char[]> exact(new char[pending.size()]);
      pending.copy(exact.get(), pending.size());
      const RequestParser::Result result =
          parser.ParseHead(std::string_view(exact.get(), pending.size()), *request, kServerPort);
      pending.erase(0, result.consumed);
      switch (result.status) {
        case RequestParser::Status::kNeedMore:
          break;
        case RequestParser::Status::kComplete:
          events.push_back(Describe(*request));
          progress = true;
          break;
        case RequestParser::Status::kError:
          events.push_back(DescribeError(result.error, *request));
          return events;
      }
    }
  }
  std::string end = "end in state " + std::to_string(static_cast<int>(parser.State())) + ", " + std::to_string(pending.size()) +
                    " bytes waiting";
  if (parser.State() == ReceiveState::kBody) end += ", body so far " + body;
  events.push_back(end);
  return events;
}

struct Row {
  std::string label;
  std::string input;
  std::vector<std::string> expected;
};

std::vector<Row> Rows() {
  const std::string planted = "GET /planted HTTP/1.1\r\n\r\n";
  const std::string long_line(kMaxLineLength - 1, 'p');  // with "\r", exactly the limit
  std::string many_lines = "GET /many HTTP/1.1\r\n";
  for (size_t i = 0; i <= kMaxHeaderLines; ++i) many_lines += "X: " + std::to_string(i) + "\r\n";
  many_lines += "\r\n";
  return {
      {"pipelined requests, blank lines between them, bare LF line ends",
       "\r\n\nGET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n\r\nget /b http/1.0\nConnection: keep-alive\n\n"
       "HEAD /c HTTP/1.1\r\nConnection: close\r\n\r\n",
       {"head GET /a?x=1 HTTP/1.1 open lines=1", "head GET /b HTTP/1.0 open lines=1",
        "head HEAD /c HTTP/1.1 closing lines=1", "end in state 0, 0 bytes waiting"}},
      {"a body on any method is a body, not a request",
       "POST /form HTTP/1.1\r\nContent-Length: " + std::to_string(planted.size()) + "\r\n\r\n" + planted +
           "GET /next HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + "HEAD /head HTTP/1.1\r\nContent-Length: 1\r\n\r\nxGET /last HTTP/1.1\r\n\r\n",
       {"head POST /form HTTP/1.1 open lines=1 length=" + std::to_string(planted.size()), "body " + planted,
        "head GET /next HTTP/1.1 open lines=1 length=3", "body abc", "head HEAD /head HTTP/1.1 open lines=1 length=1",
        "body x", "head GET /last HTTP/1.1 open lines=0", "end in state 0, 0 bytes waiting"}},
      {"a body cut short waits for the rest", "POST /f HTTP/1.1\r\nContent-Length: 10\r\n\r\nhalf",
       {"head POST /f HTTP/1.1 open lines=1 length=10", "end in state 2, 0 bytes waiting, body so far half"}},
      {"a head cut short waits for the rest", "GET /a HTTP/1.1\r\nHost: ex",
       {"end in state 1, 8 bytes waiting"}},
      {"a CR inside a line stays; only one before the LF goes", "GET /a\rb HTTP/1.1\r\r\nX: y\r\n\r\n",
       {"head GET /a\rb HTTP/1.1 open lines=1", "end in state 0, 0 bytes waiting"}},
      {"a line of exactly the limit is read", "GET /ok HTTP/1.1\r\nX" + long_line.substr(1) + "\r\n\r\n",
       {"head GET /ok HTTP/1.1 open lines=1", "end in state 0, 0 bytes waiting"}},
      {"an over-long header line ends the request",
       "GET /a HTTP/1.1\r\nX-Pad: " + long_line + "Range: bytes=0-4\r\n\r\n" + planted,
       {"error line too long, answered 400 Bad Request as HTTP/1.1"}},
      {"an over-long request line ends the request, answered as without a version",
       "GET /" + long_line + " HTTP/1.1\r\n\r\n" + planted,
       {"error line too long, answered 400 Bad Request as HTTP/1.0"}},
      {"an over-long line after a complete request", planted + std::string(kMaxLineLength + 1, 'z'),
       {"head GET /planted HTTP/1.1 open lines=0", "error line too long, answered 400 Bad Request as HTTP/1.0"}},
      {"too many header lines close without a reply", many_lines, {"error header too large, closed"}},
      {"any transfer coding is refused",
       "GET /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\n" + planted + "\r\n0\r\n\r\n",
       {"error framing, answered 501 Unimplemented as HTTP/1.1"}},
      {"a transfer coding on HTTP/1.0 is malformed",
       "POST /a HTTP/1.0\r\nContent-Length: 3\r\nTransfer-Encoding: identity\r\n\r\nabc",
       {"error framing, answered 400 Bad Request as HTTP/1.0"}},
      {"a signed length", "POST /a HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc" + planted,
       {"error framing, answered 400 Bad Request as HTTP/1.1"}},
      {"two lengths that differ", "GET /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nabc" + planted,
       {"error framing, answered 400 Bad Request as HTTP/1.1"}},
      {"a repeated length is one length",
       "POST /a HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 003\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n",
       {"head POST /a HTTP/1.1 open lines=2 length=3", "body abc", "head GET /b HTTP/1.1 open lines=0",
        "end in state 0, 0 bytes waiting"}},
      {"a well-formed version is echoed, anything else is not",
       "GET /a HTTP/1.9\r\n\r\nGET /b HTTP/1.1<script>\r\n\r\nGET /c\r\n\r\n",
       {"head GET /a HTTP/1.9 open lines=0", "head GET /b HTTP/1.1 open lines=0", "head GET /c HTTP/1.0 closing lines=0",
        "end in state 0, 0 bytes waiting"}},
  };
}

// Where a row is cut in two: every position of a short row; for a long row
// the positions near its start and end and a stride through the rest, since
// each cut re-reads up to a whole line.
std::vector<size_t> CutPositions(size_t size) {
  constexpr size_t kEveryPositionUpTo = 4096;
  constexpr size_t kStride = 997;
  std::vector<size_t> cuts;
  for (size_t k = 1; k < size; ++k) {
    if (size <= kEveryPositionUpTo || k < 200 || size - k < 200 || k % kStride == 0) cuts.push_back(k);
  }
  return cuts;
}

TEST(RequestParserTest, EveryRowTellsItsStory) {
  for (const Row& row : Rows()) EXPECT_EQ(Transcript({row.input}), row.expected) << row.label;
}

TEST(RequestParserTest, HowTheBytesArriveChangesNothing) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.label);
    const std::string_view input = row.input;
    for (size_t cut : CutPositions(input.size())) {
      ASSERT_EQ(Transcript({input.substr(0, cut), input.substr(cut)}), row.expected) << "cut at " << cut;
    }
    if (input.size() <= 4096) {
      std::vector<std::string_view> bytes;
      for (size_t i = 0; i < input.size(); ++i) bytes.push_back(input.substr(i, 1));
      EXPECT_EQ(Transcript(bytes), row.expected) << "one byte at a time";
    }
  }
}

TEST(RequestParserTest, ResetDropsTheBodyAndAwaitsARequestLine) {
  RequestParser parser;
  RequestReader request;
  const std::string head = "POST /a HTTP/1.1\r\nContent-Length: 100\r\n\r\n";
  ASSERT_EQ(parser.ParseHead(head, request, kServerPort).status, RequestParser::Status::kComplete);
  EXPECT_EQ(parser.State(), ReceiveState::kBody);
  EXPECT_EQ(parser.BodyRemaining(), 100);
  EXPECT_EQ(parser.TakeBody(40), 40u);
  EXPECT_EQ(parser.BodyRemaining(), 60);
  parser.Reset();
  EXPECT_EQ(parser.State(), ReceiveState::kBetweenRequests);
  EXPECT_EQ(parser.BodyRemaining(), 0);
  EXPECT_EQ(parser.TakeBody(10), 0u);
}

}  // namespace
}  // namespace orvel::server
