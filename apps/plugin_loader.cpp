#include "apps/plugin_loader.h"

#include <orvel/plugin.h>
#include <sys/stat.h>

#include <cstdint>
#include <exception>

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

// Copies a zero-terminated UTF-16 text (null: empty) unit by unit.
std::u16string CopyUnits(const ov_char16* text) {
  std::u16string copy;
  if (text == nullptr) return copy;
  for (const ov_char16* unit = text; *unit != 0; ++unit) copy.push_back(static_cast<char16_t>(*unit));
  return copy;
}

// Copies a counted string, zero units included, by the length in its prefix.
std::u16string CopyUnits(OvString text, uint32_t units) {
  std::u16string copy(units, u'\0');
  for (uint32_t i = 0; i < units; ++i) copy[i] = static_cast<char16_t>(text[i]);
  return copy;
}

// The host's request text as a counted string; null when memory runs out or
// the text is too long for the 32-bit byte count.
OvString MakeRequestString(std::u16string_view text) {
  if (text.size() > UINT32_MAX / sizeof(ov_char16)) return nullptr;
  const auto units = static_cast<uint32_t>(text.size());
  OvString result = ovStringAlloc(nullptr, units);
  if (result == nullptr) return nullptr;
  for (uint32_t i = 0; i < units; ++i) result[i] = static_cast<ov_char16>(text[i]);
  return result;
}

bool IsRegularFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

std::string LoadPageText(const std::string& plugin_path, const std::string& app_folder,
                         const std::string& app_name) {
  if (!PathIsUsable(plugin_path)) return {};
  std::u16string page;
  std::string failure;
  bool failed = false;
  {
    platform::DynamicLibrary library(plugin_path);
    if (!library.Loaded()) return {};
    auto get_html = ExportOf<OvGetHtmlFunction>(library, kGetHtmlExport);
    if (get_html == nullptr) return {};
    // The exception object may belong to the plug-in's code, so it is gone
    // (the catch block left) before the library is unloaded.
    try {
      page = CopyUnits(get_html(TextArgument(app_folder), TextArgument(app_name), &kReservedArgument));
    } catch (const std::exception& error) {
      failed = true;
      failure = error.what();
    } catch (...) {
      failed = true;
      failure = "Unknown error in GetHtml of \"" + plugin_path + "\"";
    }
  }
  if (failed) throw PluginError(failure);
  return platform::Utf16ToUtf8(page);
}

RequestCall CallRequestPlugin(const std::string& plugin_path, void* connection,
                              std::u16string_view request_json) noexcept {
  RequestCall result;
  if (!PathIsUsable(plugin_path) || !IsRegularFile(plugin_path)) return result;
  platform::DynamicLibrary library(plugin_path);
  if (!library.Loaded()) return result;
  auto get_reponse = ExportOf<OvGetReponseFunction>(library, kGetReponseExport);
  if (get_reponse == nullptr) return result;
  OvString request = MakeRequestString(request_json);
  if (request == nullptr && !request_json.empty()) return result;

  OvString reply = nullptr;
  try {
    get_reponse(connection, request, &reply);
  } catch (...) {
    // Dropped: the reply is whatever the plug-in stored before it failed.
  }
  result.called = true;
  ovStringFree(request);
  try {
    result.reply = CopyUnits(reply, ovStringLength(reply));
  } catch (...) {
    // Out of memory for the copy: the reply stays empty.
  }
  ovStringFree(reply);
  return result;
}

}  // namespace orvel::apps
