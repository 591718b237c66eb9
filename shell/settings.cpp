#include "shell/settings.h"

#include "platform/int_text.h"

namespace orvel::shell {

Settings ReadSettings(const platform::Profile& profile) {
  return Settings{
      .port = profile.ReadInteger(kSettingsSection, kPortKey, kDefaultPort),
      .auto_hide = profile.ReadBool(kSettingsSection, kAutoHideKey, kDefaultAutoHide),
  };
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
