#pragma once
// Plug-in calls run in the calling process, at once, on the caller's stack:
// for tests of the layers that queue calls, with real plug-ins and without a
// host process. A plug-in that crashes ends the process that runs it.

#include <functional>

#include "apps/plugin_runner.h"

namespace orvel::apps {

class InProcessPlugins : public PluginRunner {
 public:
  // `connection` gives the database handle request plug-ins receive (null
  // when empty).
  explicit InProcessPlugins(std::function<void*()> connection = {}) : connection_(std::move(connection)) {}

  void CallRequest(RequestJob job, std::function<void(RequestOutcome)> done) override;
  void RenderPage(PageJob job, std::function<void(PageOutcome)> done) override;

 private:
  std::function<void*()> connection_;
};

}  // namespace orvel::apps
