// Feeds arbitrary text to the Range header parser and lays out a 206 body for
// a document whose size comes from the input's first four bytes. Reading the
// whole range stream over a document of that size must give exactly the
// plan's size, and the document slices of a plan must together be no longer
// than the document, so that a short request cannot ask for many copies of it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/http_range.h"
#include "server/stream.h"

namespace {

using namespace orvel::server;

constexpr size_t kSizeBytes = 4;
// Documents stay this small so that each input is read quickly.
constexpr uint32_t kMaxDocumentSize = 1 << 16;
constexpr int64_t kReadChunk = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kSizeBytes) return 0;
  uint32_t raw_size = 0;
  for (size_t i = 0; i < kSizeBytes; ++i) raw_size = raw_size << 8 | data[i];
  const int64_t file_size = raw_size % (kMaxDocumentSize + 1);
  const std::string value(reinterpret_cast<const char*>(data + kSizeBytes), size - kSizeBytes);

  THttpRangeList ranges;
  ParseRangeHeader(ranges, value);
  bool satisfiable = true;
  std::optional<RangePlan> plan = CreateRangePlan(ranges, file_size, "text/plain", satisfiable);
  if (!plan) return 0;
  if (!satisfiable || plan->size < 0) std::abort();

  int64_t file_bytes = 0;
  int64_t sum = 0;
  for (const THttpPart& part : plan->parts) {
    if (part.PartLength != part.PartEnd - part.PartStart || part.PartLength < 0 || part.PartOffset != sum) std::abort();
    if (part.kind == THttpPart::File) {
      if (part.PartStart < 0 || part.PartEnd > file_size) std::abort();
      file_bytes += part.PartLength;
    }
    sum += part.PartLength;
  }
  if (file_bytes > file_size || sum != plan->size) std::abort();
  // Every ContentRangeText of an accepted range is well defined.
  for (const THttpRange& range : ranges) (void)ContentRangeText(range, file_size);

  const int64_t plan_size = plan->size;
  THttpRangeStream stream(std::make_unique<TMemoryStream>(std::string(static_cast<size_t>(file_size), 'x')),
                          std::move(*plan));
  std::string buffer(static_cast<size_t>(kReadChunk), '\0');
  int64_t total = 0;
  for (;;) {
    int64_t got = stream.Read(buffer.data(), kReadChunk);
    if (got < 0 || got > kReadChunk) std::abort();
    if (got == 0) break;
    total += got;
    if (total > plan_size) std::abort();
  }
  if (total != plan_size) std::abort();
  return 0;
}
