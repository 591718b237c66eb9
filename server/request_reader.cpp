#include "server/request_reader.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "platform/ascii_text.h"

namespace orvel::server {

namespace {

constexpr std::string_view kDefaultVersion = "HTTP/1.0";
constexpr std::string_view kVersion11 = "HTTP/1.1";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The offset and length within `text` of its part without leading and
// trailing control characters and spaces.
std::pair<size_t, size_t> TrimmedBounds(std::string_view text) {
  const std::string_view trimmed = platform::TrimControlsAndSpaces(text);
  return {static_cast<size_t>(trimmed.data() - text.data()), trimmed.size()};
}

// Position of the first character at or after `pos` that is not a space.
size_t SkipSpaces(std::string_view text, size_t pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  return pos;
}

// Position of the first space at or after `pos`, or the end of `text`.
size_t TokenEnd(std::string_view text, size_t pos) {
  size_t space = text.find(' ', pos);
  return space == std::string_view::npos ? text.size() : space;
}

}  // namespace

RequestReader::Span RequestReader::Append(std::string_view text) {
  Span span{arena_.size(), text.size()};
  arena_.append(text);
  return span;
}

std::string_view RequestReader::Version() const {
  return fields_[kVersion].length == 0 ? kDefaultVersion : View(fields_[kVersion]);
}

std::string_view RequestReader::ReplyVersion() const {
  const std::string_view version = Version();
  const bool well_formed = version.size() == 8 && version.starts_with("HTTP/") && IsDigit(version[5]) &&
                           version[6] == '.' && IsDigit(version[7]);
  if (well_formed) return version;
  return ProtocolLevel == 10 ? kDefaultVersion : kVersion11;
}

void RequestReader::Clear() {
  arena_.clear();
  fields_.fill(Span{});
  header_lines_.clear();
  header_bytes_ = 0;
  ContentLength = 0;
  HasContentLength = false;
  Framing = FramingFault::None;
  StayOpen = false;
  ClientKeepAlive = false;
  ProtocolLevel = 11;
  BodyWanted = true;
  method_ = RequestMethod::kOther;
}

void RequestReader::Reset() {
  Clear();
  std::string().swap(arena_);
  std::vector<Span>().swap(header_lines_);
}

void RequestReader::StartRequest(std::string_view request_line) {
  Clear();
  // Room for the line and for the copies of its method and version, so that
  // the arena does not move while the line is being parsed.
  arena_.reserve(2 * request_line.size());
  ParseRequestLine(Append(request_line));
  const std::string_view method = Method();
  method_ = method == "GET"    ? RequestMethod::kGet
            : method == "HEAD" ? RequestMethod::kHead
            : method == "POST" ? RequestMethod::kPost
                               : RequestMethod::kOther;
  BodyWanted = method_ != RequestMethod::kHead;
  HasContentLength = false;
}

void RequestReader::ParseRequestLine(Span line_span) {
  // The method, target and version are separated by spaces only; a tab is part
  // of a token. StartRequest has reserved room for the copies appended below,
  // so `line` stays valid throughout.
  std::string_view line = View(line_span);
  size_t method_end = TokenEnd(line, 0);
  size_t target_begin = SkipSpaces(line, method_end);
  size_t target_end = TokenEnd(line, target_begin);
  size_t version_begin = SkipSpaces(line, target_end);
  size_t version_end = TokenEnd(line, version_begin);

  std::string_view target = line.substr(target_begin, target_end - target_begin);
  size_t question = target.find('?');
  if (question == std::string_view::npos) {
    fields_[kPath] = {line_span.offset + target_begin, target.size()};
  } else {
    fields_[kPath] = {line_span.offset + target_begin, question};
    fields_[kParams] = {line_span.offset + target_begin + question + 1, target.size() - question - 1};
  }

  // The upper-cased method and version are copies at the end of the arena.
  fields_[kMethod] = Append(line.substr(0, method_end));
  auto [trim_offset, trim_length] = TrimmedBounds(line.substr(version_begin, version_end - version_begin));
  fields_[kVersion] = Append(line.substr(version_begin + trim_offset, trim_length));
  for (Field field : {kMethod, kVersion}) {
    for (size_t i = 0; i < fields_[field].length; ++i) {
      char& c = arena_[fields_[field].offset + i];
      c = platform::AsciiUpper(c);
    }
  }

  ProtocolLevel = Version() == kDefaultVersion ? 10 : 11;
  StayOpen = ProtocolLevel == 11;
}

HeaderOutcome RequestReader::AddHeaderLine(std::string_view line, std::string_view server_port) {
  if (header_lines_.size() >= kMaxHeaderLines || line.size() > kMaxHeaderBytes - header_bytes_) {
    return HeaderOutcome::TooLarge;
  }
  Span stored = Append(line);
  header_lines_.push_back(stored);
  header_bytes_ += line.size();
  RecognizeHeader(stored, server_port);
  return HeaderOutcome::Stored;
}

void RequestReader::RecognizeHeader(Span line_span, std::string_view server_port) {
  struct Recognised {
    std::string_view name;  // compared case-blind, colon included
    Field field;
  };
  // Checked in this order; the first name that starts the line applies. The
  // fields with more than a plain store (length, host, connection, range) are
  // handled below by their field.
  static constexpr std::array<Recognised, 13> kHeaders{{
      {"content-type:", kContentType},
      {"content-length:", kContentLength},
      {"Accept:", kAccept},
      {"Referer:", kReferer},
      {"Accept-Language:", kAcceptLanguage},
      {"Accept-Encoding:", kAcceptEncoding},
      {"User-Agent:", kUserAgent},
      {"Authorization:", kAuthorization},
      {"Cookie:", kCookie},
      {"Host:", kHost},
      {"Connection:", kConnection},
      {"Range:", kRange},
      {"Transfer-Encoding:", kTransferEncoding},
  }};

  std::string_view line = View(line_span);
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  for (const Recognised& header : kHeaders) {
    // A name holds no colon but its last character, so only a name that
    // ends where the line's first colon stands can match.
    if (header.name.size() != colon + 1 || !platform::StartsWithIgnoringAsciiCase(line, header.name)) continue;
    // The value runs from after the colon and the spaces following it to the
    // end of the line; trailing spaces are kept.
    size_t value_begin = SkipSpaces(line, header.name.size());
    Span value{line_span.offset + value_begin, line.size() - value_begin};
    switch (header.field) {
      case kContentLength:
        SetContentLength(value);
        break;
      case kTransferEncoding:
        fields_[kTransferEncoding] = value;
        if (Framing == FramingFault::None) Framing = FramingFault::TransferCoding;
        break;
      case kHost:
        SetHost(value, server_port);
        break;
      case kConnection:
        SetConnection(value);
        break;
      case kRange: {
        auto [trim_offset, trim_length] = TrimmedBounds(View(value));
        fields_[kRange] = {value.offset + trim_offset, trim_length};
        break;
      }
      default:
        fields_[header.field] = value;
        break;
    }
    return;
  }
}

void RequestReader::SetContentLength(Span value) {
  // RFC 9110 section 8.6: the value is one or more decimal digits; spaces
  // and tabs around it are optional whitespace. Any other form is read
  // differently by different readers (a sign, a hexadecimal prefix, a list),
  // which is what request smuggling feeds on.
  std::string_view text = View(value);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  while (!text.empty() && text.front() == '\t') text.remove_prefix(1);
  int64_t length = text.empty() ? -1 : 0;
  for (char c : text) {
    if (!IsDigit(c) || length > (INT32_MAX - (c - '0')) / 10) {
      length = -1;
      break;
    }
    length = length * 10 + (c - '0');
  }
  if (length < 0) {
    if (Framing == FramingFault::None) Framing = FramingFault::InvalidLength;
  } else if (HasContentLength && length != ContentLength && Framing == FramingFault::None) {
    Framing = FramingFault::ConflictingLengths;
  }
  fields_[kContentLength] = value;
  HasContentLength = true;
  // An invalid value stays -1 even when a valid one follows it.
  if (ContentLength >= 0 || length < 0) ContentLength = length;
}

void RequestReader::SetHost(Span value, std::string_view server_port) {
  fields_[kHost] = value;
  size_t colon = View(value).find(':');
  if (colon == std::string_view::npos) {
    fields_[kHostName] = value;
    fields_[kHostPort] = Append(server_port);
    return;
  }
  fields_[kHostName] = {value.offset, colon};
  fields_[kHostPort] = {value.offset + colon + 1, std::min(value.length - colon - 1, kMaxHostPortLength)};
}

void RequestReader::SetConnection(Span value) {
  fields_[kConnection] = value;
  std::string_view text = View(value);
  // Only the whole value counts: a list such as "keep-alive, close" matches
  // neither word.
  ClientKeepAlive = platform::EqualsIgnoringAsciiCase(text, "keep-alive");
  if (ProtocolLevel == 10) {
    StayOpen = ClientKeepAlive;
  } else if (platform::EqualsIgnoringAsciiCase(text, "close")) {
    StayOpen = false;
  }
}

}  // namespace orvel::server
