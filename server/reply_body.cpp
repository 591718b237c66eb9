/*
 * Builds a reply body as an ordered list of text runs and file spans, and works out where a block
 * of it ends.
 */
#include "server/reply_body.h"

#include <algorithm>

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
    // The offset is the text's length before the append below, so this must come first.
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

uint64_t ReplyBody::BlockEnd(uint64_t from, uint64_t count, uint64_t sent_whole_above) const {
  // Comparing count with the bytes left avoids overflow in from + count.
  const uint64_t end = count < size_ - std::min(from, size_) ? from + count : size_;
  uint64_t piece_begin = 0;
  for (const BodyPiece& piece : pieces_) {
    const uint64_t piece_end = piece_begin + piece.length;
    if (end < piece_end) {
      // The block ends inside this piece (not at its start).
      const bool inside = end > piece_begin;
      // With 50 bytes of text, then a file piece of 1000 and a threshold of 500, a block of 200
      // from 0 ends at 1050.
      return inside && piece.kind == BodyPiece::kFile && piece.length > sent_whole_above ? piece_end : end;
    }
    piece_begin = piece_end;
  }
  return end;
}

std::string_view ReplyBody::TextOf(const BodyPiece& piece) const {
  return std::string_view(text_).substr(static_cast<size_t>(piece.offset), static_cast<size_t>(piece.length));
}

}  // namespace orvel::server
