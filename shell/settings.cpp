#include "shell/settings.h"

#include <optional>
#include <system_error>

#include "platform/int_text.h"

namespace orvel::shell {

namespace {

// The key's value by the integer rule, or `fallback`; a value that is present
// but no integer adds a warning naming what is used instead.
int32_t ReadIntegerSetting(const platform::Profile& profile, std::string_view key, int32_t fallback,
                           std::string_view used_instead, std::vector<SettingsWarning>& warnings) {
  const std::optional<std::string> text = profile.ReadValue(kSettingsSection, key);
  if (!text) return fallback;
  if (std::optional<int32_t> value = platform::ParseIntText(*text)) return *value;
  warnings.push_back({.text = profile.Path() + ": " + std::string(key) + "=" + *text + " is not a number; " +
                               std::string(used_instead) + " is used",
                      .affects_start = key == kPortKey});
  return fallback;
}

// The reason a settings file cannot be read, in the words of the system's
// error texts. The profile reports anything that is no regular file and no
// folder (a FIFO, a socket, a device) as EINVAL, whose own text would not
// say that.
std::string ReadErrorText(const std::error_code& error) {
  if (error == std::errc::invalid_argument) return "Not a regular file";
  return error.message();
}

}  // namespace

Settings ReadSettings(const platform::Profile& profile) {
  Settings settings{.port = kDefaultPort, .auto_hide = kDefaultAutoHide, .warnings = {}};
  if (const std::error_code error = profile.ReadError(); error && error != std::errc::no_such_file_or_directory) {
    settings.warnings.push_back({.text = profile.Path() + ": cannot be read (" + ReadErrorText(error) +
                                         "); the defaults are used",
                                 .affects_start = true});
    return settings;
  }
  settings.port = ReadIntegerSetting(profile, kPortKey, kDefaultPort, "port " + std::to_string(kDefaultPort),
                                     settings.warnings);
  settings.auto_hide = ReadIntegerSetting(profile, kAutoHideKey, kDefaultAutoHide ? 1 : 0,
                                          kDefaultAutoHide ? "1" : "0", settings.warnings) != 0;
  const std::string default_limit = std::to_string(kDefaultPluginTimeLimit) + " s";
  settings.plugin_time_limit = ReadIntegerSetting(profile, kPluginTimeLimitKey, kDefaultPluginTimeLimit,
                                                  default_limit, settings.warnings);
  if (settings.plugin_time_limit < 0) {
    settings.warnings.push_back({.text = profile.Path() + ": " + std::string(kPluginTimeLimitKey) + "=" +
                                         std::to_string(settings.plugin_time_limit) + " is negative; " +
                                         default_limit + " is used"});
    settings.plugin_time_limit = kDefaultPluginTimeLimit;
  }
  return settings;
}

void WriteSettings(platform::Profile& profile, std::string_view port_text, bool auto_hide) {
  profile.WriteString(kSettingsSection, kPortKey, port_text);
  profile.WriteString(kSettingsSection, kAutoHideKey, auto_hide ? "1" : "0");
}

int32_t PortBoxValue(std::string_view box_text) {
  std::size_t first = box_text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return kDefaultPort;
  return platform::IntTextOr(box_text.substr(first), kDefaultPort);
}

std::string MainIniPath(std::string_view app_folder) {
  std::string path(app_folder);
  path += kSettingsFileName;
  return path;
}

}  // namespace orvel::shell
