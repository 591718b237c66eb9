// Load, soak and fault runs against the real program, with every reply checked
// byte for byte against what it must be.
//
//   soak [--quick] --server EXE --echo-plugin FILE
//
// Starts EXE headless and quiet on a temporary app folder that holds a small
// text file, an index page, a 1 MiB file, a 100 MiB file and the echo request
// plug-in FILE as the app "echo", then runs these parts in turn and prints the
// figures of each:
//   mixed      many concurrent keep-alive connections making mixed requests
//              (files, ranges, HEAD, 404, 403, POST, JSON requests, HTTP/1.0,
//              some whole 100 MiB downloads);
//   idle       a client's latency while many idle connections are held;
//   slow       a client's latency while connections send their header one
//              byte per second (their requests are answered at the end);
//   vanishing  clients that close or reset mid-way through a 100 MiB reply,
//              while others are served; the server's descriptors are counted
//              before and after;
//   keep-alive many requests on keep-alive connections, the server's
//              resident memory before and after;
//   pipelined  requests pipelined on one connection without reading the
//              replies: the server's memory while they wait, then the replies;
//   stop       SIGTERM while the server is under load: status and time.
// --quick runs every part scaled down (well under a minute). The exit status is
// 0 when every part passed. Loopback only; the server is ended by its PID.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the program's start command gives every connection.
constexpr int kRequestsPerConnection = 1000;

constexpr size_t kSmallSize = 512;
constexpr size_t kLargeSize = size_t{1} << 20;
constexpr size_t kHugeSize = size_t{100} << 20;
constexpr std::string_view kBoundary = "[lka9uw3et5vxybtp87ghq23dpu7djv84nhls9p]";
// Every served file gets this modification time, so that Last-Modified is
// known in advance: Fri, 02 Jan 2026 03:04:05 UTC.
constexpr time_t kFileTime = 1767323045;
constexpr std::string_view kLastModified = "Fri, 02 Jan 2026 03:04:05 GMT";
// Content types of /etc/mime.types for the files of the site.
constexpr std::string_view kTextType = "text/plain";
constexpr std::string_view kHtmlType = "text/html";
constexpr std::string_view kBinaryType = "application/octet-stream";

// A run is stopped as failed when no byte moves for this long.
constexpr auto kStallLimit = 30s;
// Limits for one blocking probe and for the server to start and to end.
constexpr auto kProbeLimit = 10s;
constexpr auto kStartLimit = 10s;
constexpr auto kStopLimit = 10s;
// How long the server may take to close the connections of vanished clients.
constexpr auto kDescriptorSettleLimit = 20s;
// Growth of resident memory over the keep-alive run that counts as noise.
constexpr long kResidentNoiseKiB = 2048;
// Descriptors the soak program keeps for itself beyond its idle connections.
constexpr size_t kSpareDescriptors = 200;
// Handshakes in flight while idle connections are opened.
constexpr size_t kConnectsInFlight = 256;
constexpr size_t kReadChunk = 256 * 1024;
// The longest a sender waits at once for room in a socket buffer.
constexpr int kPollSliceMs = 50;
constexpr size_t kMaxReportedFailures = 8;
// JSON requests carry a number below this, which the relay's reader keeps as
// an integer.
constexpr uint64_t kRelayTagLimit = 1000000000;

// The size of each part: the full run, or the scaled-down one of --quick.
struct Scale {
  size_t mixed_connections;
  size_t mixed_requests;  // per connection
  size_t huge_downloads;  // whole 100 MiB replies among the mixed requests
  size_t idle_connections;
  size_t idle_probes;  // requests of the measured client, with and without
  size_t slow_connections;
  std::chrono::seconds slow_duration;
  size_t vanishing_clients;
  size_t vanishing_slots;     // client connections the vanishing clients take turns on
  size_t vanishing_max_read;  // bytes of the 100 MiB reply read at most before vanishing
  size_t vanishing_normal_slots;
  size_t vanishing_normal_requests;  // per normal slot
  size_t keepalive_connections;
  size_t keepalive_requests;  // in all
  size_t keepalive_warmup;    // in all, before the first measure
  std::chrono::seconds pipelined_duration;
  size_t stop_connections;
};

constexpr Scale kFullScale{.mixed_connections = 1000,
                           .mixed_requests = 200,
                           .huge_downloads = 20,
                           .idle_connections = 10000,
                           .idle_probes = 500,
                           .slow_connections = 200,
                           .slow_duration = 30s,
                           .vanishing_clients = 100,
                           .vanishing_slots = 8,
                           .vanishing_max_read = 64 << 20,
                           .vanishing_normal_slots = 8,
                           .vanishing_normal_requests = 500,
                           .keepalive_connections = 50,
                           .keepalive_requests = 1000000,
                           .keepalive_warmup = 50000,
                           .pipelined_duration = 5s,
                           .stop_connections = 50};
constexpr Scale kQuickScale{.mixed_connections = 100,
                            .mixed_requests = 40,
                            .huge_downloads = 1,
                            .idle_connections = 1000,
                            .idle_probes = 100,
                            .slow_connections = 50,
                            .slow_duration = 4s,
                            .vanishing_clients = 12,
                            .vanishing_slots = 4,
                            .vanishing_max_read = 16 << 20,
                            .vanishing_normal_slots = 4,
                            .vanishing_normal_requests = 100,
                            .keepalive_connections = 20,
                            .keepalive_requests = 40000,
                            .keepalive_warmup = 4000,
                            .pipelined_duration = 1s,
                            .stop_connections = 20};

// ---------------------------------------------------------------------------
// Small helpers.

[[noreturn]] void Fatal(const std::string& text) { throw std::runtime_error(text); }

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The value at fraction q (0..1) of the sorted figures; 0 when there are none.
double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

