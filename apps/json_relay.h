#pragma once
// The relay of a JSON request to the request plug-in of the app it names.
// The object of the request is completed with the app folder ("ovpath") and
// the app name ("ovname") and handed, written in the fixed compact form, to
// the plug-in <app>.dll of the app folder; the plug-in's text is the reply.

#include <string>
#include <string_view>
#include <variant>

#include "apps/no_plugin_reason.h"

namespace orvel::apps {

// The name used when a request's "search" is missing or empty.
inline constexpr std::string_view kDefaultAppName = "default";

// The app name that a UTF-8 "search" text names: "default" when it is empty,
// otherwise the text less its first byte ("?demo" gives "demo", "?" the empty
// name). Multi-byte first characters lose only their first byte, as the name
// is cut in bytes.
std::string AppNameFromSearch(std::string_view search);

// True when `name` can stand for a file of the app folder itself: it holds
// no "/", "\", ":" and no NUL (which would cut the file name short).
bool IsPlainFileName(std::string_view name);

// A JSON request as it goes to its request plug-in.
struct PreparedRequest {
  std::string app_name;
  // <app folder><app name>.dll
  std::string plugin_path;
  // The completed object in the writer's form, in UTF-8.
  std::string request_json;
};

// The request plug-in call that one JSON request makes. `json_text` is the
// request text (UTF-8) less its first character; `app_folder` ends with "/".
// Member names are matched with the letters A-Z in either case.
// The plug-in gets the object with "ovpath" (the app folder) and "ovname"
// (the app name) written into the first member of each name, or added, and
// with every later member named "search", "ovpath" or "ovname" removed, so
// that it sees each of them once: "search" with the value that named the
// app, the other two with the server's. Other members are passed as read,
// repeats included.
// No call, and so an empty reply, when the text is no JSON object
// (kNotAnObject), its "m" does not read as 1 in its low 32 bits (kNotMarked,
// with the "m" in the writer's form) or the app name is no plain file name
// (kNotAFileName); the NoPluginCall says which. Whether the plug-in file is
// there is left to the call (CallRequestPlugin calls nothing unless it is a
// regular file). Every other failure gives kNotAnObject.
std::variant<PreparedRequest, NoPluginCall> PrepareJsonRequest(std::string_view json_text,
                                                               const std::string& app_folder) noexcept;

}  // namespace orvel::apps
