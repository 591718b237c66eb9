#include "shell/private_files.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "shell/command_line.h"

namespace orvel::shell {

std::string PrivateFilePath(std::string_view exe_path, std::string_view file_name) {
  const std::string folder = AppFolderFromExecutable(exe_path);
  if (!IsProgramFolder(folder)) return folder + std::string(file_name);
  // The prefix: the bin/ folder's parent, with its final "/".
  const std::string_view bin_folder = std::string_view(folder).substr(0, folder.size() - 1);
  const std::string prefix(bin_folder.substr(0, bin_folder.rfind('/') + 1));
  return prefix + std::string(kPrivateFolder) + std::string(file_name);
}

std::string SelfExecutablePath() {
  constexpr const char* kSelfExecutable = "/proc/self/exe";
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink(kSelfExecutable, buffer, sizeof buffer);
  if (length < 0) throw std::system_error(errno, std::generic_category(), kSelfExecutable);
  // readlink(2) cuts a longer target silently; a full buffer may be cut.
  if (static_cast<size_t>(length) == sizeof buffer)
    throw std::system_error(ENAMETOOLONG, std::generic_category(), kSelfExecutable);
  return std::string(buffer, static_cast<size_t>(length));
}

}  // namespace orvel::shell