std::string LatencyText(const std::vector<double>& ms) {
  char text[160];
  std::snprintf(text, sizeof text, "%zu requests, median %.2f ms, 99th percentile %.2f ms, max %.2f ms", ms.size(),
                Quantile(ms, 0.5), Quantile(ms, 0.99), Quantile(ms, 1.0));
  return text;
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

size_t OpenDescriptors(pid_t pid) {
  size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

// True when the process runs under AddressSanitizer, whose quarantine keeps
// freed memory resident for a while, so that resident memory says nothing
// about leaks.
bool UnderAddressSanitizer(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libasan") != std::string::npos) return true;
  return false;
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A non-blocking socket with its connection under way (or made); -1 when the
// system refuses one.
int StartConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void CloseWithReset(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) Fatal("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Bytes as C escapes where they are not printable, for failure reports.
std::string Printable(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte >= 0x7f || c == '\\' || c == '"') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

// Bytes that look random and compress badly, from a fixed seed.
std::string PseudoRandomBytes(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  uint64_t state = seed;
  for (size_t i = 0; i < size; i += sizeof state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(bytes.data() + i, &state, std::min(sizeof state, size - i));
  }
  return bytes;
}

// The request target a page's script sends for a JSON text: every byte but
// the unreserved ones percent-encoded once.
std::string EncodeComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || std::strchr("-_.!~*'()", c) != nullptr) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// The order in which the relay's JSON writer puts members: descending hash of
// the lower-cased name, ties by the lower-cased name.
uint32_t MemberHash(std::string_view name) {
  uint32_t hash = 0;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
    hash = hash * 129u + byte + 0x9E370001u;
  }
  return hash;
}

std::string WriteObject(std::vector<std::pair<std::string, std::string>> members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    uint32_t ha = MemberHash(a.first), hb = MemberHash(b.first);
    return ha != hb ? ha > hb : a.first < b.first;
  });
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    out += '"' + name + "\":" + value;
  }
  return out + "}";
}

// ---------------------------------------------------------------------------
// The site and the replies it must give.

struct Site {
  std::string folder;  // the app folder, with a trailing "/"
  std::string small;
  std::string index;
  std::string large;
  std::string huge;
};

void Touch(const std::string& path) {
  timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) Fatal("cannot set the time of " + path);
}

Site MakeSite(const std::string& folder, const std::string& echo_plugin, uint16_t port) {
  Site site;
  site.folder = folder + "/";
  std::filesystem::create_directories(folder);
  site.small = std::string(kSmallSize, 's');
  for (size_t i = 0; i < kSmallSize; i += 64) site.small[i] = '\n';
  site.index = "<html><body>index</body></html>\n";
  site.large = PseudoRandomBytes(kLargeSize, 0x1234567);
  site.huge = PseudoRandomBytes(kHugeSize, 0x7654321);
  const std::pair<const char*, const std::string*> files[] = {
      {"small.txt", &site.small}, {"index.htm", &site.index}, {"large.bin", &site.large}, {"huge.bin", &site.huge}};
  for (const auto& [name, bytes] : files) {
    WriteFile(site.folder + name, *bytes);
    Touch(site.folder + name);
  }
  std::filesystem::copy_file(echo_plugin, site.folder + "echo.dll");
  WriteFile(site.folder + "main.ini", "[Main]\nPort=" + std::to_string(port) +
                                          "\n[Database]\nConnectionString=Driver=SQLite3;Database=" + folder +
                                          "/main.db\n");
  return site;
}

// One request and the exact reply it must get: `expected`, then the bytes of
// `body` (a view into a file's bytes, so large bodies are not copied).
struct Exchange {
  std::string request;
  std::string expected;
  std::string_view body;
  // The server ends the connection after this reply.
  bool closes = false;
  // The client goes away after this many body bytes (close or reset).
  std::optional<size_t> vanish_after;
  bool vanish_with_reset = false;

  size_t Total() const { return expected.size() + body.size(); }
};

// The connection lines of a reply to the n-th HTTP/1.1 request of a
// connection that sent no Connection header: only the last request a
// connection may carry is told that the connection closes.
std::string ConnectionLines(int number) { return number >= kRequestsPerConnection ? "Connection: Close\r\n" : ""; }

std::string Request(std::string_view method, std::string_view target, std::string_view extra = "",
                    std::string_view version = "HTTP/1.1") {
  std::string text(method);
  text += ' ';
  text += target;
  text += ' ';
  text += version;
  text += "\r\nHost: 127.0.0.1\r\n";
  text += extra;
  text += "\r\n";
  return text;
}

Exchange FileExchange(std::string_view method, std::string_view target, std::string_view type,
                      std::string_view bytes, int number) {
  Exchange x;
  x.request = Request(method, target);
  x.expected = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
               "\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\nAccept-Ranges: bytes\r\nLast-Modified: " +
               std::string(kLastModified) + "\r\n" + ConnectionLines(number) + "\r\n";
  if (method == "GET") x.body = bytes;
  x.closes = number >= kRequestsPerConnection;
  return x;
}

// An HTTP/1.0 request without keep-alive: no connection lines, and the server
// shuts its sending side after the reply.
Exchange OldClientExchange(const Site& site) {
  Exchange x = FileExchange("GET", "/small.txt", kTextType, site.small, 1);
  x.request = Request("GET", "/small.txt", "", "HTTP/1.0");
  x.expected.replace(0, 8, "HTTP/1.0");
  x.closes = true;
  return x;
}

Exchange ErrorExchange(std::string request, std::string_view status, std::string_view body, int number) {
  Exchange x;
  x.request = std::move(request);
  x.expected = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/html\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n" + ConnectionLines(number) + "\r\n" + std::string(body);
  x.closes = number >= kRequestsPerConnection;
  return x;
}

std::string NotFoundPage(std::string_view path) {
  return "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>404 Not Found</H1>The requested URL " +
         std::string(path) + " was not found on this server.<P></BODY></HTML>\r\n";
}

std::string ForbiddenPage(std::string_view path) {
  return "<HTML><HEAD><TITLE>403 Forbidden</TITLE></HEAD><BODY><H1>403 Forbidden</H1>The requested URL " +
         std::string(path) + " is Forbidden on this server.<P></BODY></HTML>\r\n";
}

constexpr std::string_view kRangeNotSatisfiablePage =
    "<HTML><HEAD><TITLE>416 Requested range not satisfiable</TITLE></HEAD><BODY><H1>416 Requested range not "
    "satisfiable</H1><P></BODY></HTML>\r\n";

