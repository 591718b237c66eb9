// Feeds arbitrary bytes to a request reader the way a connection does: the
// bytes are cut into lines by the socket layer's rule, an empty line ends the
// header of a request and a non-empty line in between requests starts the
// next one. Whatever arrives, the header bound must hold, every header line
// must be stored unchanged, and no view may be longer than the text fed for
// its request (every view is also read through, so a view past the arena
// shows up as an out-of-bounds read).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/request_reader.h"

namespace {

using orvel::server::HeaderOutcome;
using orvel::server::kMaxHeaderLines;
using orvel::server::kMaxHostPortLength;
using orvel::server::RequestReader;

// A short line limit, so that inputs of fuzzing size reach the dropping of
// over-long lines; the rule is the same for any limit.
constexpr size_t kLineLimit = 256;
constexpr std::string_view kServerPort = "8080";

// Cuts `bytes` into lines as the socket layer does: a run of more than
// kLineLimit bytes without a "\n" loses every whole block of kLineLimit + 1
// bytes, and a last piece without a "\n" is never delivered. Each line loses
// one "\n" and then one "\r", as the connection strips it.
std::vector<std::string_view> SplitLines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t newline = bytes.find('\n', pos);
    size_t content = (newline == std::string_view::npos ? bytes.size() : newline) - pos;
    if (content > kLineLimit) {
      pos += content / (kLineLimit + 1) * (kLineLimit + 1);
      continue;
    }
    if (newline == std::string_view::npos) break;
    std::string_view line = bytes.substr(pos, content);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = newline + 1;
  }
  return lines;
}

// Reads every byte of `view` and fails when it is longer than `bound`.
size_t Check(std::string_view view, size_t bound) {
  if (view.size() > bound) std::abort();
  size_t sum = 0;
  for (char c : view) sum += static_cast<unsigned char>(c);
  return sum;
}

void CheckRequest(const RequestReader& reader, const std::vector<std::string_view>& header_lines, size_t fed) {
  if (reader.HeaderLineCount() > kMaxHeaderLines || reader.HeaderLineCount() != header_lines.size()) std::abort();
  volatile size_t sink = 0;
  for (size_t i = 0; i < header_lines.size(); ++i) {
    if (reader.HeaderLine(i) != header_lines[i]) std::abort();
  }
  const std::string_view fields[] = {
      reader.ReqMethod(),      reader.Path(),          reader.Params(),           reader.HdrContentType(),
      reader.HdrAccept(),      reader.HdrReferer(),    reader.HdrAcceptLanguage(), reader.HdrAcceptEncoding(),
      reader.HdrUserAgent(),   reader.HdrAuthorization(), reader.HdrCookie(),    reader.HdrHost(),
      reader.HdrConnection(),  reader.HostName(),      reader.HdrRange(),
  };
  for (std::string_view field : fields) sink = sink + Check(field, fed);
  // The version falls back to "HTTP/1.0", and the port to the server's.
  sink = sink + Check(reader.ReqVersion(), std::max<size_t>(fed, 8));
  sink = sink + Check(reader.HostPort(), std::max(kMaxHostPortLength, kServerPort.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  RequestReader reader;
  bool in_request = false;
  std::vector<std::string_view> header_lines;
  size_t fed = 0;
  for (std::string_view line : SplitLines(bytes)) {
    if (!in_request) {
      if (line.empty()) continue;
      reader.StartRequest(line);
      in_request = true;
      header_lines.clear();
      fed = line.size();
      continue;
    }
    if (line.empty()) {
      CheckRequest(reader, header_lines, fed);
      in_request = false;
      continue;
    }
    if (reader.AddHeaderLine(line, kServerPort) == HeaderOutcome::TooLarge) {
      // The connection closes here; the request keeps what it had.
      CheckRequest(reader, header_lines, fed);
      return 0;
    }
    header_lines.push_back(line);
    fed += line.size();
    if (reader.HeaderLineCount() != header_lines.size() || reader.HeaderLine(header_lines.size() - 1) != line) {
      std::abort();
    }
  }
  reader.Reset();
  return 0;
}
