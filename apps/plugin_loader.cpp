#include "apps/plugin_loader.h"

#include <malloc.h>
#include <orvel/plugin.h>

#include <cstdint>
#include <cstring>
#include <exception>

#include "apps/plugin_crash_text.h"
#include "platform/crash_report.h"
#include "platform/dynamic_library.h"
#include "platform/text_code.h"

namespace orvel::apps {

namespace {

constexpr const char* kGetHtmlExport = "GetHtml";
constexpr const char* kGetReponseExport = "ovGetReponse";

// GetHtml's third argument: four zero bytes, empty both as 8-bit and as
// UTF-16 text.
constexpr uint32_t kReservedArgument = 0;

// A path holding NUL would be cut short by the loader and name another file.
bool PathIsUsable(const std::string& path) { return path.find('\0') == std::string::npos; }

// The loader's lookup gives an object address; the exports are functions.
template <typename Function>
Function ExportOf(platform::DynamicLibrary& library, const char* name) {
  return reinterpret_cast<Function>(library.Symbol(name));
}

const char* TextArgument(const std::string& text) {
  return text.empty() ? nullptr : text.c_str();
}

// A zero-terminated UTF-16 text (null: empty) as it stands.
std::u16string_view UnitsOf(const ov_char16* text) {
  return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

// A reply, zero units included, by the length in its prefix, read straight
// from its block; and the same converted to UTF-8 (an unpaired surrogate
// becomes U+FFFD).
std::u16string_view ReplyUnits(OvString reply) { return std::u16string_view(reply, ovStringLength(reply)); }
std::string ReplyAsUtf8(OvString reply) { return platform::Utf16ToUtf8(ReplyUnits(reply)); }

// The request text (UTF-8) as the counted UTF-16 string the plug-in gets,
// converted straight into its block; null when memory runs out or the text
// is too long for the 32-bit byte count. The block has room for one unit
// per byte, the most a UTF-8 text can need; its prefix says how many units
// the text took.
OvString MakeRequestString(std::string_view utf8) {
  if (utf8.size() > OV_STRING_MAX_UNITS) return nullptr;
  OvString request = ovStringAlloc(nullptr, static_cast<uint32_t>(utf8.size()));
  if (request == nullptr) return nullptr;
  const std::size_t units = platform::Utf8ToUtf16(utf8, request);
  request[units] = 0;
  const auto bytes = static_cast<uint32_t>(units * sizeof(ov_char16));
  std::memcpy(reinterpret_cast<unsigned char*>(request) - OV_STRING_PREFIX_BYTES, &bytes, OV_STRING_PREFIX_BYTES);
  return request;
}

// The loader's text of a request plug-in that is not called, for the user;
// without memory for it, the reason stands alone.
void TakeLoaderError(const platform::DynamicLibrary& library, RequestCall& result) noexcept {
  try {
    result.loader_error = library.Error();
  } catch (...) {
  }
}

// The reply variable of the request plug-in running now, if any.
OvString* reply_under_way = nullptr;

// The zero unit that ovStringAlloc puts after the text, inside the block.
constexpr std::size_t kFinalZeroBytes = sizeof(ov_char16);

// The record of a reply whose length prefix claims more than its block holds
// (prefix, text and final zero unit, as ovStringAlloc lays them out) or an
// odd number of bytes; nullopt for a null reply and one that fits. Only the
// prefix is read. The block's size comes from the allocator, which may give
// a few bytes more than were asked for (glibc rounds up to 16, less its
// header); those belong to the block, so a claim reaching into them reads
// no other block and no byte past the end of this one.
std::optional<MalformedReply> MalformedReplyOf(const std::string& plugin_path, OvString reply) {
  if (reply == nullptr) return std::nullopt;
  unsigned char* const block = reinterpret_cast<unsigned char*>(reply) - OV_STRING_PREFIX_BYTES;
  uint32_t claimed_bytes = 0;
  std::memcpy(&claimed_bytes, block, OV_STRING_PREFIX_BYTES);
  const std::size_t block_bytes = ::malloc_usable_size(block);
  // In std::size_t the sum cannot wrap: the claim has 32 bits.
  const std::size_t needed = std::size_t{OV_STRING_PREFIX_BYTES} + claimed_bytes + kFinalZeroBytes;
  if (claimed_bytes % sizeof(ov_char16) == 0 && needed <= block_bytes) return std::nullopt;
  return MalformedReply{plugin_path, claimed_bytes, block_bytes};
}

}  // namespace

std::string MalformedReplyText(const MalformedReply& reply) {
  std::string text = "Reply of " + reply.plugin_path + " claims " + std::to_string(reply.claimed_bytes) + " bytes";
  if (reply.claimed_bytes % sizeof(ov_char16) != 0) text += ", an odd number,";
  text += " in a block of " + std::to_string(reply.block_bytes) + "; dropped";
  return text;
}

std::string LoadPageText(const std::string& plugin_path, const std::string& app_folder,
                         const std::string& app_name) {
  if (!PathIsUsable(plugin_path)) return {};
  std::string page;
  std::string failure;
  bool failed = false;
  {
    // Named for the report of a crash from before the library is loaded,
    // as its static constructors run then, until it is unloaded, as its
    // static destructors run then.
    const PluginCrashText crash_text = PagePluginCrashText(plugin_path, app_name);
    const platform::CrashActivity activity(crash_text.what, crash_text.when);
    platform::DynamicLibrary library = platform::DynamicLibrary::LoadRegularFile(plugin_path);
    if (!library.Loaded()) return {};
    auto get_html = ExportOf<OvGetHtmlFunction>(library, kGetHtmlExport);
    if (get_html == nullptr) return {};
    // The exception object may belong to the plug-in's code, so it is gone
    // (the catch block left) before the library is unloaded.
    const ov_char16* html = nullptr;
    try {
      html = get_html(TextArgument(app_folder), TextArgument(app_name), &kReservedArgument);
    } catch (const std::exception& error) {
      failed = true;
      failure = error.what();
    } catch (...) {
      failed = true;
      failure = "Unknown error in GetHtml of \"" + plugin_path + "\"";
    }
    // Converted from the plug-in's own memory, before the library goes.
    if (!failed) page = platform::Utf16ToUtf8(UnitsOf(html));
  }
  if (failed) throw PluginError(failure);
  return page;
}

RequestCall CallRequestPlugin(const std::string& plugin_path, void* connection,
                              std::string_view request_json, const RequestOrigin& origin) noexcept {
  RequestCall result;
  CallRequestPlugin(plugin_path, connection, request_json, origin, result);
  return result;
}

void CallRequestPlugin(const std::string& plugin_path, void* connection, std::string_view request_json,
                       const RequestOrigin& origin, RequestCall& result) noexcept {
  result.called = false;
  result.why_not = NoPluginReason::kNoFile;
  result.loader_error.clear();
  result.reply.clear();
  result.malformed_reply.reset();
  if (!PathIsUsable(plugin_path)) return;
  // Named for the report of a crash from before the library is loaded until
  // it is unloaded (see LoadPageText); without memory for the texts, the
  // call goes on unnamed. The texts keep their memory from call to call.
  thread_local RequestPluginCrashTexts crash_texts;
  std::optional<platform::CrashActivity> activity;
  try {
    const PluginCrashText& crash_text = crash_texts.For(plugin_path, origin.app_name, origin.request_path);
    activity.emplace(crash_text.what, crash_text.when);
  } catch (...) {
  }
  // Only a regular file is loaded; the open that checks its segments tells.
  platform::DynamicLibrary library = platform::DynamicLibrary::LoadRegularFile(plugin_path);
  if (!library.Loaded()) {
    if (!library.NoRegularFile()) {
      result.why_not = NoPluginReason::kNotLoadable;
      TakeLoaderError(library, result);
    }
    return;
  }
  auto get_reponse = ExportOf<OvGetReponseFunction>(library, kGetReponseExport);
  if (get_reponse == nullptr) {
    result.why_not = NoPluginReason::kNoExport;
    TakeLoaderError(library, result);
    return;
  }
  result.why_not = NoPluginReason::kNone;
  OvString request = MakeRequestString(request_json);
  if (request == nullptr && !request_json.empty()) return;

  OvString reply = nullptr;
  reply_under_way = &reply;
  try {
    get_reponse(connection, request, &reply);
  } catch (...) {
    // Dropped: the reply is whatever the plug-in stored before it failed.
  }
  reply_under_way = nullptr;
  result.called = true;
  ovStringFree(request);
  try {
    result.malformed_reply = MalformedReplyOf(plugin_path, reply);
    if (!result.malformed_reply) platform::AppendUtf16AsUtf8(result.reply, ReplyUnits(reply));
  } catch (...) {
    // Out of memory for the record or the copy: the reply stays empty.
    result.reply.clear();
  }
  ovStringFree(reply);
}

std::optional<std::string> ReplyStoredSoFar() noexcept {
  if (reply_under_way == nullptr || *reply_under_way == nullptr) return std::nullopt;
  try {
    if (MalformedReplyOf({}, *reply_under_way)) return std::nullopt;
    return ReplyAsUtf8(*reply_under_way);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace orvel::apps
