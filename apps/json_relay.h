#pragma once
// The relay of a JSON request to the request plug-in of the app it names.
// The object of the request is completed with the app folder ("ovpath") and
// the app name ("ovname") and handed, written in the fixed compact form, to
// the plug-in <app>.dll of the app folder; the plug-in's text is the reply.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apps/plugin_loader.h"

namespace orvel::apps {

// The name used when a request's "search" is missing or empty.
inline constexpr std::string_view kDefaultAppName = "default";

// The app name that a "search" text names: "default" when it is empty,
// otherwise its UTF-8 form less the first byte ("?demo" gives "demo", "?"
// the empty name). Multi-byte first characters lose only their first byte,
// as the name is cut in bytes.
std::string AppNameFromSearch(std::u16string_view search);

// True when `name` can stand for a file of the app folder itself: it holds
// no "/", "\", ":" and no NUL (which would cut the file name short).
bool IsPlainFileName(std::string_view name);

// Gives the shared database connection (an SQLHDBC) that a request plug-in
// receives. It is asked just before each call, after the hook that runs there
// (see RelayJsonRequest), since a front end may only open the connection at
// that point. Empty stands for no connection (null).
using ConnectionSource = std::function<void*()>;

// A JSON request as it goes to its request plug-in.
struct PreparedRequest {
  std::string app_name;
  // <app folder><app name>.dll
  std::string plugin_path;
  // The completed object in the writer's form.
  std::u16string request_json;
};

// The request plug-in call that one JSON request makes, by the rules of
// RelayJsonRequest below, or nothing when it calls no plug-in (the reply is
// then empty): the text is no JSON object, its "m" does not read as 1, or
// the app name is no plain file name. Whether the plug-in file is there is
// left to the call (CallRequestPlugin calls nothing unless it is a regular
// file).
std::optional<PreparedRequest> PrepareJsonRequest(std::u16string_view json_text,
                                                  const std::string& app_folder) noexcept;

// Answers one JSON request in this process. `json_text` is the request text less its first
// character; `app_folder` ends with "/"; what `connection` gives goes to the
// plug-in unchanged. Member names are matched with the letters A-Z in either
// case.
// The plug-in gets the object with "ovpath" (the app folder) and "ovname"
// (the app name) written into the first member of each name, or added, and
// with every later member named "search", "ovpath" or "ovname" removed, so
// that it sees each of them once: "search" with the value that named the
// app, the other two with the server's. Other members are passed as read,
// repeats included. The reply stays empty, and no plug-in is called, when
// the text is no JSON object, its "m" does not read as 1 in its low 32 bits,
// the app name is no plain file name, or <app_folder><name>.dll is no
// regular file.
// The result is the plug-in call's outcome (see CallRequestPlugin), whose
// malformed reply, if any, the caller reports. Every failure is dropped: the
// reply is the text held at that moment (what a failing plug-in had stored,
// else empty).
// `before_call`, when set, runs just before the plug-in is called (the
// server opens or revives its database connection there), then `connection`
// is asked; an exception from either ends the relay like any other failure.
// `request_path` (the path as the request log shows it) names the request if
// the plug-in crashes.
RequestCall RelayJsonRequest(std::u16string_view json_text, const std::string& app_folder,
                             const ConnectionSource& connection,
                             const std::function<void()>& before_call = {},
                             std::string_view request_path = {}) noexcept;

}  // namespace orvel::apps
