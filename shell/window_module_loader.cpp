#include "shell/window_module_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "shell/build_note.h"
#include "shell/command_line.h"
#include "shell/private_files.h"

namespace orvel::shell {
namespace {


// The version of this build, which the module must share.
constexpr std::string_view kProgramVersion = ORVEL_VERSION;

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A build identity read from a file is quoted up to this many bytes: a real
// one is about 50 bytes long, and a damaged note may hold kilobytes.
constexpr std::size_t kMaxQuotedIdentityBytes = 64;

std::string QuotedIdentity(std::string_view identity) {
  if (identity.size() <= kMaxQuotedIdentityBytes) return Quoted(identity);
  return Quoted(identity.substr(0, kMaxQuotedIdentityBytes)) + "...";
}

}  // namespace

std::string WindowModulePath(std::string_view exe_path) { return PrivateFilePath(exe_path, kWindowModuleFileName); }

std::optional<std::string> WindowModuleBuildMismatch(const platform::ElfNoteLookup& note,
                                                     std::string_view program_build) {
  switch (note.status) {
    case platform::ElfNoteStatus::kFound:
      if (note.descriptor == program_build) return std::nullopt;
      return "is of another build (" + QuotedIdentity(note.descriptor) + ", the program of " +
             Quoted(program_build) + ")";
    case platform::ElfNoteStatus::kNoNote:
      return std::string("carries no build identity, so it is no window module of this program");
    case platform::ElfNoteStatus::kNotElf:
      return std::string("is no ELF file of this machine");
    case platform::ElfNoteStatus::kUnreadable:
      return "cannot be read (" + note.error.message() + ")";
  }
  return std::string("cannot be read");
}

std::optional<std::string> WindowModuleMismatch(const WindowModule& module, std::string_view program_version) {
  if (module.interface_version != kWindowModuleInterface)
    return "has interface " + std::to_string(module.interface_version) + ", the program " +
           std::to_string(kWindowModuleInterface);
  // The remaining fields are only read once the interface is known to match.
  const std::string_view module_version = module.program_version != nullptr ? module.program_version : "";
  if (module_version != program_version)
    return "is of version " + Quoted(module_version) + ", the program of " + Quoted(program_version);
  if (module.run_window == nullptr || module.show_startup_error == nullptr) return std::string("lacks a function");
  return std::nullopt;
}

std::optional<LoadedWindowModule> LoadWindowModule(std::string_view exe_path, std::string& failure) {
  const std::string path = WindowModulePath(exe_path);
  const std::string named = "the window module " + path;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) {
    failure = named + " is not installed";
    return std::nullopt;
  }
  // Loading runs the module's static constructors, and those of the GUI
  // library it brings in, so its build is checked from the file first.
  const platform::ElfNoteLookup note = platform::FindElfNote(path, kBuildNoteOwner, kBuildNoteType);
  if (std::optional<std::string> mismatch = WindowModuleBuildMismatch(note, kBuildIdentity)) {
    failure = named + " " + *mismatch;
    return std::nullopt;
  }
  platform::DynamicLibrary library(path);
  if (!library.Loaded()) {
    failure = named + " cannot be loaded (" + library.Error() + ")";
    return std::nullopt;
  }
  const auto entry = reinterpret_cast<WindowModuleEntry>(library.Symbol(kWindowModuleEntryName));
  if (entry == nullptr) {
    failure = named + " is no window module (" + library.Error() + ")";
    return std::nullopt;
  }
  const WindowModule* module = entry();
  if (module == nullptr) {
    failure = named + " gave no table";
    return std::nullopt;
  }
  if (std::optional<std::string> mismatch = WindowModuleMismatch(*module, kProgramVersion)) {
    failure = named + " " + *mismatch;
    return std::nullopt;
  }
  // Loading it again with RTLD_NODELETE keeps it (and the GUI library it
  // brings in) loaded after the library object closes its handle.
  if (::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr) {
    const char* reason = ::dlerror();
    failure = named + " cannot be kept loaded (" + (reason != nullptr ? reason : "unknown reason") + ")";
    return std::nullopt;
  }
  return LoadedWindowModule(std::move(library), *module);
}

std::optional<LoadedWindowModule> LoadWindowModule(std::string& failure) {
  std::string exe;
  try {
    exe = SelfExecutablePath();
  } catch (const std::system_error& error) {
    failure = std::string("the window module cannot be found (") + error.what() + ")";
    return std::nullopt;
  }
  return LoadWindowModule(exe, failure);
}

}  // namespace orvel::shell
