#include "shell/service.h"

#include <sys/socket.h>

#include <cstdio>

#include "apps/app_catalogue.h"
#include "apps/request_log.h"
#include "platform/listen_address.h"
#include "shell/build_note.h"
#include "shell/error_text.h"
#include "shell/private_files.h"
#include "shell/settings.h"

namespace orvel::shell {

Service::Service(platform::EventLoop& loop, std::string app_folder)
    : app_folder_(std::move(app_folder)), settings_(MainIniPath(app_folder_)), server_(loop) {
  PortBoxText = std::to_string(server_port_);
  // Limits that main.ini does not set: a connection whose request is being
  // read or answered is dropped after 500 s without progress, and file
  // bodies go out in blocks of up to 800 KiB.
  server_.SetKeepAliveTimeXferSec(500);
  server_.MaxBlkSize = 819200;
  server_.MimeTypesList = &mime_types_;
  // A backlog of 5 makes Linux drop the handshakes of a burst of more than six
  // connections, each of which then waits a one-second retransmission; the
  // system's maximum queue serves bursts at once.
  server_.ListenBacklog = SOMAXCONN;
  // main.ini lies in the app folder, which is also the document root, and
  // may hold a database password: it is never served, under any name (the
  // server compares each file it is about to send with it by device and
  // inode, so links of other names are refused too).
  server_.WithheldFiles.push_back(MainIniPath(app_folder_));
}

void Service::ReadSettings() {
  Settings settings = shell::ReadSettings(settings_);
  for (const SettingsWarning& warning : settings.warnings) {
    if (ReportWarning)
      ReportWarning(warning);
    else
      PrintSettingsWarning(warning);
  }
  server_port_ = OneRunPort.value_or(settings.port);
  listen_address_ = OneRunAddress.value_or(settings.address);
  AutoHide = settings.auto_hide;
  PluginTimeLimitSeconds = static_cast<uint32_t>(settings.plugin_time_limit);
  if (OnReadSettings) OnReadSettings();
  PortBoxText = std::to_string(server_port_);
}

void Service::WriteSettings() {
  if (OneRunPort && PortBoxValue(PortBoxText) == *OneRunPort) {
    settings_.WriteString(kSettingsSection, kAutoHideKey, AutoHide ? "1" : "0");
    return;
  }
  shell::WriteSettings(settings_, PortBoxText, AutoHide);
}

std::string Service::PageHost() const {
  const std::optional<platform::ListenAddress> address = platform::ParseListenAddress(server_.Addr());
  return address ? platform::LocalUrlHost(*address) : std::string(apps::kPageAddressHost);
}

std::exception_ptr Service::StartCommand() {
  server_.SetDocDir(app_folder_);
  server_.DefaultDoc = kDefaultDocument;
  server_port_ = PortBoxValue(PortBoxText);
  PortBoxText = std::to_string(server_port_);
  try {
    server_.SetAddr(listen_address_);
    server_.SetPort(PortBoxText);
    server_.SetKeepAliveTimeSec(kKeepAliveSeconds);
    server_.MaxRequestsKeepAlive = kRequestsPerConnection;
    server_.Start();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

void PrintSettingsWarning(const SettingsWarning& warning) {
  std::fprintf(stderr, "%s: warning: %s\n", std::string(kProgramName).c_str(),
               apps::EscapeForTerminal(warning.text).c_str());
  std::fflush(stderr);
}

apps::PluginHost::Settings PluginHostSettings(const std::string& app_folder) {
  apps::PluginHost::Settings settings;
  settings.program = PrivateFilePath(SelfExecutablePath(), kPluginHostFileName);
  settings.build_identity = std::string(kBuildIdentity);
  settings.app_folder = app_folder;
  settings.settings_path = MainIniPath(app_folder);
  return settings;
}

}  // namespace orvel::shell