// A GET of `bytes` with the given Range header value, answered with 206 for
// the byte spans [first, last] given (several: multipart).
Exchange RangeExchange(std::string_view target, std::string_view type, std::string_view bytes,
                       const std::string& range, const std::vector<std::pair<size_t, size_t>>& spans, int number) {
  Exchange x;
  x.request = Request("GET", target, "Range: " + range + "\r\n");
  const std::string size = std::to_string(bytes.size());
  auto content_range = [&](const std::pair<size_t, size_t>& span) {
    return "bytes " + std::to_string(span.first) + "-" + std::to_string(span.second) + "/" + size;
  };
  std::string head = "HTTP/1.1 206 Partial Content\r\n";
  if (spans.size() == 1) {
    const auto& span = spans.front();
    head += "Content-Type: " + std::string(type) + "\r\nContent-Length: " +
            std::to_string(span.second - span.first + 1) + "\r\nContent-Range: " + content_range(span) + "\r\n";
    x.body = bytes.substr(span.first, span.second - span.first + 1);
  } else {
    std::string body;
    for (size_t i = 0; i < spans.size(); ++i) {
      if (i > 0) body += "\r\n";
      body += "--" + std::string(kBoundary) + "\r\nContent-Type: " + std::string(type) +
              "\r\nContent-Range: " + content_range(spans[i]) + "\r\n\r\n";
      body += bytes.substr(spans[i].first, spans[i].second - spans[i].first + 1);
    }
    body += "\r\n--" + std::string(kBoundary) + "--\r\n\r\n";
    head += "Content-Type: multipart/byteranges; boundary=" + std::string(kBoundary) +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    x.expected = std::move(body);  // placed after the header below
  }
  head += "Last-Modified: " + std::string(kLastModified) + "\r\n" + ConnectionLines(number) + "\r\n";
  x.expected.insert(0, head);
  x.closes = number >= kRequestsPerConnection;
  return x;
}

// A JSON request to the echo app; the plug-in answers with the completed
// object, which the server sends as a text reply.
Exchange RelayExchange(const Site& site, uint64_t tag, int number) {
  const std::string json = "{\"search\":\"?echo\",\"m\":1,\"n\":" + std::to_string(tag) + "}";
  const std::string reply = WriteObject({{"search", "\"?echo\""},
                                         {"m", "1"},
                                         {"n", std::to_string(tag)},
                                         {"ovpath", "\"" + site.folder + "\""},
                                         {"ovname", "\"echo\""}});
  Exchange x;
  x.request = Request("GET", "/" + EncodeComponent(json));
  x.expected = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + ConnectionLines(number) +
               "Content-Length: " + std::to_string(reply.size()) + "\r\n\r\n" + reply;
  x.closes = number >= kRequestsPerConnection;
  return x;
}

