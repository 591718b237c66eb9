// Feeds arbitrary bytes to the request parser the way a connection does, in
// two arrivals cut where the input's first byte says: heads go into a
// request reader, bodies are taken, and an error ends the stream. Whatever
// arrives, the header bound must hold, every header line must be stored
// unchanged, no view may be longer than the text fed for its request (every
// view is also read through, so a view past the arena shows up as an
// out-of-bounds read), and the cut must change nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/request_parser.h"
#include "server/request_reader.h"

namespace {

using orvel::server::ReceiveState;
using orvel::server::kMaxHeaderLines;
using orvel::server::kMaxHostPortLength;
using orvel::server::RequestParser;
using orvel::server::RequestReader;

constexpr std::string_view kServerPort = "8080";
// A short line limit, so that inputs of fuzzing size reach the refusal of
// over-long lines; the rule is the same for any limit.
constexpr size_t kLineLimit = 256;

// Reads every byte of `view` and fails when it is longer than `bound`.
size_t Check(std::string_view view, size_t bound) {
  if (view.size() > bound) std::abort();
  size_t sum = 0;
  for (char c : view) sum += static_cast<unsigned char>(c);
  return sum;
}

// Every header line of the request, as the input holds it between the
// request line and the empty line, less its "\n" and one "\r".
std::vector<std::string_view> HeaderLinesOf(std::string_view head) {
  std::vector<std::string_view> lines;
  size_t pos = head.find('\n') + 1;  // past the request line
  while (pos < head.size()) {
    const size_t newline = head.find('\n', pos);
    std::string_view line = head.substr(pos, newline - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    pos = newline + 1;
  }
  return lines;
}

void CheckRequest(const RequestReader& reader, std::string_view head) {
  const std::vector<std::string_view> header_lines = HeaderLinesOf(head);
  if (reader.HeaderLineCount() > kMaxHeaderLines || reader.HeaderLineCount() != header_lines.size()) std::abort();
  volatile size_t sink = 0;
  for (size_t i = 0; i < header_lines.size(); ++i) {
    if (reader.HeaderLine(i) != header_lines[i]) std::abort();
  }
  const size_t fed = head.size();
  const std::string_view fields[] = {
      reader.Method(),      reader.Path(),          reader.Params(),           reader.ContentType(),
      reader.Accept(),      reader.Referer(),    reader.AcceptLanguage(), reader.AcceptEncoding(),
      reader.UserAgent(),   reader.Authorization(), reader.Cookie(),    reader.Host(),
      reader.ConnectionHeader(),  reader.HostName(),      reader.RangeHeader(),
  };
  for (std::string_view field : fields) sink = sink + Check(field, fed);
  // The version falls back to "HTTP/1.0", and the port to the server's.
  sink = sink + Check(reader.Version(), std::max<size_t>(fed, 8));
  sink = sink + Check(reader.HostPort(), std::max(kMaxHostPortLength, kServerPort.size()));
}

// What the stream tells, arriving as `pieces`: one entry per head, body and
// error, and where it stood at its end.
std::vector<std::string> Transcript(const std::vector<std::string_view>& pieces) {
  RequestParser parser(kLineLimit);
  RequestReader reader;
  std::vector<std::string> events;
  std::string pending;
  size_t head_start = 0;  // where the current head began in `pending`'s history
  std::string history;    // every byte taken so far, for checking heads
  size_t body_bytes = 0;  // of the body being read
  for (std::string_view piece : pieces) {
    pending += piece;
    for (bool progress = true; progress;) {
      progress = false;
      if (parser.State() == ReceiveState::kBody) {
        const size_t taken = parser.TakeBody(pending.size());
        body_bytes += taken;
        history += pending.substr(0, taken);
        pending.erase(0, taken);
        head_start = history.size();
        progress = taken > 0;
        if (parser.State() != ReceiveState::kBody) {
          events.push_back("body " + std::to_string(body_bytes));
          body_bytes = 0;
        }
        continue;
      }
      const RequestParser::Result result = parser.ParseHead(pending, reader, kServerPort);
      history += pending.substr(0, result.consumed);
      pending.erase(0, result.consumed);
      if (result.status == RequestParser::Status::kError) {
        events.push_back("error " + std::to_string(static_cast<int>(result.error)));
        return events;
      }
      if (result.status == RequestParser::Status::kComplete) {
        // The head is the history since the last request, blank lines
        // before its request line skipped.
        std::string_view head = std::string_view(history).substr(head_start);
        while (head.starts_with("\n") || head.starts_with("\r\n")) head.remove_prefix(head.front() == '\n' ? 1 : 2);
        CheckRequest(reader, head);
        events.push_back("head " + std::string(reader.Method()) + " " + std::to_string(reader.HeaderLineCount()));
        head_start = history.size();
        progress = true;
      }
    }
  }
  events.push_back("end " + std::to_string(static_cast<int>(parser.State())) + " " +
                   std::to_string(pending.size()) + " " + std::to_string(body_bytes));
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  if (Transcript({bytes}) != Transcript({bytes.substr(0, cut), bytes.substr(cut)})) std::abort();
  return 0;
}
