#include "server/http_range.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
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

Slice SliceOf(const THttpRange& range, int64_t size) {
  if (range.RangeFrom < 0 && range.RangeTo > 0) return {size - range.RangeTo, size};
  if (range.RangeTo < 0) return {range.RangeFrom, size};
  return {range.RangeFrom, range.RangeTo < size ? range.RangeTo + 1 : size};
}

void AddPart(RangePlan& plan, THttpPart::Kind kind, std::string framing, int64_t start, int64_t end) {
  plan.parts.push_back({kind, std::move(framing), start, end, plan.size, end - start});
  plan.size += end - start;
}

void AddFraming(RangePlan& plan, std::string text) {
  const auto length = static_cast<int64_t>(text.size());
  AddPart(plan, THttpPart::Framing, std::move(text), 0, length);
}

}  // namespace

void ParseRangeHeader(THttpRangeList& ranges, std::string_view value) {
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

std::string ContentRangeText(const THttpRange& range, int64_t size) {
  std::string text;
  AppendContentRangeText(text, range, size);
  return text;
}

void AppendContentRangeText(std::string& out, const THttpRange& range, int64_t size) {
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

std::optional<RangePlan> CreateRangePlan(const THttpRangeList& ranges, int64_t file_size,
                                         std::string_view content_type, bool& satisfiable) {
  satisfiable = false;
  if (ranges.empty()) {
    satisfiable = true;
    return std::nullopt;
  }

  // All slices are checked before any framing text is built, so that a
  // refused request costs no more than its parsing did. The cap on the
  // number of ranges applies only to a list that would be served: a list
  // that the rules refuse (416) is refused whatever its length.
  const bool too_many = ranges.size() > kMaxRanges;
  std::vector<Slice> slices;
  if (!too_many) slices.reserve(ranges.size());
  int64_t total = 0;
  bool longer_than_file = false;
  for (const THttpRange& range : ranges) {
    const Slice slice = SliceOf(range, file_size);
    satisfiable = slice.start < slice.end && slice.start < file_size;
    if (slice.start < 0 || slice.start > file_size || slice.end > file_size || slice.end <= slice.start) {
      return std::nullopt;
    }
    if (!too_many) slices.push_back(slice);
    const int64_t length = slice.end - slice.start;
    if (length > file_size - total) longer_than_file = true;
    if (!longer_than_file) total += length;
  }
  if (longer_than_file || too_many) return std::nullopt;

  RangePlan plan{{}, 0};
  const bool several = ranges.size() > 1;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (several) {
      std::string framing;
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
      AddFraming(plan, std::move(framing));
    }
    AddPart(plan, THttpPart::File, {}, slices[i].start, slices[i].end);
  }
  if (several) {
    std::string closing(kCrLf);
    closing += "--";
    closing += kRangeBoundary;
    closing += "--";
    closing += kCrLf;
    closing += kCrLf;
    AddFraming(plan, std::move(closing));
  }
  return plan;
}

THttpRangeStream::THttpRangeStream(std::unique_ptr<TStream> source, RangePlan plan)
    : source_(std::move(source)), plan_(std::move(plan)) {}

int64_t THttpRangeStream::Read(void* buffer, int64_t count) {
  if (position_ < 0 || count <= 0 || position_ >= plan_.size) return 0;
  auto* out = static_cast<char*>(buffer);
  int64_t copied = 0;
  auto part = std::upper_bound(plan_.parts.begin(), plan_.parts.end(), position_,
                               [](int64_t position, const THttpPart& p) { return position < p.PartOffset + p.PartLength; });
  for (; part != plan_.parts.end() && copied < count; ++part) {
    const int64_t within = position_ - part->PartOffset;
    const int64_t left = part->PartLength - within;
    const int64_t wanted = std::min(left, count - copied);
    int64_t got = 0;
    if (part->kind == THttpPart::Framing) {
      std::memcpy(out + copied, part->framing.data() + part->PartStart + within, static_cast<size_t>(wanted));
      got = wanted;
    } else {
      source_->Seek(part->PartStart + within, SeekOrigin::Begin);
      got = std::max<int64_t>(source_->Read(out + copied, wanted), 0);
    }
    position_ += got;
    copied += got;
    if (got < left) break;
  }
  return copied;
}

int64_t THttpRangeStream::Write(const void*, int64_t) { throw std::runtime_error("Stream is readonly"); }

int64_t THttpRangeStream::Seek(int64_t offset, SeekOrigin origin) {
  position_ = SeekTarget(position_, plan_.size, offset, origin);
  return position_;
}

}  // namespace orvel::server
