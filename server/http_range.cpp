#include "server/http_range.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "platform/ascii_text.h"

namespace orvel::server {
namespace {

// Characters of "bytes=" at the start of a Range value, dropped unexamined.
constexpr size_t kRangeUnitLength = 6;

constexpr std::string_view kCrLf = "\r\n";

// Range texts are trimmed of blanks and control characters at both ends.
std::string_view Trim(std::string_view text) { return platform::TrimControlsAndSpaces(text); }

// A whole text of decimal digits with an optional "+" or "-", within the
// signed 64-bit range.
std::optional<int64_t> ParseInt64(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

// A side of a range: -1 when empty, else its value.
std::optional<int64_t> ParseRangeSide(std::string_view text) {
  if (text.empty()) return -1;
  return ParseInt64(text);
}

struct Slice {
  int64_t start;
  int64_t end;
};

Slice SliceOf(const ByteRange& range, int64_t size) {
  if (range.RangeFrom < 0 && range.RangeTo > 0) return {size - range.RangeTo, size};
  if (range.RangeTo < 0) return {range.RangeFrom, size};
  return {range.RangeFrom, range.RangeTo < size ? range.RangeTo + 1 : size};
}

// One part's framing text is built here before it joins the body (the server
// runs on one thread).
std::string& Framing() {
  static std::string framing;
  return framing;
}

}  // namespace

void ParseRangeHeader(ByteRangeList& ranges, std::string_view value) {
  ranges.clear();
  std::string_view rest = value.substr(std::min(kRangeUnitLength, value.size()));
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view piece = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : Trim(rest.substr(comma + 1));

    const size_t dash = piece.find('-');
    if (dash == std::string_view::npos) continue;
    const std::string_view from_text = Trim(piece.substr(0, dash));
    const std::string_view to_text = Trim(piece.substr(dash + 1));
    if (from_text.empty() && to_text.empty()) continue;
    const std::optional<int64_t> from = ParseRangeSide(from_text);
    const std::optional<int64_t> to = ParseRangeSide(to_text);
    if (!from || !to) continue;
    ranges.push_back({*from, *to});
  }
}

std::string ContentRangeText(const ByteRange& range, int64_t size) {
  std::string text;
  AppendContentRangeText(text, range, size);
  return text;
}

void AppendContentRangeText(std::string& out, const ByteRange& range, int64_t size) {
  // Unsigned arithmetic wraps instead of overflowing for ranges that no plan
  // would accept (such as a suffix of -2^63 bytes).
  const auto usize = static_cast<uint64_t>(size);
  uint64_t first = static_cast<uint64_t>(range.RangeFrom);
  uint64_t last = usize - 1;
  if (range.RangeFrom < 0) {
    first = usize - static_cast<uint64_t>(range.RangeTo);
  } else if (range.RangeTo >= 0 && range.RangeTo < size) {
    last = static_cast<uint64_t>(range.RangeTo);
  }
  platform::AppendDecimal(out, static_cast<int64_t>(first));
  out.push_back('-');
  platform::AppendDecimal(out, static_cast<int64_t>(last));
  out.push_back('/');
  platform::AppendDecimal(out, size);
}

RangeReply LayOutRanges(const ByteRangeList& ranges, int64_t file_size, std::string_view content_type,
                        ReplyBody& body) {
  body.Clear();
  if (ranges.empty()) return RangeReply::kWholeFile;

  // All slices are checked before any framing text is built, so that a
  // refused request costs no more than its parsing did. The cap on the
  // number of ranges applies only to a list that would be served: a list
  // that the rules refuse (416) is refused whatever its length.
  const bool too_many = ranges.size() > kMaxRanges;
  int64_t total = 0;
  bool longer_than_file = false;
  for (const ByteRange& range : ranges) {
    const Slice slice = SliceOf(range, file_size);
    if (slice.start < 0 || slice.start > file_size || slice.end > file_size || slice.end <= slice.start) {
      const bool satisfiable = slice.start < slice.end && slice.start < file_size;
      return satisfiable ? RangeReply::kWholeFile : RangeReply::kNotSatisfiable;
    }
    const int64_t length = slice.end - slice.start;
    if (length > file_size - total) longer_than_file = true;
    if (!longer_than_file) total += length;
  }
  if (longer_than_file || too_many) return RangeReply::kWholeFile;

  const bool several = ranges.size() > 1;
  // The framing is written into the body's text in place; its capacity is
  // kept from one reply to the next.
  std::string& framing = Framing();
  for (size_t i = 0; i < ranges.size(); ++i) {
    const Slice slice = SliceOf(ranges[i], file_size);
    if (several) {
      framing.clear();
      if (i > 0) framing += kCrLf;
      framing += "--";
      framing += kRangeBoundary;
      framing += kCrLf;
      framing += "Content-Type: ";
      framing += content_type;
      framing += kCrLf;
      framing += "Content-Range: bytes ";
      AppendContentRangeText(framing, ranges[i], file_size);
      framing += kCrLf;
      framing += kCrLf;
      body.AddText(framing);
    }
    body.AddFileSpan(static_cast<uint64_t>(slice.start), static_cast<uint64_t>(slice.end - slice.start));
  }
  if (several) {
    framing.clear();
    framing += kCrLf;
    framing += "--";
    framing += kRangeBoundary;
    framing += "--";
    framing += kCrLf;
    framing += kCrLf;
    body.AddText(framing);
  }
  return RangeReply::kPartial;
}

}  // namespace orvel::server
