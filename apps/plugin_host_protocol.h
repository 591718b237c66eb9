#pragma once
// What the server and its plug-in host process say to each other over their
// socket: frames of a 32-bit length (host byte order, both ends are the same
// machine), a one-byte kind and the kind's fields, each text or byte string
// as a 32-bit length and its bytes, each number in host byte order. Pure:
// encoding appends to a string, decoding reads a complete frame and refuses
// any that is cut short, too long or of an unknown kind.
//
// The conversation: the host says Ready once it has opened the database
// connection (after a Report for each failed attempt and a DatabaseStatus
// saying how it stands); then the server sends
// one call at a time (CallRequest or RenderPage) and the host answers it
// (Reports first, if any, then RequestResult or PageResult). While a request
// plug-in runs, the host may say LastWords: what the plug-in had stored when
// it ended the process itself, from an exit handler. Whenever the database
// connection opens or fails again, the host says DatabaseStatus before its
// answer.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace orvel::apps::host_protocol {

// A frame longer than this (its kind and fields) is refused: a reply of a
// request plug-in, the longest thing sent, has a 32-bit byte count, and no
// sensible one comes near this.
inline constexpr uint32_t kMaxFrameBytes = 1u << 30;
// The length word before each frame.
inline constexpr size_t kLengthBytes = 4;

// Host to server: the connection is opened (or its two attempts failed) and
// calls may come.
struct Ready {
  int32_t pid = 0;
};
// Host to server: a line for the user (a failed open of the database, an
// outage, the connection open again).
struct Report {
  std::string text;
};
// Server to host: answer one JSON request with the request plug-in.
struct CallRequest {
  std::string plugin_path;
  std::string app_name;
  // The request path as the log shows it.
  std::string request_path;
  // The completed JSON object in UTF-8.
  std::string request_json;
};
// Host to server: how a CallRequest went (see apps::RequestCall).
struct RequestResult {
  bool called = false;
  // UTF-8.
  std::string reply;
  bool malformed = false;
  uint32_t claimed_bytes = 0;
  uint64_t block_bytes = 0;
  // Why the plug-in was not called (an apps::NoPluginReason), and the
  // loader's text.
  uint8_t why_not = 0;
  std::string loader_error;
};
// Host to server: the reply text a request plug-in had stored when it ended
// the host itself (exit).
struct LastWords {
  // UTF-8.
  std::string reply;
};
// Server to host: render one app's page with its page plug-in.
struct RenderPage {
  std::string plugin_path;
  std::string app_folder;
  std::string app_name;
};
// Host to server: the page text (UTF-8), or the error raised inside GetHtml.
struct PageResult {
  bool failed = false;
  std::string text;
};

// Host to server: whether the shared database connection is open, and a
// line for the user that says so, or why not (host::DatabaseStateText; it
// never quotes the connection string).
struct DatabaseStatus {
  bool open = false;
  std::string text;
};

using Message =
    std::variant<Ready, Report, CallRequest, RequestResult, LastWords, RenderPage, PageResult, DatabaseStatus>;

// A frame that cannot be read.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends the frame of `message`, its length word included.
void AppendFrame(std::string& out, const Message& message);

// The length of the frame at the start of `bytes` (its length word
// included), when its length word has arrived; throws ProtocolError for a
// frame longer than kMaxFrameBytes.
std::optional<size_t> FrameSize(std::string_view bytes);

// The message of the complete frame `frame` (length word included, as
// FrameSize measured it). Throws ProtocolError when its fields run past its
// end or leave bytes over, or its kind is unknown.
Message DecodeFrame(std::string_view frame);
// The same into `into`: when it holds a message of the frame's kind, its
// fields are overwritten in their own memory, so that a reader that decodes
// frame after frame into one message allocates nothing once its fields are
// long enough. After a ProtocolError, `into` holds no message to use.
void DecodeFrame(std::string_view frame, Message& into);

}  // namespace orvel::apps::host_protocol
