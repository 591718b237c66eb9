#include "server/reply_body.h"

namespace orvel::server {

void ReplyBody::Clear() {
  text_.clear();
  pieces_.clear();
  size_ = 0;
}

void ReplyBody::AddText(std::string_view text) {
  if (text.empty()) return;
  // Consecutive texts make one piece, so framing written in steps leaves in
  // one run.
  if (!pieces_.empty() && pieces_.back().kind == BodyPiece::kText) {
    pieces_.back().length += text.size();
  } else {
    pieces_.push_back({BodyPiece::kText, text_.size(), text.size()});
  }
  text_.append(text);
  size_ += text.size();
}

void ReplyBody::AddFileSpan(uint64_t offset, uint64_t length) {
  if (length == 0) return;
  pieces_.push_back({BodyPiece::kFile, offset, length});
  size_ += length;
}

std::string_view ReplyBody::TextOf(const BodyPiece& piece) const {
  return std::string_view(text_).substr(static_cast<size_t>(piece.offset), static_cast<size_t>(piece.length));
}

}  // namespace orvel::server
