#include "apps/json_relay.h"

#include <cstdint>
#include <optional>

#include "platform/json.h"

namespace orvel::apps {
namespace {

constexpr std::string_view kSearchMember = "search";
constexpr std::string_view kMethodMember = "m";
constexpr std::string_view kPathMember = "ovpath";
constexpr std::string_view kNameMember = "ovname";
constexpr std::string_view kRequestPluginSuffix = ".dll";
// Only this value of "m", compared in its low 32 bits, calls the plug-in.
constexpr uint32_t kCallingMethod = 1;

}  // namespace

std::string AppNameFromSearch(std::string_view search) {
  if (search.empty()) return std::string(kDefaultAppName);
  return std::string(search.substr(1));
}

bool IsPlainFileName(std::string_view name) {
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::variant<PreparedRequest, NoPluginCall> PrepareJsonRequest(std::string_view json_text,
                                                               const std::string& app_folder) noexcept {
  try {
    // The request stays UTF-8 from the wire to the text handed on; the
    // reader puts U+FFFD for bytes that begin no character, and the writer
    // too for any in the app folder or app name it is given.
    std::optional<platform::JsonValue> request = platform::ParseJson(json_text);
    if (!request || !request->IsObject()) return NoPluginCall{NoPluginReason::kNotAnObject, {}, {}, {}};

    // A member the relay reads or writes counts once, in its first spelling
    // and place: the plug-in may take the last of repeated names, so a client
    // could otherwise hand it an app folder or app name of its own, or a
    // "search" other than the one that named the plug-in. Set removes the
    // repeats of what it writes.
    request->RemoveRepeats(kSearchMember);
    std::string app_name = AppNameFromSearch(platform::JsonAsText(request->Find(kSearchMember)));
    request->Set(kPathMember, std::string_view(app_folder));
    request->Set(kNameMember, std::string_view(app_name));

    if (const platform::JsonValue* method = request->Find(kMethodMember);
        static_cast<uint32_t>(platform::JsonAsInteger(method)) != kCallingMethod) {
      return NoPluginCall{NoPluginReason::kNotMarked, std::move(app_name), {},
                          method != nullptr ? platform::WriteJsonUtf8(*method) : std::string()};
    }
    if (!IsPlainFileName(app_name)) return NoPluginCall{NoPluginReason::kNotAFileName, std::move(app_name), {}, {}};
    // Whether the plug-in file is there is for the call to find out: the
    // loader calls nothing unless the path names a regular file.
    std::string plugin_path = app_folder;
    plugin_path += app_name;
    plugin_path += kRequestPluginSuffix;
    return PreparedRequest{std::move(app_name), std::move(plugin_path), platform::WriteJsonUtf8(*request)};
  } catch (...) {
    // A failure calls no plug-in.
    return NoPluginCall{NoPluginReason::kNotAnObject, {}, {}, {}};
  }
}

}  // namespace orvel::apps
