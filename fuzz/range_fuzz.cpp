// Feeds arbitrary text to the Range header parser and lays out a 206 body for
// a document whose size comes from the input's first four bytes. Walking the
// body in blocks must give exactly its size, every file span must lie within
// the document, and the spans together must be no longer than the document,
// so that a short request cannot ask for many copies of it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/http_range.h"
#include "server/reply_body.h"

namespace {

using namespace orvel::server;

constexpr size_t kSizeBytes = 4;
// Documents stay this small so that each input is read quickly.
constexpr uint32_t kMaxDocumentSize = 1 << 16;
// The body is walked in blocks of this size, as the connection queues it.
constexpr uint64_t kBlock = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kSizeBytes) return 0;
  uint32_t raw_size = 0;
  for (size_t i = 0; i < kSizeBytes; ++i) raw_size = raw_size << 8 | data[i];
  const int64_t file_size = raw_size % (kMaxDocumentSize + 1);
  const std::string value(reinterpret_cast<const char*>(data + kSizeBytes), size - kSizeBytes);

  ByteRangeList ranges;
  ParseRangeHeader(ranges, value);
  ReplyBody body;
  if (LayOutRanges(ranges, file_size, "text/plain", body) != RangeReply::kPartial) {
    if (body.Size() != 0) std::abort();
    return 0;
  }

  uint64_t file_bytes = 0;
  uint64_t sum = 0;
  for (const BodyPiece& piece : body.Pieces()) {
    if (piece.length == 0) std::abort();
    if (piece.kind == BodyPiece::kFile) {
      if (piece.offset + piece.length > static_cast<uint64_t>(file_size)) std::abort();
      file_bytes += piece.length;
    } else if (body.TextOf(piece).size() != piece.length) {
      std::abort();
    }
    sum += piece.length;
  }
  if (file_bytes > static_cast<uint64_t>(file_size) || sum != body.Size()) std::abort();
  // Every ContentRangeText of an accepted range is well defined.
  for (const ByteRange& range : ranges) (void)ContentRangeText(range, file_size);

  uint64_t total = 0;
  for (uint64_t from = 0; from < body.Size(); from += kBlock) {
    body.ForEachSlice(from, kBlock, [&](const BodySlice& slice) {
      if (slice.length == 0 || slice.length > kBlock) std::abort();
      total += slice.length;
    });
  }
  if (total != body.Size()) std::abort();
  return 0;
}
