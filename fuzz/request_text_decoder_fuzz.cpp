// Feeds arbitrary bytes to the request text decoder: it must never read past
// its input, never fail, and never produce more bytes than it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/request_text_decoder.h"

namespace {

class CountingNotifier : public orvel::apps::DecodeNotifier {
 public:
  void MalformedEscape(std::string_view decoded_so_far) override { last_size = decoded_so_far.size(); }
  size_t last_size = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CountingNotifier notifier;
  const std::string once = orvel::apps::DecodeRequestText(input, notifier);
  if (once.size() > input.size() || notifier.last_size > once.size()) std::abort();
  const std::string twice = orvel::apps::DecodeRequestText(once, notifier);
  if (twice.size() > once.size()) std::abort();
  return 0;
}
