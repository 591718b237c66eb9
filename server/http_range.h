#pragma once
// Byte ranges (RFC 7233): the Range header parsed into a list, and the 206
// body laid out for that list as pieces of framing text and file spans.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/reply_body.h"

namespace orvel::server {

// One requested range, as written: -1 for a side that was empty. Any negative
// RangeTo counts as absent.
struct ByteRange {
  int64_t RangeFrom;
  int64_t RangeTo;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

using ByteRangeList = std::vector<ByteRange>;

// Most ranges one Range header may list. Each range of a multipart reply
// costs about 120 bytes of framing, sent and held in memory, so a 64 KiB
// header of repeated one-byte ranges would get a 2 MB reply; with more ranges
// than this the header is ignored and the whole file goes out.
inline constexpr size_t kMaxRanges = 100;

// The boundary of multipart/byteranges bodies (40 characters).
inline constexpr std::string_view kRangeBoundary = "[lka9uw3et5vxybtp87ghq23dpu7djv84nhls9p]";
// The Content-Type of a reply with several ranges; the boundary stands
// without quotes.
inline constexpr std::string_view kMultipartByteRanges =
    "multipart/byteranges; boundary=[lka9uw3et5vxybtp87ghq23dpu7djv84nhls9p]";
static_assert(kMultipartByteRanges.ends_with(kRangeBoundary));

// Replaces the content of `ranges` with the ranges of a Range header value
// (the text after "Range:", trimmed). The first six characters, where
// "bytes=" stands, are dropped unexamined. The rest is split at ","; each
// piece, trimmed, needs a "-": the trimmed texts before and after its first
// "-" are the two sides, each empty or a decimal 64-bit integer with an
// optional sign. A piece with an invalid side, both sides empty, or no "-" is
// skipped, so a header without a usable range leaves the list empty. May be
// called again for every request.
void ParseRangeHeader(ByteRangeList& ranges, std::string_view value);

// The Content-Range text of `range` over a document of `size` bytes: first,
// "-", last, "/", size, where first and last are the positions actually sent.
// Meant for ranges that LayOutRanges accepted; for others the numbers are
// meaningless but computing them is still well defined.
std::string ContentRangeText(const ByteRange& range, int64_t size);
// The same, appended to `out`.
void AppendContentRangeText(std::string& out, const ByteRange& range, int64_t size);

// What a file reply with a range list becomes.
enum class RangeReply {
  kPartial,         // 206: the body is laid out
  kNotSatisfiable,  // 416
  kWholeFile,       // 200 with the whole file
};

// Lays out the body that answers `ranges` for a document of `file_size`
// bytes into `body` (cleared first). One range gives one file span; several
// give a multipart/byteranges body (RFC 7233 section 4.1), each span
// preceded by its delimiter, Content-Type and Content-Range lines, and closed
// by the final delimiter.
//
// Each range becomes a slice [start, end): "-N" (N > 0) the last N bytes,
// "A-" from A to the end, "A-B" from A to B + 1 or the end, whichever comes
// first. Ranges are examined in order, and the first slice that does not lie
// within the document (start < 0, start > size, end > size or end <= start)
// ends the attempt.
//
// Outcomes:
// - kPartial: every slice lies within the document and together they are no
//   longer than it; `body` holds the 206 body.
// - kNotSatisfiable: the failing slice is empty or starts at or after the
//   end, as for "1000-1100" or "500-100" on 1000 bytes, even when earlier
//   ranges could be served.
// - kWholeFile: the failing slice starts before 0, as for "-2000" on 1000
//   bytes or "-0"; or every slice fits but together they are longer than the
//   document (overlapping or repeated ranges such as "0-,0-", which would let
//   a short request ask for many copies of a large file); or the list is
//   empty; or every slice fits but the list holds more than kMaxRanges
//   ranges.
// In the last two outcomes `body` is left empty.
RangeReply LayOutRanges(const ByteRangeList& ranges, int64_t file_size, std::string_view content_type,
                        ReplyBody& body);

}  // namespace orvel::server
