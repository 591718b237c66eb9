#pragma once
// Copies the built program to another place, with the plug-in host it
// starts where it looks for it: beside it, or, for a program in a bin/
// folder, in the prefix's private folder (as an install puts it).

#include <filesystem>
#include <string>

namespace orvel::test {

inline void CopyProgram(const std::filesystem::path& exe) {
  namespace fs = std::filesystem;
  fs::create_directories(exe.parent_path());
  fs::copy_file(ORVEL_SERVER_EXE, exe);
  const fs::path folder = exe.parent_path();
  const fs::path host_folder =
      folder.filename() == "bin" ? folder.parent_path() / ORVEL_WINDOW_MODULE_DIR : folder;
  fs::create_directories(host_folder);
  fs::copy_file(ORVEL_PLUGIN_HOST, host_folder / "orvel-plugin-host");
}

}  // namespace orvel::test
