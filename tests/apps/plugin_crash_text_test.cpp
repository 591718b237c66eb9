/*
 * Checks the pair of texts that describes a crashed plug-in call: which plug-in of which app, and
 * what it was doing. The first test compares both fields with literal text for page and request
 * plug-ins, including escaped control bytes and a cut path. The second sends a series of calls
 * through one RequestPluginCrashTexts object and compares each result with a freshly built one, so
 * it relies on the first for the wording itself.
 */
#include "apps/plugin_crash_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::apps {
namespace {

TEST(PluginCrashTextTest, NamesThePluginItsAppAndTheRequestEscapedAndCut) {
  struct Case {
    const char* label;
    bool page;
    std::string plugin_path;
    std::string app_name;
    std::string request_path;
    std::string what;
    std::string when;
  };
  // One slash and 4999 letters make 5000 bytes: the last case expects the first 1024 of them and
  // then the full length in the mark.
  const std::string long_path = "/" + std::string(4999, 'a');
  const Case cases[] = {
      {"page plug-in", true, "/srv/www/a.qrl", "a", "", "the page plug-in /srv/www/a.qrl of app a",
       "while rendering its page"},
      {"request plug-in", false, "/srv/www/a.dll", "a", R"(/{"search":"?a","m":1})",
       "the request plug-in /srv/www/a.dll of app a", R"(while answering /{"search":"?a","m":1})"},
      {"request path not known", false, "/srv/www/a.dll", "a", "", "the request plug-in /srv/www/a.dll of app a",
       "while answering a request"},
      {"control characters cannot drive the terminal", false, "/srv/\x1B[2J.dll", "\x1B[2J", "/\n{}\x9B",
       "the request plug-in /srv/\\x1B[2J.dll of app \\x1B[2J", "while answering /\\x0A{}\\x9B"},
      {"a long request path is cut with its length", false, "/srv/www/a.dll", "a", long_path,
       "the request plug-in /srv/www/a.dll of app a",
       "while answering " + long_path.substr(0, 1024) + "...[5000 bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const PluginCrashText text = c.page ? PagePluginCrashText(c.plugin_path, c.app_name)
                                        : RequestPluginCrashText(c.plugin_path, c.app_name, c.request_path);
    EXPECT_EQ(text.what, c.what);
    EXPECT_EQ(text.when, c.when);
  }
}

// One set of texts reused call after call says what a fresh one says each
// time: a subject is never kept for another plug-in or app, and no part of
// a longer request path is left behind.
TEST(PluginCrashTextTest, ReusedTextsMatchFreshOnesCallAfterCall) {
  struct Call {
    std::string plugin_path;
    std::string app_name;
    std::string request_path;
  };
  const std::string long_path = "/" + std::string(4999, 'b');
  // The order matters, as each call is judged by what earlier ones left. The sixth,
  // "/srv/www/a.dl" with "lb", joins to the same characters as the third, "/srv/www/a.dll" with
  // "b", so path and name have to be compared apart.
  const Call calls[] = {
      {"/srv/www/a.dll", "a", long_path},
      {"/srv/www/a.dll", "a", "/{}"},
      {"/srv/www/a.dll", "b", "/{}"},
      {"/srv/www/b.dll", "b", ""},
      {"/srv/www/b.dll", "b", "/\n{}\x9B"},
      {"/srv/www/a.dl", "lb", "/{}"},
      {"", "", "/{}"},
      {"/srv/www/a.dll", "a", "/{}"},
  };
  RequestPluginCrashTexts texts;
  for (const Call& c : calls) {
    SCOPED_TRACE(c.plugin_path + " " + c.app_name + " " + c.request_path.substr(0, 20));
    const PluginCrashText fresh = RequestPluginCrashText(c.plugin_path, c.app_name, c.request_path);
    const PluginCrashText& reused = texts.For(c.plugin_path, c.app_name, c.request_path);
    EXPECT_EQ(reused.what, fresh.what);
    EXPECT_EQ(reused.when, fresh.when);
  }
}

}  // namespace
}  // namespace orvel::apps
