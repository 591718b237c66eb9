#pragma once
// Message framing of the requests a connection receives: which bytes are a
// request's head (its request line and header lines, into a RequestReader),
// which are its body, and which cannot be read safely. The socket layer
// hands over bytes as they arrive; the parser takes whole lines and body
// bytes from them and says what it found:
//   - complete: a head has ended (its empty line taken); the body, if any,
//     follows;
//   - need more: every whole line was taken, the rest is part of a line;
//   - error: the request cannot be read (RequestError), and nothing the
//     connection receives afterwards may be read as a request.
// However the bytes are split into arrivals, the outcome is the same.
//
// Pure: no socket, no loop. The parser keeps only the framing: where it
// stands in the stream of messages and how much body is left; the lines
// themselves are copied into the RequestReader. Whether a reply is under way
// is the connection's business, not the parser's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "server/reply_text.h"
#include "server/request_reader.h"

namespace orvel::server {

// Where the parser stands in the stream of requests: between two messages
// (awaiting a request line), reading a head's header lines, or reading a
// request body.
enum class ReceiveState : uint8_t { kBetweenRequests = 0, kHead = 1, kBody = 2 };

// The longest line (a request line or a header line, without its "\n") a
// request may hold. Real clients stay far below; a longer line cannot be
// read as its sender meant it.
inline constexpr size_t kMaxLineLength = 65536;

// Why a request cannot be read.
enum class RequestError {
  kNone,
  // A line longer than kMaxLineLength. Reading its tail as a line of its
  // own would act on bytes that a front end with a larger limit passed on
  // as part of one header.
  kLineTooLong,
  // More header lines or bytes than RequestReader's bounds (kMaxHeaderLines,
  // kMaxHeaderBytes): more than any real client sends.
  kHeaderTooLarge,
  // The body's framing cannot be trusted (RequestReader::Framing): a front
  // end that reads it another way would take the body, or part of it, for a
  // request of its own.
  kUntrustedFraming,
};

// The reply that refuses a request with `error`, or none when the connection
// just closes (kHeaderTooLarge): 400 Bad Request, except for a transfer
// coding on HTTP/1.1, which is a coding this server does not read (501); on
// HTTP/1.0, which knows no transfer codings, it is a malformed request (RFC
// 9112 sections 6.1 and 6.3).
std::optional<ErrorReply> RefusalFor(RequestError error, const RequestReader& request);

class RequestParser {
 public:
  enum class Status { kComplete, kNeedMore, kError };

  // `max_line_length` is for tests that reach the limit with short inputs.
  explicit RequestParser(size_t max_line_length = kMaxLineLength) : max_line_length_(max_line_length) {}
  struct Result {
    Status status;
    // Bytes taken from the start of the input: whole lines only.
    size_t consumed;
    RequestError error = RequestError::kNone;
  };

  // Reads lines from `received` (the bytes not taken yet) while awaiting a
  // request line (kBetweenRequests) or reading header lines (kHead):
  //   - a line is the bytes before a "\n", less one "\r" before it;
  //   - empty lines before a request line are skipped;
  //   - a request line starts a request in `request`; header lines follow
  //     it; the empty line after them completes the head;
  //   - a complete head with a Content-Length above 0 leaves the parser in
  //     kBody for that many body bytes (TakeBody), one without between
  //     requests again; both hold for every method (RFC 9112 section 6.3).
  // Errors: a line (or the start of one) longer than the line limit, a line
  // beyond the header bounds, an untrusted framing at the end of the head.
  // After an over-long request line `request` is cleared, so a refusal
  // answers as to a request without a version. After an error the parser
  // stays where it stopped; Reset() makes it await a request line again.
  // `server_port` is what RequestReader gives a Host value without a port.
  Result ParseHead(std::string_view received, RequestReader& request, std::string_view server_port);

  // Takes body bytes while in kBody: up to `available`, never beyond the
  // body's end; returns how many it took. The last one puts the parser
  // between requests: the next bytes are the next request.
  size_t TakeBody(size_t available);

  // Awaits a request line again, dropping any body still announced.
  void Reset();

  ReceiveState State() const { return state_; }
  // Body bytes still to come (0 outside kBody).
  int64_t BodyRemaining() const { return body_remaining_; }

 private:
  size_t max_line_length_;
  ReceiveState state_ = ReceiveState::kBetweenRequests;
  int64_t body_remaining_ = 0;
};

}  // namespace orvel::server
