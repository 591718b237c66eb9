#pragma once
// A reply body as the pieces the socket layer's send queue takes: runs of
// bytes the body holds itself (a text reply's body, the framing of a
// multipart reply) and spans of the document file (the whole file, or the
// ranges asked for). The file is never read into the body; its spans go to
// the queue as file spans, so a large file never passes through memory.
//
// Pure: the body only records positions; the file it refers to is the
// reply's, opened by the connection. Clear() keeps the capacity, so replies
// in steady state build their bodies without allocating.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::server {

struct BodyPiece {
  enum Kind : uint8_t { kText, kFile };
  Kind kind;
  // Where the piece's bytes start: in the body's own text, or in the file.
  uint64_t offset;
  uint64_t length;
};

// One piece as far as it lies in a stretch of the body: `text` holds the
// bytes of a text piece; a file piece is `length` bytes of the file from
// `file_offset`. `piece_length` is the length of the whole piece, which may
// be longer than the stretch.
struct BodySlice {
  BodyPiece::Kind kind;
  std::string_view text;
  uint64_t file_offset;
  uint64_t length;
  uint64_t piece_length;
};

class ReplyBody {
 public:
  void Clear();
  // Appends bytes of the body's own; empty text adds nothing.
  void AddText(std::string_view text);
  // Appends `length` bytes of the file from `offset`; a zero length adds nothing.
  void AddFileSpan(uint64_t offset, uint64_t length);

  uint64_t Size() const { return size_; }
  const std::vector<BodyPiece>& Pieces() const { return pieces_; }
  // The bytes of a text piece.
  std::string_view TextOf(const BodyPiece& piece) const;
  // Bytes kept allocated for the text and the piece list.
  size_t Capacity() const { return text_.capacity() + pieces_.capacity() * sizeof(BodyPiece); }

  // Where a block of the body that starts at `from` and holds `count` bytes
  // ends: at from + count, except that a block ending inside a file piece
  // longer than `sent_whole_above` ends with that piece, and no block ends
  // past Size(). Such pieces go out with sendfile, which takes a span of any
  // length without memory of this process, so a large file leaves as one
  // span instead of one span per block.
  uint64_t BlockEnd(uint64_t from, uint64_t count, uint64_t sent_whole_above) const;
  // Calls `visit` with each slice of the stretch [from, from + count) of the
  // body, in order. A stretch reaching past the end stops at the end.
  template <class Visit>
  void ForEachSlice(uint64_t from, uint64_t count, Visit&& visit) const;

 private:
  std::string text_;
  std::vector<BodyPiece> pieces_;
  uint64_t size_ = 0;
};

template <class Visit>
void ReplyBody::ForEachSlice(uint64_t from, uint64_t count, Visit&& visit) const {
  const uint64_t end = from + count;
  uint64_t piece_begin = 0;
  for (const BodyPiece& piece : pieces_) {
    const uint64_t piece_end = piece_begin + piece.length;
    if (piece_end > from && piece_begin < end) {
      const uint64_t within = from > piece_begin ? from - piece_begin : 0;
      const uint64_t length = (end < piece_end ? end : piece_end) - piece_begin - within;
      const std::string_view text = piece.kind == BodyPiece::kText ? TextOf(piece).substr(within, length) : std::string_view();
      visit(BodySlice{piece.kind, text, piece.offset + within, length, piece.length});
    }
    if (piece_end >= end) return;
    piece_begin = piece_end;
  }
}

}  // namespace orvel::server
