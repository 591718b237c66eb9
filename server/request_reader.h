#pragma once
// The request side of an HTTP connection: the request line and the header lines
// of one request, parsed into the fields that request processing reads.
//
// The reader is pure: RequestParser feeds it lines (already stripped of their
// "\n" or "\r\n") and it touches no socket. The request line and every header line are
// copied into one arena string whose capacity is kept from one request to the
// next, so that a keep-alive connection in steady state parses its requests
// without allocating. Every text accessor returns a view computed from offsets
// into that arena; a view stays valid until the next StartRequest,
// AddHeaderLine or Reset.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::server {

// Most header lines one request may carry; one more closes the connection
// without a reply (RequestParser), so that a client cannot grow a
// connection's memory at will.
inline constexpr size_t kMaxHeaderLines = 1000;
// Most bytes of header lines (without their line ends) one request may carry.
inline constexpr size_t kMaxHeaderBytes = 1024 * 1024;
// Most bytes of a Host value's port part that are kept.
inline constexpr size_t kMaxHostPortLength = 100;

// How the framing of a request's body was announced, where it cannot be
// trusted. A front end (a proxy or balancer) that reads the framing another
// way would take the body, or part of it, for a request of its own, so these
// requests are refused and their connection closed.
enum class FramingFault {
  None,
  // A Content-Length value that is not decimal digits alone ("+36", "0x24",
  // "-0", "36, 36", an empty value) or does not fit in 32 bits.
  InvalidLength,
  // Two Content-Length values that differ. Repeats of one value are accepted
  // (RFC 9112 section 6.3).
  ConflictingLengths,
  // Any Transfer-Encoding: no coding of a request body is read.
  TransferCoding,
};

// Outcome of feeding one header line.
enum class HeaderOutcome {
  Stored,    // recognised where it names a known header, and stored
  TooLarge,  // over the header bound; nothing was stored
};

// The methods a request is dispatched by; any other is kOther.
enum class RequestMethod : uint8_t { kGet, kHead, kPost, kOther };

class RequestReader {
 public:
  using HeaderOutcome = orvel::server::HeaderOutcome;

  // Starts a new request from its (non-empty) request line: clears every
  // header field and the stored lines, resets the keep-alive state and parses
  // the line into method, path, parameters and version. Only the space
  // character separates the tokens. The line must not be a view into this
  // reader. May be called any number of times; each call forgets the previous
  // request.
  void StartRequest(std::string_view request_line);

  // Recognises one header line of the current request and stores it
  // unchanged. A recognised name is matched case-blind at the very start of
  // the line, so a folded continuation line is stored but never recognised.
  // `server_port` becomes HostPort when a Host value holds no ":". Returns
  // TooLarge, storing nothing, when the line would take the request beyond
  // kMaxHeaderLines lines or kMaxHeaderBytes bytes of header text.
  HeaderOutcome AddHeaderLine(std::string_view line, std::string_view server_port);

  // Forgets the current request; the arena keeps its memory.
  void Clear();
  // Forgets the current request and releases the arena's memory, for a
  // connection that goes idle.
  void Reset();
  // Bytes the reader keeps allocated for its texts and line positions.
  size_t Capacity() const { return arena_.capacity() + header_lines_.capacity() * sizeof(Span); }

  // The method token, upper-cased (ASCII).
  std::string_view Method() const { return View(fields_[kMethod]); }
  // The same, as the method the request is dispatched by; read once from
  // the request line.
  RequestMethod KnownMethod() const { return method_; }
  // The request target up to its first "?", exactly as received.
  std::string_view Path() const { return View(fields_[kPath]); }
  // The request target after its first "?", exactly as received, or empty.
  std::string_view Params() const { return View(fields_[kParams]); }
  // The version token, upper-cased and trimmed; "HTTP/1.0" when there is none.
  std::string_view Version() const;
  // The version a reply's status line starts with: the version token when it
  // is well-formed ("HTTP/" digit "." digit), else the version that
  // ProtocolLevel stands for. A token is never echoed otherwise, so a
  // request cannot put a line break, markup or a terminal escape into the
  // status line.
  std::string_view ReplyVersion() const;

  std::string_view ContentType() const { return View(fields_[kContentType]); }
  std::string_view Accept() const { return View(fields_[kAccept]); }
  std::string_view Referer() const { return View(fields_[kReferer]); }
  std::string_view AcceptLanguage() const { return View(fields_[kAcceptLanguage]); }
  std::string_view AcceptEncoding() const { return View(fields_[kAcceptEncoding]); }
  std::string_view UserAgent() const { return View(fields_[kUserAgent]); }
  std::string_view Authorization() const { return View(fields_[kAuthorization]); }
  std::string_view Cookie() const { return View(fields_[kCookie]); }
  std::string_view Host() const { return View(fields_[kHost]); }
  std::string_view ConnectionHeader() const { return View(fields_[kConnection]); }
  std::string_view HostName() const { return View(fields_[kHostName]); }
  std::string_view HostPort() const { return View(fields_[kHostPort]); }
  // The trimmed value of the last Range header, empty when there was none.
  std::string_view RangeHeader() const { return View(fields_[kRange]); }

  size_t HeaderLineCount() const { return header_lines_.size(); }
  // Header line `i` (0-based, in arrival order), unchanged.
  std::string_view HeaderLine(size_t i) const { return View(header_lines_.at(i)); }

  int ProtocolLevel = 11;
  bool StayOpen = false;
  bool ClientKeepAlive = false;
  bool BodyWanted = true;
  bool HasContentLength = false;
  // The value of Content-Length; -1 when a value was not decimal digits
  // that fit in 32 bits.
  int64_t ContentLength = 0;
  // Set while header lines are read; see FramingFault.
  FramingFault Framing = FramingFault::None;

 private:
  // A piece of the arena, by position, so that it survives the arena growing.
  struct Span {
    size_t offset = 0;
    size_t length = 0;
  };

  enum Field {
    kMethod,
    kPath,
    kParams,
    kVersion,
    kContentType,
    kContentLength,
    kAccept,
    kReferer,
    kAcceptLanguage,
    kAcceptEncoding,
    kUserAgent,
    kAuthorization,
    kCookie,
    kHost,
    kConnection,
    kHostName,
    kHostPort,
    kRange,
    kTransferEncoding,
    kFieldCount,
  };

  void ParseRequestLine(Span line);
  void RecognizeHeader(Span line, std::string_view server_port);
  void SetHost(Span value, std::string_view server_port);
  void SetConnection(Span value);
  void SetContentLength(Span value);
  Span Append(std::string_view text);
  std::string_view View(Span span) const { return std::string_view(arena_).substr(span.offset, span.length); }

  std::string arena_;
  std::array<Span, kFieldCount> fields_{};
  std::vector<Span> header_lines_;
  size_t header_bytes_ = 0;
  RequestMethod method_ = RequestMethod::kOther;
};

}  // namespace orvel::server
