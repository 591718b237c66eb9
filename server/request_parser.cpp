/*
 * Cuts a connection's bytes into requests. ParseHead passes whole lines to a RequestReader until
 * the head ends, and TakeBody then counts off the body that the head announced. The state left by
 * one call decides what the next may take, so a body must be used up before further lines are
 * parsed. RefusalFor turns a parse error into the reply to send, if there is one.
 */
#include "server/request_parser.h"

#include <algorithm>
#include <cstring>

namespace orvel::server {

std::optional<ErrorReply> RefusalFor(RequestError error, const RequestReader& request) {
  switch (error) {
    case RequestError::kNone:
    case RequestError::kHeaderTooLarge:
      return std::nullopt;
    case RequestError::kLineTooLong:
      return ErrorReply::BadRequest;
    case RequestError::kUntrustedFraming:
      return request.Framing == FramingFault::TransferCoding && request.ProtocolLevel == 11
                 ? ErrorReply::NotImplemented
                 : ErrorReply::BadRequest;
  }
  return ErrorReply::BadRequest;
}

RequestParser::Result RequestParser::ParseHead(std::string_view received, RequestReader& request,
                                               std::string_view server_port) {
  size_t pos = 0;
  while (state_ == ReceiveState::kBetweenRequests || state_ == ReceiveState::kHead) {
    const std::string_view rest = received.substr(pos);
    const void* newline = std::memchr(rest.data(), '\n', rest.size());
    const size_t length = newline != nullptr ? static_cast<size_t>(static_cast<const char*>(newline) - rest.data())
                                             : rest.size();
    // Tested before the missing newline is, so an unfinished line is refused as soon as its start
    // passes the limit.
    if (length > max_line_length_) {
      if (state_ == ReceiveState::kBetweenRequests) request.Clear();
      return {Status::kError, pos, RequestError::kLineTooLong};
    }
    // The unfinished line is not counted in `pos`; the caller must pass it again with the bytes
    // that follow.
    if (newline == nullptr) return {Status::kNeedMore, pos};
    std::string_view line = rest.substr(0, length);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos += length + 1;

    if (state_ == ReceiveState::kBetweenRequests) {
      if (line.empty()) continue;
      request.StartRequest(line);
      state_ = ReceiveState::kHead;
      continue;
    }
    if (!line.empty()) {
      if (request.AddHeaderLine(line, server_port) == HeaderOutcome::TooLarge)
        return {Status::kError, pos, RequestError::kHeaderTooLarge};
      continue;
    }
    // The empty line: the head is complete.
    if (request.Framing != FramingFault::None) return {Status::kError, pos, RequestError::kUntrustedFraming};
    body_remaining_ = std::max<int64_t>(request.ContentLength, 0);
    state_ = body_remaining_ > 0 ? ReceiveState::kBody : ReceiveState::kBetweenRequests;
    return {Status::kComplete, pos};
  }
  // Reached only when the parser was in kBody on entry; nothing is taken.
  return {Status::kNeedMore, pos};
}

size_t RequestParser::TakeBody(size_t available) {
  if (state_ != ReceiveState::kBody) return 0;
  // With 10 bytes available and 4 left, this takes 4; the other 6 belong to the next request.
  const size_t taken = static_cast<size_t>(std::min<uint64_t>(available, static_cast<uint64_t>(body_remaining_)));
  body_remaining_ -= static_cast<int64_t>(taken);
  if (body_remaining_ == 0) state_ = ReceiveState::kBetweenRequests;
  return taken;
}

void RequestParser::Reset() {
  state_ = ReceiveState::kBetweenRequests;
  body_remaining_ = 0;
}

}  // namespace orvel::server
