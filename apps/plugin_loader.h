#pragma once
// Calls into the plug-ins of an app. Each call loads the library, looks up
// its export by exact name, calls it once and unloads the library again, so
// a plug-in replaced on disk answers its next call with the new code and
// nothing a plug-in keeps in memory survives between calls. The contract
// with the plug-ins is include/orvel/plugin.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "apps/no_plugin_reason.h"

namespace orvel::apps {

// An error of a plug-in for the user to see: raised inside a page plug-in's
// GetHtml and carried out of the call after the library was unloaded, or a
// malformed reply of a request plug-in, reported by the caller.
class PluginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Renders one app's page with the page plug-in at `plugin_path`:
// - no regular file at the path (a FIFO, a folder, nothing), a library that
//   cannot be loaded, or one that lacks the export "GetHtml", gives "" and
//   nothing is called (the library is unloaded again);
// - otherwise GetHtml gets `app_folder` and `app_name` as zero-terminated
//   UTF-8 (an empty text as a null pointer) and a pointer to four zero bytes;
//   its UTF-16 result is converted to UTF-8 (an unpaired surrogate becomes
//   U+FFFD) and copied before the library is unloaded; null gives "".
// Throws PluginError with the error's text when a C++ exception leaves
// GetHtml; the library is unloaded first.
// From loading to unloading, a crash is reported as one of this page
// plug-in "while rendering its page" (see platform/crash_report.h).
std::string LoadPageText(const std::string& plugin_path, const std::string& app_folder,
                         const std::string& app_name);

// A reply that a request plug-in stored with a length prefix that cannot be
// true: more bytes than the block ovStringAlloc made can hold after the
// prefix and before the final zero unit, or an odd number of bytes.
struct MalformedReply {
  std::string plugin_path;
  // The length in bytes that the prefix claims.
  uint32_t claimed_bytes = 0;
  // The size of the whole block, prefix and final zero unit included, as the
  // C library's allocator gives it.
  std::size_t block_bytes = 0;
};

// The text that reports a malformed reply to the user, for example
//   Reply of /srv/app/x.dll claims 4096 bytes in a block of 24; dropped
std::string MalformedReplyText(const MalformedReply& reply);

// The outcome of one call of a request plug-in.
struct RequestCall {
  // True when the export was found and called.
  bool called = false;
  // Otherwise why not (kNoFile, kNotLoadable, kNoExport), and the loader's
  // text for the last two.
  NoPluginReason why_not = NoPluginReason::kNone;
  std::string loader_error;
  // The reply text the plug-in stored, in UTF-8 (empty when it stored nothing
  // or when its reply was malformed).
  std::string reply;
  // Set when the reply was dropped as malformed; the caller reports it.
  std::optional<MalformedReply> malformed_reply;
};

// Whom a request plug-in answers, for the report of a crash.
struct RequestOrigin {
  std::string_view app_name;
  // The request path as the request log shows it (decoded).
  std::string_view request_path;
};

// Answers one JSON request with the request plug-in at `plugin_path`:
// - no regular file at the path (or a path holding a NUL character): nothing
//   is loaded;
// - a library that cannot be loaded, or lacks the export "ovGetReponse":
//   nothing is called (the library is unloaded again);
// - otherwise ovGetReponse is called once with `connection`, the request
//   (UTF-8, as the relay wrote it) converted to a counted UTF-16 string, and
//   a reply variable holding null; afterwards the reply it stored is
//   converted to UTF-8 and freed, and the library is unloaded. These two
//   conversions are the only ones between the relay and the plug-in.
// The reply's length prefix is checked against the size of its block before
// a unit is read: a reply that claims more than its block holds, or an odd
// number of bytes, is freed unread and gives an empty reply and
// `malformed_reply`, so that a faulty plug-in cannot make the server send
// heap memory beyond the block to the client. A reply that is no block of
// ovStringAlloc at all (a static buffer, memory already freed) cannot be
// told apart and breaks the contract.
// A C++ exception leaving the export is dropped: the reply is whatever the
// plug-in had stored by then.
// From loading to unloading, a crash is reported as one of this request
// plug-in, of the app and while answering the request path of `origin`
// (see platform/crash_report.h).
RequestCall CallRequestPlugin(const std::string& plugin_path, void* connection,
                              std::string_view request_json, const RequestOrigin& origin = {}) noexcept;
// The same into `result`, every field set anew and the memory of its texts
// reused: for a caller that answers call after call without allocating.
void CallRequestPlugin(const std::string& plugin_path, void* connection, std::string_view request_json,
                       const RequestOrigin& origin, RequestCall& result) noexcept;

// While CallRequestPlugin's plug-in runs: the reply it has stored so far, read
// as the call reads it afterwards (nothing when it stored none or a
// malformed one); nothing outside a call. For an exit handler of a process
// whose plug-in ends it in the middle of a call.
std::optional<std::string> ReplyStoredSoFar() noexcept;

}  // namespace orvel::apps