// A request for a random part of the 1 MiB file, in one of the forms a
// browser or a download tool sends; an unsatisfiable one gets 416.
Exchange RangeOfLarge(const Site& site, const std::function<size_t(size_t)>& below, int number) {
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
constexpr std::pair<Kind, size_t> kMix[] = {
    {Kind::kSmall, 22},  {Kind::kIndex, 4},  {Kind::kLarge, 3}, {Kind::kHead, 6},      {Kind::kRange, 12},
    {Kind::kMissing, 10}, {Kind::kOutside, 5}, {Kind::kPost, 10}, {Kind::kOldClient, 3}, {Kind::kRelay, 25},
};
// Paths above the app folder, each written another way.
constexpr std::string_view kOutsidePaths[] = {"/../secret.txt", "/%2e%2e/x.htm", "/a/../../etc/passwd"};
constexpr size_t kMaxPostBody = 4000;

// One request of the mixed load, drawn at random.
Exchange MixedExchange(const Site& site, std::mt19937_64& random, int number) {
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

// Compares `bytes`, received from offset `at` of a reply on, with what the
// reply must be; on a difference or on bytes beyond its end, says why.
bool CompareWithExpected(const Exchange& x, size_t at, std::string_view bytes, std::string& why) {
  for (std::string_view rest = bytes; !rest.empty();) {
    std::string_view want;
    if (at < x.expected.size()) {
      want = std::string_view(x.expected).substr(at);
    } else if (at < x.Total()) {
      want = x.body.substr(at - x.expected.size());
    } else {
      why = "extra bytes after the reply: \"" + Printable(rest.substr(0, 60)) + "\"";
      return false;
    }
    const size_t n = std::min(want.size(), rest.size());
    if (std::memcmp(want.data(), rest.data(), n) != 0) {
      size_t i = 0;
      while (want[i] == rest[i]) ++i;
      const size_t from = i > 40 ? i - 40 : 0;
      why = "reply differs at byte " + std::to_string(at + i) + ": expected \"" + Printable(want.substr(from, 80)) +
            "\", got \"" + Printable(rest.substr(from, 80)) + "\"";
      return false;
    }
    at += n;
    rest.remove_prefix(n);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The client engine: many non-blocking connections on one epoll instance,
// each slot making its exchanges one after another on a keep-alive
// connection, reconnecting whenever the server ends one.

// Plans exchange `index` of `slot`, the `number`-th request on its current
// connection (from 1).
using Planner = std::function<Exchange(size_t slot, size_t index, int number)>;

struct EngineResult {
  uint64_t exchanges = 0;
  uint64_t bytes = 0;
  double seconds = 0;
  uint64_t failure_count = 0;
  std::vector<std::string> failures;
  std::vector<double> latencies_ms;
};

class Engine {
 public:
  Engine(uint16_t port, size_t slots, size_t per_slot, Planner plan)
      : port_(port), per_slot_(per_slot), plan_(std::move(plan)), slots_(slots) {}

  // Failures are counted but not described (a run that is cut off on purpose).
  void QuietFailures() { quiet_ = true; }
  void RecordLatency() { record_latency_ = true; }
  void StopWhen(const std::atomic<bool>* stop) { stop_ = stop; }

  EngineResult Run();

 private:
  enum class Phase { kConnecting, kSending, kReceiving, kAwaitingClose, kDone };
  struct Slot {
    int fd = -1;
    Phase phase = Phase::kDone;
    size_t done = 0;
    int number = 0;
    Exchange current;
    size_t sent = 0;
    size_t received = 0;
    Clock::time_point started;
  };

  void Next(size_t index);
  void BeginExchange(size_t index);
  void Send(size_t index);
  void Receive(size_t index);
  bool Compare(Slot& slot, std::string_view chunk, std::string& why);
  void Watch(size_t index, uint32_t events, bool add);
  void Finish(size_t index);
  void Fail(size_t index, const std::string& why);

  uint16_t port_;
  size_t per_slot_;
  Planner plan_;
  std::vector<Slot> slots_;
  int epoll_ = -1;
  size_t active_ = 0;
  bool quiet_ = false;
  bool record_latency_ = false;
  const std::atomic<bool>* stop_ = nullptr;
  Clock::time_point last_progress_;
  EngineResult result_;
  std::vector<char> buffer_ = std::vector<char>(kReadChunk);
};

void Engine::Watch(size_t index, uint32_t events, bool add) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = index;
  if (::epoll_ctl(epoll_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, slots_[index].fd, &event) != 0)
    Fatal(std::string("epoll_ctl: ") + std::strerror(errno));
}

void Engine::Finish(size_t index) {
  Slot& slot = slots_[index];
  if (slot.fd >= 0) ::close(slot.fd);
  slot.fd = -1;
  if (slot.phase != Phase::kDone) --active_;
  slot.phase = Phase::kDone;
}

void Engine::Fail(size_t index, const std::string& why) {
  Slot& slot = slots_[index];
  ++result_.failure_count;
  if (!quiet_ && result_.failures.size() < kMaxReportedFailures) {
    const std::string& request = slot.current.request;
    result_.failures.push_back("connection " + std::to_string(index) + ", request " +
                               std::to_string(slot.number) + " on it (" +
                               request.substr(0, std::min<size_t>(request.find('\r'), 120)) + "): " + why);
  }
  Finish(index);
}

// Starts the slot's next exchange, on a new connection when it has none.
void Engine::Next(size_t index) {
  Slot& slot = slots_[index];
  if (slot.done >= per_slot_ || (stop_ != nullptr && stop_->load())) {
    Finish(index);
    return;
  }
  if (slot.fd < 0) {
    slot.fd = StartConnect(port_);
    if (slot.fd < 0) {
      Fail(index, std::string("cannot connect: ") + std::strerror(errno));
      return;
    }
    slot.number = 0;
    slot.phase = Phase::kConnecting;
    Watch(index, EPOLLOUT, true);
    return;
  }
  BeginExchange(index);
}

void Engine::BeginExchange(size_t index) {
  Slot& slot = slots_[index];
  ++slot.number;
  slot.current = plan_(index, slot.done, slot.number);
  slot.sent = 0;
  slot.received = 0;
  slot.started = Clock::now();
  slot.phase = Phase::kSending;
  Send(index);
}

void Engine::Send(size_t index) {
  Slot& slot = slots_[index];
  const std::string& request = slot.current.request;
  while (slot.sent < request.size()) {
    ssize_t n = ::send(slot.fd, request.data() + slot.sent, request.size() - slot.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        Watch(index, EPOLLOUT, false);
        return;
      }
      Fail(index, std::string("send: ") + std::strerror(errno));
      return;
    }
    slot.sent += static_cast<size_t>(n);
  }
  slot.phase = Phase::kReceiving;
  Watch(index, EPOLLIN, false);
}

bool Engine::Compare(Slot& slot, std::string_view chunk, std::string& why) {
  return CompareWithExpected(slot.current, slot.received, chunk, why);
}

void Engine::Receive(size_t index) {
  Slot& slot = slots_[index];
  for (;;) {
    ssize_t n = ::recv(slot.fd, buffer_.data(), buffer_.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      Fail(index, "after " + std::to_string(slot.received) + " of " + std::to_string(slot.current.Total()) +
                      " bytes: " + std::strerror(errno));
      return;
    }
    if (n == 0) {
      if (slot.phase == Phase::kAwaitingClose) {
        ::close(slot.fd);
        slot.fd = -1;
        Next(index);
      } else {
        Fail(index, "the server closed after " + std::to_string(slot.received) + " of " +
                        std::to_string(slot.current.Total()) + " bytes");
      }
      return;
    }
    last_progress_ = Clock::now();
    result_.bytes += static_cast<uint64_t>(n);
    std::string why;
    if (!Compare(slot, std::string_view(buffer_.data(), static_cast<size_t>(n)), why)) {
      Fail(index, why);
      return;
    }
    slot.received += static_cast<size_t>(n);
    const Exchange& x = slot.current;
    if (x.vanish_after && slot.received >= x.expected.size() + *x.vanish_after) {
      ++result_.exchanges;
      ++slot.done;
      if (x.vanish_with_reset) {
        CloseWithReset(slot.fd);
      } else {
        ::close(slot.fd);
      }
      slot.fd = -1;
      Next(index);
      return;
    }
    if (slot.received < x.Total()) continue;
    ++result_.exchanges;
    ++slot.done;
    if (record_latency_) result_.latencies_ms.push_back(Milliseconds(Clock::now() - slot.started));
    if (x.closes) {
      slot.phase = Phase::kAwaitingClose;
      continue;
    }
    Next(index);
    return;
  }
}

EngineResult Engine::Run() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) Fatal("epoll_create1 failed");
  const Clock::time_point start = Clock::now();
  last_progress_ = start;
  active_ = slots_.size();
  for (size_t i = 0; i < slots_.size(); ++i) {
    slots_[i].phase = Phase::kConnecting;
    Next(i);
  }
  std::vector<epoll_event> events(1024);
  while (active_ > 0) {
    int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
    if (ready < 0 && errno != EINTR) Fatal("epoll_wait failed");
    for (int i = 0; i < ready; ++i) {
      const size_t index = events[static_cast<size_t>(i)].data.u64;
      Slot& slot = slots_[index];
      if (slot.fd < 0) continue;
      switch (slot.phase) {
        case Phase::kConnecting: {
          int error = 0;
          socklen_t length = sizeof error;
          ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length);
          if (error != 0) {
            Fail(index, std::string("connect: ") + std::strerror(error));
          } else {
            last_progress_ = Clock::now();
            BeginExchange(index);
          }
          break;
        }
        case Phase::kSending:
          Send(index);
          break;
        case Phase::kReceiving:
        case Phase::kAwaitingClose:
          Receive(index);
          break;
        case Phase::kDone:
          break;
      }
    }
    if (stop_ != nullptr && stop_->load()) {
      for (size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].phase != Phase::kDone) Finish(i);
    }
    if (Clock::now() - last_progress_ > kStallLimit) {
      size_t shown = 0;
      for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].phase == Phase::kDone) continue;
        if (shown++ < 3) {
          Fail(i, "no progress for " + std::to_string(kStallLimit.count()) + " s (" +
                      std::to_string(slots_[i].received) + " of " + std::to_string(slots_[i].current.Total()) +
                      " bytes)");
        } else {
          Finish(i);
          ++result_.failure_count;
        }
      }
    }
  }
  ::close(epoll_);
  result_.seconds = Seconds(Clock::now() - start);
  return std::move(result_);
}

