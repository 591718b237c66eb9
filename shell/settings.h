#pragma once
// The settings file main.ini of the app folder: the server port, the
// listening address and the AutoHide flag, read when a front end starts (the
// port and AutoHide written back once the server listens), and every problem
// of the file named.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/database_setting.h"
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
// The address the server listens on (platform::ParseListenAddress).
inline constexpr std::string_view kAddressKey = "Address";
// The database's setting, read by the plug-in host, which opens it; checked
// here.
using apps::kConnectionStringKey;
using apps::kDatabaseSection;
// The address used when Address is not set: every IPv4 and IPv6 address.
inline constexpr std::string_view kDefaultAddress = "*";
// The address used when Address is set to something that is no address:
// this machine only, the safe reading of a mistake.
inline constexpr std::string_view kFallbackAddress = "localhost";
// The ports a server can listen on; 0 asks the system for a free one.
inline constexpr int32_t kFirstPort = 1;
inline constexpr int32_t kLastPort = 65535;
// The port used when the settings or the port text give no integer.
inline constexpr int32_t kDefaultPort = 80;
inline constexpr bool kDefaultAutoHide = false;

// One problem found in main.ini, said in one line that starts with the
// file's path and the line's number ("/srv/www/main.ini:3: ...").
// `affects_start` is set when it changes what the start uses (the port, the
// listening address, the database), so a window can show it in a box before
// the start instead of in the status line only.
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
  // The listening address for HttpServer::SetAddr.
  std::string address = std::string(kDefaultAddress);
  // Every problem of the file, once each, in the order of its lines (see
  // SettingsFromText); or one line for a file that is there but cannot be
  // read, with the reason.
  std::vector<SettingsWarning> warnings;
};

// The settings of a main.ini at `path` holding `content`, all in section
// "Main": Port by the integer rule (default 80; no range check, a negative
// number is passed on as it is), AutoHide by the Boolean rule (default
// false), PluginTimeLimit by the integer rule (default 60; a negative value
// gives the default) and Address (default every address; a text that is no
// address gives localhost). Each value is read where a profile read finds it
// (the first entry of the key in the first section of the name).
//
// Every problem gets one warning, "<path>:<line>: ...", naming the key, its
// value and what is used instead:
// - an unknown section, with the nearest known name; its keys are ignored;
// - a section that comes again, or a key that comes again in its section:
//   ignored, the first one counts;
// - a key before any section, an unknown key (with the nearest known name,
//   or the section it belongs to), a line that is neither a section, a
//   key=value line nor a comment: ignored;
// - a value that is no number or no address, what looks like a comment after
//   a value (comments stand on lines of their own), a port outside 1-65535,
//   a negative time limit.
// Lines that begin with "#" are taken for comments and pass. The value of
// ConnectionString is never quoted: it may hold a password. A warning
// `affects_start` when it concerns the port, the address or the database.
Settings SettingsFromText(std::string_view path, std::string_view content);

// SettingsFromText of the profile's file. A missing or unreadable file gives
// the defaults; a missing one silently (it is the usual first start, and the
// first settings write makes it), an unreadable one (no permission, a folder
// or FIFO in its place, an I/O error) with a warning, since its settings
// would be lost unseen.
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
