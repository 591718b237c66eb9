/*
 * Turns each job into a direct plug-in call and passes the outcome to `done` before returning.
 */
#include "apps/in_process_plugins.h"

#include <utility>

namespace orvel::apps {

void InProcessPlugins::CallRequest(RequestJob job, std::function<void(RequestOutcome)> done) {
  RequestOutcome outcome;
  // The handle is fetched anew for each call; invoking an empty `connection_` would throw, hence
  // the test.
  outcome.call = CallRequestPlugin(job.plugin_path, connection_ ? connection_() : nullptr, job.request_json,
                                   RequestOrigin{job.app_name, job.request_path});
  done(std::move(outcome));
}

void InProcessPlugins::RenderPage(PageJob job, std::function<void(PageOutcome)> done) {
  PageOutcome outcome;
  try {
    outcome.text = LoadPageText(job.plugin_path, job.app_folder, job.app_name);
  } catch (const PluginError& error) {
    // Kept as text so that `done` still runs after a PluginError.
    outcome.error = error.what();
  }
  done(std::move(outcome));
}

}  // namespace orvel::apps
