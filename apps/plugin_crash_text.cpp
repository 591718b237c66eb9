/*
 * Builds the two phrases of a crash report that say which plug-in was running and for what. Paths
 * and names go through the request log's column escaping, which bounds their length, and a
 * compile-time check holds the longest request text within the report's buffer. The free functions
 * make both phrases anew, while RequestPluginCrashTexts keeps its strings from call to call.
 */
#include "apps/plugin_crash_text.h"

#include "apps/request_log.h"
#include "platform/crash_report.h"

namespace orvel::apps {
namespace {

constexpr std::string_view kPagePlugin = "the page plug-in ";
constexpr std::string_view kRequestPlugin = "the request plug-in ";
constexpr std::string_view kOfApp = " of app ";
constexpr std::string_view kRendering = "while rendering its page";
constexpr std::string_view kAnswering = "while answering ";
constexpr std::string_view kAnsweringUnknown = "while answering a request";

// The three quoted parts at their longest, with the fixed words, fit the
// activity's buffer, so a report is never cut in the middle of a part.
static_assert(3 * (kMaxLogColumnBytes + kMaxLogColumnMarkBytes) + kRequestPlugin.size() + kOfApp.size() +
                  kAnswering.size() <=
              platform::kMaxCrashActivityBytes);

std::string Subject(std::string_view kind, std::string_view plugin_path, std::string_view app_name) {
  std::string what(kind);
  what += EscapeForLogColumn(plugin_path);
  what += kOfApp;
  what += EscapeForLogColumn(app_name);
  return what;
}

}  // namespace

PluginCrashText PagePluginCrashText(std::string_view plugin_path, std::string_view app_name) {
  return {Subject(kPagePlugin, plugin_path, app_name), std::string(kRendering)};
}

PluginCrashText RequestPluginCrashText(std::string_view plugin_path, std::string_view app_name,
                                       std::string_view request_path) {
  return {Subject(kRequestPlugin, plugin_path, app_name),
          request_path.empty() ? std::string(kAnsweringUnknown)
                               : std::string(kAnswering) + EscapeForLogColumn(request_path)};
}

const PluginCrashText& RequestPluginCrashTexts::For(std::string_view plugin_path, std::string_view app_name,
                                                    std::string_view request_path) {
  // The raw inputs are compared, not the escaped text, since two long paths can look alike once
  // cut. Testing made_ first lets even a first call with empty names build its subject.
  if (!made_ || plugin_path != plugin_path_ || app_name != app_name_) {
    // Stays false while the subject and its two keys change: if an allocation throws in between,
    // the next call makes the subject again instead of relying on keys that may not match it.
    made_ = false;
    text_.what = Subject(kRequestPlugin, plugin_path, app_name);
    plugin_path_.assign(plugin_path);
    app_name_.assign(app_name);
    made_ = true;
  }
  if (request_path.empty()) {
    text_.when.assign(kAnsweringUnknown);
  } else {
    text_.when.assign(kAnswering);
    // Appends in place, without the temporary string that RequestPluginCrashText needs for the
    // same words.
    AppendForLogColumn(text_.when, request_path);
  }
  return text_;
}

}  // namespace orvel::apps
