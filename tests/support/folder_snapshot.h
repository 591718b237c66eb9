#pragma once
// What a folder holds, to show that a failed write changed nothing in it and
// left no temporary file behind.

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/temp_dir.h"

namespace orvel::test {

// Every file, folder and link under `root`, each with the bytes of a regular
// file, "<folder>", or "<link to TARGET>" (a link is not followed).
inline std::map<std::string, std::string> FolderSnapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    if (entry.is_symlink()) {
      entries[path] = "<link to " + std::filesystem::read_symlink(entry.path()).string() + ">";
    } else if (entry.is_regular_file()) {
      entries[path] = ReadFile(path);
    } else {
      entries[path] = "<folder>";
    }
  }
  return entries;
}

}  // namespace orvel::test
