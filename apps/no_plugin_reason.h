#pragma once
// Why a JSON request reached no request plug-in, and the text that tells the
// user. Such a request is answered with an empty 200 reply, as the relay's
// rules say; the window's text pane shows this text for its row, so that an
// empty reply is not all there is to go on.

#include <cstdint>
#include <string>

namespace orvel::apps {

enum class NoPluginReason : uint8_t {
  kNone,
  // The request's text does not read as a JSON object.
  kNotAnObject,
  // Its "m" does not read as 1: the request is not one for the plug-in.
  kNotMarked,
  // The app name holds "/", "\", ":" or NUL: it names no file of the app
  // folder.
  kNotAFileName,
  // There is no regular file <app folder><app>.dll.
  kNoFile,
  // The loader refused the file.
  kNotLoadable,
  // The library has no export "ovGetReponse".
  kNoExport,
};

// The reason whose value is `code` (as the plug-in host sends it); kNone for
// a value that is none of them.
NoPluginReason NoPluginReasonOf(uint8_t code);

struct NoPluginCall {
  NoPluginReason reason = NoPluginReason::kNone;
  // As far as they are known when the relay stops.
  std::string app_name;
  std::string plugin_path;
  // kNotMarked: the value of "m" in the writer's form, "" when it is
  // missing; kNotLoadable and kNoExport: the loader's text.
  std::string detail;
};

// The text pane's text for a request that reached no plug-in, for example
//   No request plug-in was called, so the reply is empty: there is no file
//   /srv/app/demo.dll for app "demo". ...
std::string NoPluginText(const NoPluginCall& call);

// The text pane's text for a request whose plug-in was called and stored no
// reply text.
std::string EmptyReplyText(const std::string& plugin_path);

}  // namespace orvel::apps
