#include "shell/settings_leftovers.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "platform/atomic_file_write.h"
#include "shell/settings.h"

namespace orvel::shell {
namespace {

// True when no process of that id exists. A process of another user answers
// EPERM and counts as running.
bool ProcessIsGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

std::vector<SettingsLeftover> RemoveSettingsLeftovers(const std::string& app_folder) {
  std::vector<SettingsLeftover> found;
  std::error_code error;
  std::filesystem::directory_iterator entries(app_folder, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    const std::optional<pid_t> writer = platform::TemporaryNameOwner(name, kSettingsFileName);
    if (!writer) continue;
    const std::string path = app_folder + name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !ProcessIsGone(*writer)) continue;
    SettingsLeftover leftover{.path = path, .writer = *writer, .error = {}};
    // unlink(2) removes the name itself, also if a link took the file's place
    // since the look above.
    if (::unlink(path.c_str()) != 0) leftover.error = std::error_code(errno, std::generic_category());
    found.push_back(std::move(leftover));
  }
  return found;
}

std::string SettingsLeftoverLine(const SettingsLeftover& leftover) {
  const std::string what = leftover.path + ", left by a settings write of process " +
                           std::to_string(leftover.writer) + " that did not finish";
  if (!leftover.error) return "removed " + what;
  return "cannot remove " + what + " (" + leftover.error.message() + ")";
}

}  // namespace orvel::shell
