/*
 * Adds the settings path to the server's withheld files, keeping earlier entries.
 */
#include "shell/settings_file_guard.h"

#include <utility>

namespace orvel::shell {

void RefuseSettingsFile(server::THttpServer& server, std::string settings_path) {
  server.WithheldFiles.push_back(std::move(settings_path));
}

}  // namespace orvel::shell
