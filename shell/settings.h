#pragma once
// The settings file main.ini of the app folder: the server port and the
// AutoHide flag, read when a front end starts and written back once the
// server listens.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/profile.h"

namespace orvel::shell {

inline constexpr std::string_view kSettingsFileName = "main.ini";
inline constexpr std::string_view kSettingsSection = "Main";
inline constexpr std::string_view kPortKey = "Port";
inline constexpr std::string_view kAutoHideKey = "AutoHide";
// How long one plug-in call may run, in seconds (0: no limit); a call that
// runs longer is stopped and answered as failed.
inline constexpr std::string_view kPluginTimeLimitKey = "PluginTimeLimit";
inline constexpr int32_t kDefaultPluginTimeLimit = 60;
// The port used when the settings or the port text give no integer.
inline constexpr int32_t kDefaultPort = 80;
inline constexpr bool kDefaultAutoHide = false;

// One problem found in main.ini, said in one line that starts with the
// file's path. `affects_start` is set when it changes what the start uses
// (the port, the listening address, the database), so a window can show it in
// a box before the start instead of in the status line only.
struct SettingsWarning {
  std::string text;
  bool affects_start = false;

  friend bool operator==(const SettingsWarning&, const SettingsWarning&) = default;
};

struct Settings {
  int32_t port;
  bool auto_hide;
  // Seconds, 0 for none; never negative.
  int32_t plugin_time_limit = kDefaultPluginTimeLimit;
  // One line for each key that is present but not an integer, naming the
  // key, its value and what is used instead (the file format has comments on
  // lines of their own only, so "Port=8917 ; web" is no number); or one line
  // for a file that is there but cannot be read, with the reason. Each line
  // starts with the file's path.
  std::vector<SettingsWarning> warnings;
};

// Port by the integer rule (default 80; no range check, a negative number is
// passed on as it is), AutoHide by the Boolean rule (default false) and
// PluginTimeLimit by the integer rule (default 60; a negative value is named
// in a warning and gives the default), all in section "Main". A missing or unreadable file gives the defaults; a missing
// one silently (it is the usual first start, and the first settings write
// makes it), an unreadable one (no permission, a folder or FIFO in its place,
// an I/O error) with a warning, since its settings would be lost unseen.
Settings ReadSettings(const platform::Profile& profile);

// Writes "Port" (the port text as given) and then "AutoHide" ("1" or "0")
// in section "Main". When writing Port throws, AutoHide is not attempted and the
// exception passes on.
void WriteSettings(platform::Profile& profile, std::string_view port_text, bool auto_hide);

// The port the start command takes from the port text: leading spaces and
// tabs are skipped, the rest must be an integer as a whole (a trailing blank
// fails), and a failure gives 80.
int32_t PortBoxValue(std::string_view box_text);

// The settings file's path; `app_folder` ends with "/".
std::string MainIniPath(std::string_view app_folder);

}  // namespace orvel::shell
