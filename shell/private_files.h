#pragma once
// Where the program keeps the files that belong to it alone: its window
// module and its plug-in host. In a build folder (or any other
// self-contained folder) they lie beside the executable; an installed
// program (one in a bin/ folder, see IsProgramFolder) finds them in its
// prefix's private folder, so that a prefix copied or unpacked elsewhere
// finds its own.

#include <string>
#include <string_view>

namespace orvel::shell {

// The private folder below the prefix, with a final "/". The build names it
// (the top-level CMakeLists.txt), as the install rules that put the files
// there do.
inline constexpr std::string_view kPrivateFolder = ORVEL_WINDOW_MODULE_DIR;
// The plug-in host program (apps/plugin_host.h).
inline constexpr std::string_view kPluginHostFileName = "orvel-plugin-host";

// The path of the private file `file_name` for the executable at `exe_path`
// (absolute).
std::string PrivateFilePath(std::string_view exe_path, std::string_view file_name);

// The running program's own path (/proc/self/exe). Throws std::system_error
// when it cannot be read.
std::string SelfExecutablePath();

}  // namespace orvel::shell