// One exchange on a new blocking connection; its time from connecting to the
// last byte, or an error text.
struct ProbeResult {
  double ms = 0;
  std::string error;
};

ProbeResult Probe(uint16_t port, const Exchange& x) {
  ProbeResult result;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + kProbeLimit;
  int fd = StartConnect(port);
  if (fd < 0) return {0, std::string("cannot connect: ") + std::strerror(errno)};
  auto await = [&](short events) {
    pollfd entry{fd, events, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 && ::poll(&entry, 1, static_cast<int>(left)) == 1;
  };
  std::string received;
  if (!await(POLLOUT)) {
    result.error = "connect timed out";
  } else if (::send(fd, x.request.data(), x.request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(x.request.size())) {
    result.error = std::string("send: ") + std::strerror(errno);
  } else {
    char chunk[16384];
    while (received.size() < x.Total()) {
      if (!await(POLLIN)) {
        result.error = "timed out";
        break;
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        result.error = "closed early";
        break;
      }
      received.append(chunk, static_cast<size_t>(n));
    }
    if (result.error.empty() && received != x.expected + std::string(x.body))
      result.error = "wrong reply: \"" + Printable(std::string_view(received).substr(0, 120)) + "\"";
  }
  result.ms = Milliseconds(Clock::now() - start);
  ::close(fd);
  return result;
}

// ---------------------------------------------------------------------------
// The server process.

class ServerProcess {
 public:
  ServerProcess(const std::string& exe, const std::string& folder, const std::string& work) {
    out_ = work + "/server.out";
    err_ = work + "/server.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args{exe, "--headless", "--quiet", "--app-folder", folder};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int error = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) Fatal("cannot start " + exe + ": " + std::strerror(error));
  }
  ~ServerProcess() {
    if (running_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running() {
    int status;
    if (running_ && ::waitpid(pid_, &status, WNOHANG) == pid_) running_ = false;
    return running_;
  }
  bool WaitListening(uint16_t port) {
    const Clock::time_point deadline = Clock::now() + kStartLimit;
    while (Clock::now() < deadline && Running()) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = Loopback(port);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Sends the signal and waits; the exit status (nullopt: killed after the
  // limit, or ended by a signal) and the time it took.
  std::pair<std::optional<int>, double> Stop(int signal) {
    const Clock::time_point start = Clock::now();
    ::kill(pid_, signal);
    while (Clock::now() - start < kStopLimit) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        running_ = false;
        const double seconds = Seconds(Clock::now() - start);
        if (WIFEXITED(status)) return {WEXITSTATUS(status), seconds};
        return {std::nullopt, seconds};
      }
      std::this_thread::sleep_for(5ms);
    }
    return {std::nullopt, Seconds(Clock::now() - start)};
  }
  std::string Stderr() const { return ReadFile(err_); }

 private:
  pid_t pid_ = -1;
  bool running_ = true;
  std::string out_;
  std::string err_;
};

// Waits until the server's descriptor count has not changed for half a
// second (connections of a finished part are closed), then returns it.
size_t SettledDescriptors(pid_t pid, size_t at_most = SIZE_MAX) {
  const Clock::time_point deadline = Clock::now() + kDescriptorSettleLimit;
  size_t last = OpenDescriptors(pid);
  Clock::time_point stable_since = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    const size_t now = OpenDescriptors(pid);
    if (now != last) {
      last = now;
      stable_since = Clock::now();
    } else if (Clock::now() - stable_since > 500ms && now <= at_most) {
      break;
    }
  }
  return last;
}

// ---------------------------------------------------------------------------
// The parts.

struct Context {
  const Scale& scale;
  const Site& site;
  uint16_t port;
  ServerProcess& server;
  std::vector<std::string> failures;

  void Check(bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  }
  void Report(const std::string& part, const EngineResult& result) {
    if (result.failure_count == 0) return;
    failures.push_back(part + ": " + std::to_string(result.failure_count) + " failed exchanges");
    for (const std::string& failure : result.failures) failures.push_back("  " + failure);
  }
};

// Probes `count` times, one after another, and returns the latencies.
std::vector<double> ProbeSeries(Context& c, size_t count, const std::string& part,
                                std::chrono::milliseconds pause = 0ms) {
  std::vector<double> latencies;
  for (size_t i = 0; i < count; ++i) {
    ProbeResult probe = Probe(c.port, FileExchange("GET", "/small.txt", kTextType, c.site.small, 1));
    if (!probe.error.empty()) {
      c.failures.push_back(part + ": probe " + std::to_string(i) + ": " + probe.error);
      break;
    }
    latencies.push_back(probe.ms);
    if (pause > 0ms) std::this_thread::sleep_for(pause);
  }
  return latencies;
}

void MixedPart(Context& c) {
  const Scale& s = c.scale;
  std::vector<std::mt19937_64> randoms;
  for (size_t i = 0; i < s.mixed_connections; ++i) randoms.emplace_back(i + 1);
  const size_t huge_at = s.mixed_requests / 2;
  Engine engine(c.port, s.mixed_connections, s.mixed_requests, [&](size_t slot, size_t index, int number) {
    if (slot < s.huge_downloads && index == huge_at)
      return FileExchange("GET", "/huge.bin", kBinaryType, c.site.huge, number);
    return MixedExchange(c.site, randoms[slot], number);
  });
  engine.RecordLatency();
  EngineResult result = engine.Run();
  std::printf("== mixed: %zu connections x %zu requests (%zu of them 100 MiB downloads)\n", s.mixed_connections,
              s.mixed_requests, s.huge_downloads);
  std::printf("   %llu replies checked, %.1f MiB, in %.1f s: %.0f requests/s; %llu failed\n",
              static_cast<unsigned long long>(result.exchanges), static_cast<double>(result.bytes) / (1 << 20),
              result.seconds, static_cast<double>(result.exchanges) / result.seconds,
              static_cast<unsigned long long>(result.failure_count));
  std::printf("   reply times under this load: %s\n", LatencyText(result.latencies_ms).c_str());
  c.Report("mixed", result);
  c.Check(result.exchanges == s.mixed_connections * s.mixed_requests, "mixed: not every request was answered");
}

// Opens `count` connections that send nothing; returns those that connected.
std::vector<int> OpenIdle(uint16_t port, size_t count) {
  std::vector<int> open;
  std::vector<pollfd> pending;
  size_t started = 0;
  const Clock::time_point deadline = Clock::now() + 60s;
  while ((started < count || !pending.empty()) && Clock::now() < deadline) {
    while (started < count && pending.size() < kConnectsInFlight) {
      int fd = StartConnect(port);
      ++started;
      if (fd >= 0) pending.push_back(pollfd{fd, POLLOUT, 0});
    }
    ::poll(pending.data(), pending.size(), 100);
    for (size_t i = 0; i < pending.size();) {
      if (pending[i].revents == 0) {
        ++i;
        continue;
      }
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) {
        open.push_back(pending[i].fd);
      } else {
        ::close(pending[i].fd);
      }
      pending[i] = pending.back();
      pending.pop_back();
    }
  }
  for (const pollfd& entry : pending) ::close(entry.fd);
  return open;
}

void IdlePart(Context& c, size_t descriptor_room) {
  const Scale& s = c.scale;
  size_t wanted = std::min(s.idle_connections, descriptor_room);
  const pid_t pid = c.server.Pid();
  std::vector<double> before = ProbeSeries(c, s.idle_probes, "idle");
  const size_t base = SettledDescriptors(pid);
  const Clock::time_point opening = Clock::now();
  std::vector<int> idle = OpenIdle(c.port, wanted);
  const double open_seconds = Seconds(Clock::now() - opening);
  // Wait until the server holds them all (accepted, not in its backlog).
  for (int i = 0; i < 500 && OpenDescriptors(pid) < base + idle.size(); ++i) std::this_thread::sleep_for(10ms);
  const size_t held = OpenDescriptors(pid) - base;
  std::vector<double> during = ProbeSeries(c, s.idle_probes, "idle");
  const size_t still_held = OpenDescriptors(pid) - base;
  for (int fd : idle) ::close(fd);

  std::printf("== idle: %zu idle connections%s (opened in %.2f s), server holds %zu\n", idle.size(),
              wanted < s.idle_connections ? " (capped by the descriptor limit)" : "", open_seconds, held);
  std::printf("   new-connection GET latency without them: %s\n", LatencyText(before).c_str());
  std::printf("   new-connection GET latency with them:    %s\n", LatencyText(during).c_str());
  c.Check(idle.size() == wanted, "idle: only " + std::to_string(idle.size()) + " of " + std::to_string(wanted) +
                                     " connections could be opened");
  c.Check(held >= idle.size() && still_held >= idle.size(), "idle: the server dropped idle connections early");
}

void SlowPart(Context& c) {
  const Scale& s = c.scale;
  const std::string full = "GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " +
                           std::string(static_cast<size_t>(s.slow_duration.count()) + 64, 'a') + "\r\n\r\n";
  std::vector<int> slow = OpenIdle(c.port, s.slow_connections);
  std::atomic<bool> done{false};
  std::atomic<size_t> sent{0};
  std::thread trickle([&] {
    // One byte per connection per second.
    while (!done.load()) {
      const size_t at = sent.load();
      for (int fd : slow) ::send(fd, full.data() + at, 1, MSG_NOSIGNAL);
      sent.store(at + 1);
      for (int i = 0; i < 100 && !done.load(); ++i) std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<double> latencies;
  const Clock::time_point end = Clock::now() + s.slow_duration;
  while (Clock::now() < end) {
    std::vector<double> one = ProbeSeries(c, 1, "slow");
    if (one.empty()) break;
    latencies.push_back(one.front());
    std::this_thread::sleep_for(20ms);
  }
  done.store(true);
  trickle.join();
  // The slow requests are completed now and must be answered.
  const Exchange x = FileExchange("GET", "/small.txt", kTextType, c.site.small, 1);
  const std::string want = x.expected + std::string(x.body);
  size_t answered = 0;
  for (int fd : slow) {
    const std::string_view rest = std::string_view(full).substr(sent.load());
    if (::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(rest.size())) continue;
  }
  for (int fd : slow) {
    std::string got;
    char chunk[4096];
    const Clock::time_point deadline = Clock::now() + kProbeLimit;
    while (got.size() < want.size() && Clock::now() < deadline) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 100) != 1) continue;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    if (got == want) ++answered;
    ::close(fd);
  }
  std::printf("== slow: %zu connections sending one header byte per second for %lld s (%zu bytes each)\n",
              slow.size(), static_cast<long long>(s.slow_duration.count()), sent.load());
  std::printf("   other clients' GET latency meanwhile: %s\n", LatencyText(latencies).c_str());
  std::printf("   slow requests answered correctly once complete: %zu of %zu\n", answered, slow.size());
  c.Check(slow.size() == s.slow_connections, "slow: could not open every connection");
  c.Check(answered == slow.size(), "slow: a slow request was not answered correctly");
}

void VanishingPart(Context& c) {
  const Scale& s = c.scale;
  const pid_t pid = c.server.Pid();
  const size_t before = SettledDescriptors(pid);
  const size_t per_vanishing_slot = (s.vanishing_clients + s.vanishing_slots - 1) / s.vanishing_slots;
  std::vector<std::mt19937_64> randoms;
  for (size_t i = 0; i < s.vanishing_slots + s.vanishing_normal_slots; ++i) randoms.emplace_back(1000 + i);
  std::atomic<size_t> vanished{0};
  // Vanishing slots go first; each planned exchange past its share ends the slot.
  const size_t slots = s.vanishing_slots + s.vanishing_normal_slots;
  const size_t per_slot = std::max(per_vanishing_slot, s.vanishing_normal_requests);
  Engine engine(c.port, slots, per_slot, [&](size_t slot, size_t index, int number) {
    std::mt19937_64& random = randoms[slot];
    if (slot < s.vanishing_slots) {
      if (index >= per_vanishing_slot || vanished.load() >= s.vanishing_clients) {
        // Its share of vanishing done, the slot makes small requests until
        // the others finish.
        return FileExchange("GET", "/small.txt", kTextType, c.site.small, number);
      }
      ++vanished;
      Exchange x = FileExchange("GET", "/huge.bin", kBinaryType, c.site.huge, number);
      x.vanish_after = static_cast<size_t>(random() % s.vanishing_max_read);
      x.vanish_with_reset = (index % 2) == 1;
      return x;
    }
    return MixedExchange(c.site, random, number);
  });
  EngineResult result = engine.Run();
  const Clock::time_point settle_start = Clock::now();
  const size_t after = SettledDescriptors(pid, before);
  const double settle = Seconds(Clock::now() - settle_start);
  ProbeResult probe = Probe(c.port, FileExchange("GET", "/small.txt", kTextType, c.site.small, 1));
  std::printf("== vanishing: %zu clients closed or reset mid-way through a 100 MiB reply (up to %zu MiB read),\n"
              "   %zu other connections served meanwhile; %llu exchanges, %.1f MiB in %.1f s\n",
              vanished.load(), s.vanishing_max_read >> 20, s.vanishing_normal_slots,
              static_cast<unsigned long long>(result.exchanges), static_cast<double>(result.bytes) / (1 << 20),
              result.seconds);
  std::printf("   server descriptors: %zu before, %zu after (settled in %.1f s); a new client %s\n", before, after,
              settle, probe.error.empty() ? "is served" : ("fails: " + probe.error).c_str());
  c.Report("vanishing", result);
  c.Check(after <= before, "vanishing: the server holds " + std::to_string(after - before) + " more descriptors");
  c.Check(probe.error.empty(), "vanishing: a new client is not served: " + probe.error);
}

void KeepAlivePart(Context& c) {
  const Scale& s = c.scale;
  const pid_t pid = c.server.Pid();
  auto run = [&](size_t total, uint64_t seed) {
    std::vector<std::mt19937_64> randoms;
    for (size_t i = 0; i < s.keepalive_connections; ++i) randoms.emplace_back(seed + i);
    Engine engine(c.port, s.keepalive_connections, total / s.keepalive_connections,
                  [&](size_t slot, size_t, int number) {
                    std::mt19937_64& random = randoms[slot];
                    switch (random() % 8) {
                      case 0:
                        return ErrorExchange(Request("GET", "/nothing.txt"), "404 Not Found",
                                             NotFoundPage("/nothing.txt"), number);
                      case 1:
                        return FileExchange("HEAD", "/large.bin", kBinaryType, c.site.large, number);
                      case 2: {
                        const size_t a = random() % kLargeSize;
                        const size_t b = std::min(kLargeSize - 1, a + random() % 4096);
                        return RangeExchange("/large.bin", kBinaryType, c.site.large,
                                             "bytes=" + std::to_string(a) + "-" + std::to_string(b), {{a, b}},
                                             number);
                      }
                      default:
                        return FileExchange("GET", "/small.txt", kTextType, c.site.small, number);
                    }
                  });
    return engine.Run();
  };
  EngineResult warmup = run(s.keepalive_warmup, 5000);
  SettledDescriptors(pid);
  const long before = ResidentKiB(pid);
  EngineResult result = run(s.keepalive_requests, 9000);
  SettledDescriptors(pid);
  const long after = ResidentKiB(pid);
  std::printf("== keep-alive: %llu requests on %zu keep-alive connections (each closed by the server\n"
              "   after %d requests and opened again) in %.1f s: %.0f requests/s\n",
              static_cast<unsigned long long>(result.exchanges), s.keepalive_connections, kRequestsPerConnection,
              result.seconds, static_cast<double>(result.exchanges) / result.seconds);
  const bool sanitized = UnderAddressSanitizer(pid);
  std::printf("   server resident memory: %ld KiB before, %ld KiB after (%+ld KiB)%s\n", before, after, after - before,
              sanitized ? "; not judged under AddressSanitizer" : "");
  c.Report("keep-alive warm-up", warmup);
  c.Report("keep-alive", result);
  c.Check(sanitized || after - before <= kResidentNoiseKiB,
          "keep-alive: resident memory grew by " + std::to_string(after - before) + " KiB");
}

// Pipelines GET requests for the 1 MiB file on one connection for a while
// without reading any reply, so that the program cannot send: the requests
// must wait in the socket buffers, not pile up in the program's memory. Then
// reads the replies: the connection carries its limit of requests, each reply
// exact, and ends.
void PipelinedPart(Context& c) {
  const Scale& s = c.scale;
  const pid_t pid = c.server.Pid();
  const long before = ResidentKiB(pid);
  const std::string request = Request("GET", "/large.bin");
  std::string batch;
  for (int i = 0; i < 64; ++i) batch += request;

  const int fd = StartConnect(c.port);
  pollfd entry{fd, POLLOUT, 0};
  if (fd < 0 || ::poll(&entry, 1, static_cast<int>(kProbeLimit / 1ms)) != 1) {
    c.failures.push_back("pipelined: cannot connect");
    if (fd >= 0) ::close(fd);
    return;
  }
  // Once the program stops reading (its replies cannot go out), sending
  // blocks; a request cut off at the end lies far beyond the connection's
  // limit and is never answered.
  size_t sent = 0;
  const Clock::time_point end = Clock::now() + s.pipelined_duration;
  while (Clock::now() < end) {
    const size_t at = sent % batch.size();
    const ssize_t n = ::send(fd, batch.data() + at, batch.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      ::poll(&entry, 1, kPollSliceMs);
    } else {
      break;
    }
  }
  const size_t pipelined = sent / request.size();
  std::this_thread::sleep_for(500ms);
  const long waiting = ResidentKiB(pid);

  // The replies: one per request up to the connection's limit, then the end.
  const size_t replies = std::min<size_t>(pipelined, kRequestsPerConnection);
  size_t exact = 0;
  std::string why;
  std::vector<char> buffer(kReadChunk);
  Exchange x = FileExchange("GET", "/large.bin", kBinaryType, c.site.large, 1);
  size_t received = 0;
  bool ended = false;
  entry.events = POLLIN;
  while (why.empty() && !ended) {
    if (::poll(&entry, 1, static_cast<int>(kProbeLimit / 1ms)) != 1) {
      why = "no reply for " + std::to_string(kProbeLimit.count()) + " s";
      break;
    }
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      ended = n == 0;
      if (n < 0) why = std::string("recv: ") + std::strerror(errno);
      break;
    }
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    while (!chunk.empty() && why.empty()) {
      if (exact == replies) {
        why = "bytes after the last reply";
        break;
      }
      const size_t take = std::min(chunk.size(), x.Total() - received);
      if (!CompareWithExpected(x, received, chunk.substr(0, take), why)) {
        why = "reply " + std::to_string(exact + 1) + ": " + why;
        break;
      }
      received += take;
      chunk.remove_prefix(take);
      if (why.empty() && received == x.Total()) {
        ++exact;
        received = 0;
        x = FileExchange("GET", "/large.bin", kBinaryType, c.site.large, static_cast<int>(exact) + 1);
      }
    }
  }
  ::close(fd);
  const bool sanitized = UnderAddressSanitizer(pid);
  std::printf("== pipelined: %zu requests for the 1 MiB file pipelined on one connection in %lld s, no reply read\n",
              pipelined, static_cast<long long>(s.pipelined_duration.count()));
  std::printf("   server resident memory: %ld KiB before, %ld KiB while they wait (%+ld KiB)%s\n", before, waiting,
              waiting - before, sanitized ? "; not judged under AddressSanitizer" : "");
  std::printf("   then read: %zu exact replies (the connection's limit is %d), %s\n", exact, kRequestsPerConnection,
              ended ? "then the connection ended" : "the connection did not end");
  c.Check(why.empty(), "pipelined: " + why);
  c.Check(exact == replies, "pipelined: " + std::to_string(exact) + " of " + std::to_string(replies) + " replies");
  c.Check(ended || pipelined < static_cast<size_t>(kRequestsPerConnection),
          "pipelined: the connection did not end after its last request");
  c.Check(sanitized || waiting - before <= kResidentNoiseKiB,
          "pipelined: resident memory grew by " + std::to_string(waiting - before) + " KiB");
}

void StopPart(Context& c) {
  const Scale& s = c.scale;
  std::atomic<bool> stop{false};
  std::vector<std::mt19937_64> randoms;
  for (size_t i = 0; i < s.stop_connections; ++i) randoms.emplace_back(7000 + i);
  EngineResult result;
  std::thread load([&] {
    Engine engine(c.port, s.stop_connections, SIZE_MAX, [&](size_t slot, size_t, int number) {
      if (slot == 0) return FileExchange("GET", "/huge.bin", kBinaryType, c.site.huge, number);
      return MixedExchange(c.site, randoms[slot], number);
    });
    engine.QuietFailures();
    engine.StopWhen(&stop);
    result = engine.Run();
  });
  std::this_thread::sleep_for(1s);
  const auto [status, seconds] = c.server.Stop(SIGTERM);
  stop.store(true);
  load.join();
  std::printf("== stop: SIGTERM after 1 s of load on %zu connections (%llu replies so far):\n"
              "   exit status %s after %.3f s\n",
              s.stop_connections, static_cast<unsigned long long>(result.exchanges),
              status ? std::to_string(*status).c_str() : "none (killed or signalled)", seconds);
  c.Check(status == 0, "stop: the server did not exit with status 0 within " +
                           std::to_string(kStopLimit.count()) + " s of SIGTERM");
}

struct Options {
  bool quick = false;
  std::string server;
  std::string echo_plugin;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--server" && i + 1 < argc) {
      options.server = argv[++i];
    } else if (arg == "--echo-plugin" && i + 1 < argc) {
      options.echo_plugin = argv[++i];
    } else {
      Fatal("usage: soak [--quick] --server EXE --echo-plugin FILE");
    }
  }
  if (options.server.empty() || options.echo_plugin.empty())
    Fatal("usage: soak [--quick] --server EXE --echo-plugin FILE");
  return options;
}

