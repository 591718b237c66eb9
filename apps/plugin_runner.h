#pragma once
// Where plug-in calls run. The program runs them in a plug-in host process
// (apps/plugin_host.h), so that no plug-in can stop or freeze the server;
// tests of the layers above may run them in their own process
// (apps/in_process_plugins.h). Either way calls run one at a time, in the
// order they were queued, and each loads its library, calls it once and
// unloads it; the outcome comes back to a callback on the event loop.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "apps/plugin_failure.h"
#include "apps/plugin_loader.h"

namespace orvel::apps {

// One JSON request for a request plug-in (see CallRequestPlugin).
struct RequestJob {
  std::string plugin_path;
  std::string app_name;
  // The request path as the request log shows it.
  std::string request_path;
  // The completed JSON object in UTF-8; it becomes UTF-16 only where the
  // plug-in is called.
  std::string request_json;
};

struct RequestOutcome {
  // The call as the plug-in contract sees it; for a failed call, the reply
  // is what the plug-in had stored where that can still be had (before an
  // exit), else empty.
  RequestCall call;
  CallFailure failure;
};

// One page for a page plug-in (see LoadPageText).
struct PageJob {
  std::string plugin_path;
  std::string app_folder;
  std::string app_name;
};

struct PageOutcome {
  // The page text (UTF-8), when the call went through.
  std::string text;
  // The text of the error raised inside GetHtml.
  std::optional<std::string> error;
  CallFailure failure;
};

class PluginRunner {
 public:
  virtual ~PluginRunner() = default;
  // Queue a call behind every call queued before it; `done` gets its outcome
  // on the event loop's thread, possibly before these return. A runner that
  // is destroyed drops the calls it holds without calling `done`.
  virtual void CallRequest(RequestJob job, std::function<void(RequestOutcome)> done) = 0;
  virtual void RenderPage(PageJob job, std::function<void(PageOutcome)> done) = 0;
};

}  // namespace orvel::apps
