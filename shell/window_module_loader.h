#pragma once
// Finds and loads the window module that belongs to the running program, and
// checks that it was built with it. The program itself links no GUI library;
// without the module it serves headless.

#include <optional>
#include <string>
#include <string_view>

#include "platform/dynamic_library.h"
#include "platform/elf_note.h"
#include "shell/private_files.h"
#include "shell/window_module.h"

namespace orvel::shell {

// The module's file name.
inline constexpr std::string_view kWindowModuleFileName = "orvel-server-window.so";
// Its folder below the prefix of an installed program (the parent of its bin/
// folder), with a final "/": a private folder of the package, since no other
// program links it. The build names it (shell/CMakeLists.txt), as the install
// rules that put the module there do.
inline constexpr std::string_view kInstalledWindowModuleFolder = kPrivateFolder;

// The module's path for the executable at `exe_path` (absolute): beside it in
// a build folder or another self-contained folder, and in the prefix's
// kInstalledWindowModuleFolder for an installed program (one in a bin/
// folder, see IsProgramFolder), so that a prefix that is copied or unpacked
// elsewhere finds its own module.
std::string WindowModulePath(std::string_view exe_path);

// Why the module file whose build note (build_note.h) the look-up `note`
// found cannot serve the program of build `program_build` (one phrase, to
// follow the module's path), or nothing when it is of that build. This is
// decided from the file alone, before anything of it is loaded.
std::optional<std::string> WindowModuleBuildMismatch(const platform::ElfNoteLookup& note,
                                                     std::string_view program_build);

// Why the table `module` of a loaded module cannot serve a program of
// `program_version` (one phrase, to follow the module's path), or nothing
// when it can. A second guard after the build note: it also refuses a module
// whose table was changed without a new interface number.
std::optional<std::string> WindowModuleMismatch(const WindowModule& module, std::string_view program_version);

// A loaded module whose table has passed the checks. The library stays
// loaded for the rest of the process, also after this object is gone: the
// GUI library it brings in keeps threads and exit handlers of its own, which
// must not lose their code while the process ends.
class LoadedWindowModule {
 public:
  LoadedWindowModule(platform::DynamicLibrary library, const WindowModule& module)
      : library_(std::move(library)), module_(&module) {}

  const WindowModule& Module() const { return *module_; }

 private:
  platform::DynamicLibrary library_;
  const WindowModule* module_;
};

// Loads the module of the executable at `exe_path` (WindowModulePath) when
// its build note names this build. When that fails, `failure` gets one line
// without the program's name and without a line end: the module is not
// installed, is of another build or no module of any
// (WindowModuleBuildMismatch; it is then not loaded at all), cannot be
// loaded (the loader's reason), or was built for another program
// (WindowModuleMismatch).
std::optional<LoadedWindowModule> LoadWindowModule(std::string_view exe_path, std::string& failure);

// The same for the running program (/proc/self/exe).
std::optional<LoadedWindowModule> LoadWindowModule(std::string& failure);

}  // namespace orvel::shell