// Raises this program's descriptor limit to its hard limit; returns how many
// idle connections that leaves room for.
size_t RaiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur > kSpareDescriptors ? static_cast<size_t>(limit.rlim_cur) - kSpareDescriptors : 0;
}

int Run(const Options& options) {
  const Scale& scale = options.quick ? kQuickScale : kFullScale;
  const size_t descriptor_room = RaiseDescriptorLimit();
  char work_template[] = "/tmp/orvel-soak-XXXXXX";
  if (::mkdtemp(work_template) == nullptr) Fatal("cannot make a temporary folder");
  const std::string work = work_template;
  struct RemoveWork {
    std::string path;
    ~RemoveWork() { std::filesystem::remove_all(path); }
  } remove_work{work};

  const uint16_t port = FreePort();
  const Site site = MakeSite(work + "/site", options.echo_plugin, port);
  std::printf("soak%s: %s on 127.0.0.1:%u\n", options.quick ? " --quick" : "", options.server.c_str(),
              static_cast<unsigned>(port));
  std::fflush(stdout);

  ServerProcess server(options.server, work + "/site", work);
  if (!server.WaitListening(port)) {
    std::fprintf(stderr, "soak: the server did not start: %s\n", server.Stderr().c_str());
    return 1;
  }
  Context c{scale, site, port, server, {}};
  using PartFunction = std::function<void(Context&)>;
  const std::pair<const char*, PartFunction> parts[] = {
      {"mixed", MixedPart},
      {"idle", [&](Context& context) { IdlePart(context, descriptor_room); }},
      {"slow", SlowPart},
      {"vanishing", VanishingPart},
      {"keep-alive", KeepAlivePart},
      {"pipelined", PipelinedPart},
      {"stop", StopPart},
  };
  for (const auto& [name, part] : parts) {
    const Clock::time_point start = Clock::now();
    part(c);
    std::printf("   (%s took %.1f s)\n", name, Seconds(Clock::now() - start));
    std::fflush(stdout);
    if (std::string_view(name) != "stop" && !server.Running()) {
      c.failures.push_back(std::string(name) + ": the server died");
      break;
    }
  }
  const std::string errors = server.Stderr();
  c.Check(errors.empty(), "the server wrote to stderr: " + errors.substr(0, 400));
  if (c.failures.empty()) {
    std::printf("soak: every part passed\n");
    return 0;
  }
  std::printf("soak: FAILED\n");
  for (const std::string& failure : c.failures) std::printf("  %s\n", failure.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return Run(ParseOptions(argc, argv));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "soak: %s\n", error.what());
    return 2;
  }
}
