#pragma once
// The mixed load: requests drawn at random from the kinds a browser or a
// download tool sends, each with the reply it must get.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/soak/replies.h"
#include "bench/soak/site.h"

namespace orvel::bench::soak {

// JSON requests carry a number below this, which the relay's reader keeps as
// an integer.
inline constexpr uint64_t kRelayTagLimit = 1000000000;

// A request for a random part of the 1 MiB file, in one of the forms a
// browser or a download tool sends; an unsatisfiable one gets 416.
inline Exchange RangeOfLarge(const Site& site, const std::function<size_t(size_t)>& below, int number) {
  const size_t size = site.large.size();
  const size_t a = below(size);
  const size_t b = a + below(size - a);
  auto exchange = [&](const std::string& range, const std::vector<std::pair<size_t, size_t>>& spans) {
    return RangeExchange("/large.bin", kBinaryType, site.large, range, spans, number);
  };
  const std::string from_to = "bytes=" + std::to_string(a) + "-" + std::to_string(b);
  switch (below(6)) {
    case 0:
      return exchange(from_to, {{a, b}});
    case 1: {
      const size_t n = 1 + below(size);
      return exchange("bytes=-" + std::to_string(n), {{size - n, size - 1}});
    }
    case 2:
      return exchange("bytes=" + std::to_string(a) + "-", {{a, size - 1}});
    case 3:
      // The end lies beyond the file: served up to its last byte.
      return exchange("bytes=" + std::to_string(a) + "-" + std::to_string(size + below(5000)), {{a, size - 1}});
    case 4:
      // Two disjoint spans: a multipart reply.
      if (b + 1 < size) {
        const size_t c = b + 1 + below(size - b - 1);
        const size_t d = c + below(size - c);
        return exchange(from_to + "," + std::to_string(c) + "-" + std::to_string(d), {{a, b}, {c, d}});
      }
      return exchange(from_to, {{a, b}});
    default:
      return ErrorExchange(Request("GET", "/large.bin", "Range: bytes=" + std::to_string(size + below(100)) + "-\r\n"),
                           "416 Requested range not satisfiable", kRangeNotSatisfiablePage, number);
  }
}

// The kinds of request of the mixed load and their shares in percent.
enum class Kind { kSmall, kIndex, kLarge, kHead, kRange, kMissing, kOutside, kPost, kOldClient, kRelay };
inline constexpr std::pair<Kind, size_t> kMix[] = {
    {Kind::kSmall, 22},   {Kind::kIndex, 4},   {Kind::kLarge, 3}, {Kind::kHead, 6},      {Kind::kRange, 12},
    {Kind::kMissing, 10}, {Kind::kOutside, 5}, {Kind::kPost, 10}, {Kind::kOldClient, 3}, {Kind::kRelay, 25},
};
// Paths above the app folder, each written another way.
inline constexpr std::string_view kOutsidePaths[] = {"/../secret.txt", "/%2e%2e/x.htm", "/a/../../etc/passwd"};
inline constexpr size_t kMaxPostBody = 4000;

// One request of the mixed load, drawn at random.
inline Exchange MixedExchange(const Site& site, std::mt19937_64& random, int number) {
  const std::function<size_t(size_t)> below = [&](size_t n) { return static_cast<size_t>(random() % n); };
  size_t pick = below(100);
  Kind kind = Kind::kRelay;
  for (const auto& [candidate, share] : kMix) {
    if (pick < share) {
      kind = candidate;
      break;
    }
    pick -= share;
  }
  switch (kind) {
    case Kind::kSmall:
      return FileExchange("GET", "/small.txt", kTextType, site.small, number);
    case Kind::kIndex:
      return FileExchange("GET", "/", kHtmlType, site.index, number);
    case Kind::kLarge:
      return FileExchange("GET", "/large.bin", kBinaryType, site.large, number);
    case Kind::kHead:
      if (below(2) == 0) return FileExchange("HEAD", "/small.txt", kTextType, site.small, number);
      return FileExchange("HEAD", "/large.bin", kBinaryType, site.large, number);
    case Kind::kRange:
      return RangeOfLarge(site, below, number);
    case Kind::kMissing: {
      const std::string path = "/missing-" + std::to_string(below(1000000)) + ".txt";
      return ErrorExchange(Request("GET", path), "404 Not Found", NotFoundPage(path), number);
    }
    case Kind::kOutside: {
      const std::string_view path = kOutsidePaths[below(std::size(kOutsidePaths))];
      return ErrorExchange(Request("GET", path), "403 Forbidden", ForbiddenPage(path), number);
    }
    case Kind::kPost: {
      // A POST inside the app folder is answered 404; its body is read and dropped.
      const size_t length = below(kMaxPostBody);
      std::string request = Request("POST", "/form", "Content-Length: " + std::to_string(length) + "\r\n");
      request += std::string(length, static_cast<char>('a' + below(26)));
      return ErrorExchange(std::move(request), "404 Not Found", NotFoundPage("/form"), number);
    }
    case Kind::kOldClient:
      return OldClientExchange(site);
    case Kind::kRelay:
      break;
  }
  return RelayExchange(site, random() % kRelayTagLimit, number);
}

}  // namespace orvel::bench::soak
