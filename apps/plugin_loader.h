#pragma once
// Calls into the plug-ins of an app. Each call loads the library, looks up
// its export by exact name, calls it once and unloads the library again, so
// a plug-in replaced on disk answers its next call with the new code and
// nothing a plug-in keeps in memory survives between calls. The contract
// with the plug-ins is include/orvel/plugin.h.

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::apps {

// An error raised inside a page plug-in's GetHtml, carried out of the call
// after the library was unloaded.
class PluginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Renders one app's page with the page plug-in at `plugin_path`:
// - a library that cannot be loaded, or lacks the export "GetHtml", gives ""
//   and nothing is called (the library is unloaded again);
// - otherwise GetHtml gets `app_folder` and `app_name` as zero-terminated
//   UTF-8 (an empty text as a null pointer) and a pointer to four zero bytes;
//   its UTF-16 result is converted to UTF-8 (an unpaired surrogate becomes
//   U+FFFD) and copied before the library is unloaded; null gives "".
// Throws PluginError with the error's text when a C++ exception leaves
// GetHtml; the library is unloaded first.
std::string LoadPageText(const std::string& plugin_path, const std::string& app_folder,
                         const std::string& app_name);

// The outcome of one call of a request plug-in.
struct RequestCall {
  // True when the export was found and called.
  bool called = false;
  // The reply text the plug-in stored (empty when it stored nothing).
  std::u16string reply;
};

// Answers one JSON request with the request plug-in at `plugin_path`:
// - no regular file at the path (or a path holding a NUL character): nothing
//   is loaded;
// - a library that cannot be loaded, or lacks the export "ovGetReponse":
//   nothing is called (the library is unloaded again);
// - otherwise ovGetReponse is called once with `connection`, the request as
//   a counted string and a reply variable holding null; afterwards the reply
//   it stored is copied out and freed, and the library is unloaded.
// A C++ exception leaving the export is dropped: the reply is whatever the
// plug-in had stored by then.
RequestCall CallRequestPlugin(const std::string& plugin_path, void* connection,
                              std::u16string_view request_json) noexcept;

}  // namespace orvel::apps
