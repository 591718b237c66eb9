#pragma once
// The texts that name a plug-in call in the report of a crash
// (platform::CrashActivity): which plug-in file of which app was running,
// and for what. File names and request paths come from outside the program,
// so each is escaped for a terminal and cut, as a column of the request log
// is: they can neither drive the terminal nor make the line unbounded.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::apps {

// The two parts of a platform::CrashActivity: the report line reads
//   <prefix>: <what> crashed with <signal> <when>
struct PluginCrashText {
  std::string what;
  std::string when;
};

// "the page plug-in <plugin path> of app <app name>",
// "while rendering its page".
PluginCrashText PagePluginCrashText(std::string_view plugin_path, std::string_view app_name);

// "the request plug-in <plugin path> of app <app name>",
// "while answering <request path>" ("while answering a request" when the
// path is not known).
PluginCrashText RequestPluginCrashText(std::string_view plugin_path, std::string_view app_name,
                                       std::string_view request_path);

// RequestPluginCrashText for call after call, in texts whose memory is kept:
// the subject is made again only for another plug-in or app, the request
// path's part is written over the last one.
class RequestPluginCrashTexts {
 public:
  // The texts for this call; valid until the next call of For.
  const PluginCrashText& For(std::string_view plugin_path, std::string_view app_name,
                             std::string_view request_path);

 private:
  // Whom text_.what names; made_ is false until it does.
  std::string plugin_path_;
  std::string app_name_;
  bool made_ = false;
  PluginCrashText text_;
};

}  // namespace orvel::apps
