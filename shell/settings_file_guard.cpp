#include "shell/settings_file_guard.h"

#include <sys/stat.h>

#include <string_view>
#include <utility>

namespace orvel::shell {

namespace {

// Whether `document` is the file at `settings_path`. The mapped document may
// still be spelt differently (a doubled or backslash separator), so the two
// are compared by identity; the cheap test of the last name comes first, so
// that other requests cost no system call.
bool IsSettingsFile(const std::string& document, const std::string& settings_path) {
  const std::string_view name = std::string_view(settings_path).substr(settings_path.find_last_of('/') + 1);
  if (!document.ends_with(name)) return false;
  const size_t before = document.size() - name.size();
  if (before > 0 && document[before - 1] != '/' && document[before - 1] != '\\') return false;
  struct stat requested {}, settings {};
  return ::stat(document.c_str(), &requested) == 0 && ::stat(settings_path.c_str(), &settings) == 0 &&
         requested.st_dev == settings.st_dev && requested.st_ino == settings.st_ino;
}

}  // namespace

void RefuseSettingsFile(server::THttpServer& server, std::string settings_path) {
  server.OnGetDocument = [settings_path, handler = std::move(server.OnGetDocument)](
                             server::THttpServer& sender, server::THttpConnection& client,
                             server::THttpGetFlag& flags) {
    if (handler) handler(sender, client, flags);
    if (flags == server::hgSendDoc && IsSettingsFile(client.Document(), settings_path)) flags = server::hg404;
  };
  server.OnHeadDocument = [settings_path = std::move(settings_path)](
                              server::THttpServer&, server::THttpConnection& client, server::THttpGetFlag& flags) {
    if (flags == server::hgSendDoc && IsSettingsFile(client.Document(), settings_path)) flags = server::hg404;
  };
}

}  // namespace orvel::shell
