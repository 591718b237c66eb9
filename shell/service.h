#pragma once
// The HTTP service that both front ends run, the window and the headless one:
// the server with its fixed limits, the settings read from main.ini and
// written back to it, and the start and stop commands.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "apps/plugin_host.h"
#include "platform/event_loop.h"
#include "platform/profile.h"
#include "server/http_server.h"
#include "server/mime_types_list.h"
#include "shell/settings.h"

namespace orvel::shell {

class Service {
 public:
  // The port the process starts with, before main.ini is read.
  static constexpr int32_t kInitialServerPort = 8080;
  static constexpr std::string_view kDefaultDocument = "index.htm";
  static constexpr uint32_t kKeepAliveSeconds = 10;
  static constexpr int kRequestsPerConnection = 1000;

  // `app_folder` is absolute and ends with "/".
  Service(platform::EventLoop& loop, std::string app_folder);

  const std::string& AppFolder() const { return app_folder_; }
  int32_t ServerPort() const { return server_port_; }
  server::HttpServer& Server() { return server_; }

  // The port as text, as the window shows it in its Port box, and the
  // AutoHide flag of main.ini.
  std::string PortBoxText;
  bool AutoHide = false;
  // PluginTimeLimit of main.ini, in seconds (0: none), for the plug-in host.
  uint32_t PluginTimeLimitSeconds = 60;

  // --port and --address: each read of the settings uses them instead of
  // main.ini's Port and Address, and the settings write leaves main.ini's
  // Port alone while the port in use is the one given here.
  std::optional<int32_t> OneRunPort;
  std::optional<std::string> OneRunAddress;

  // The address the next start listens on (main.ini's Address or
  // OneRunAddress, as the settings read found it).
  const std::string& ListenAddress() const { return listen_address_; }
  // The host part of page addresses that reach the server from this machine
  // (platform::LocalUrlHost).
  std::string PageHost() const;

  // Receives one line for each setting of main.ini that could not be read
  // as it stands, or one for a main.ini that cannot be read at all (see
  // Settings::warnings). By default it goes to stderr (PrintSettingsWarning).
  std::function<void(const SettingsWarning& warning)> ReportWarning;

  // Settings read: the server port, the address, AutoHide and
  // PluginTimeLimit from main.ini (defaults on a missing or unreadable file
  // or value) into PortBoxText, the server's address, AutoHide and
  // PluginTimeLimitSeconds; every problem of the file to ReportWarning.
  void ReadSettings();
  // Runs at the end of each ReadSettings (the front end hands the time limit
  // to its plug-in host there).
  std::function<void()> OnReadSettings;
  // Settings write: "Port" from PortBoxText (unless it is OneRunPort), then
  // "AutoHide". Throws when main.ini cannot be written.
  void WriteSettings();

  // Starts serving the app folder (its default document kDefaultDocument) on
  // the address of the last settings read and the port PortBoxValue reads
  // from PortBoxText (which then holds that port as plain decimal), with the
  // keep-alive limits. Returns the error the start raised, or null; whether
  // the server listens afterwards tells a failed start from a failure in a
  // started handler.
  std::exception_ptr StartCommand();
  void StopCommand() { server_.Stop(); }

 private:
  std::string app_folder_;
  int32_t server_port_ = kInitialServerPort;
  std::string listen_address_ = std::string(kDefaultAddress);
  platform::Profile settings_;
  // Declared before the server, which refers to it, so that it outlives it.
  server::MimeTypeTable mime_types_;
  server::HttpServer server_;
};

// Prints a settings warning on stderr, as one line, escaped for the terminal.
void PrintSettingsWarning(const SettingsWarning& warning);

// What the plug-in host of a program serving `app_folder` needs: the host
// program kept with this program (PrivateFilePath), this build's identity,
// the settings file. Throws std::system_error when the program's own path
// cannot be read.
apps::PluginHost::Settings PluginHostSettings(const std::string& app_folder);

}  // namespace orvel::shell
