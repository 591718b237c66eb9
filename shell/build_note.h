#pragma once
// What tells the window module of this build from one of any other build.
// The module uses the program's own functions and types (window_module.h),
// so it works only with the program it was built with, and a module of
// another build must not even be loaded: loading runs its static
// constructors. So the module carries the build's identity in an ELF note
// (build_note.cpp), which the program reads from the file before it loads it
// (window_module_loader.cpp).

#include <cstdint>
#include <string_view>

// Written by shell/CMakeLists.txt when the build folder is configured.
#include "generated/build_identity.h"

namespace orvel::shell {

// The note's owner name and type.
inline constexpr std::string_view kBuildNoteOwner = "Orvel";
inline constexpr uint32_t kBuildNoteType = 1;

// The identity of this build: the time the build folder was configured and
// 128 random bits, made anew each time it is configured, so that no two
// build folders (and no two package builds) share one.
inline constexpr std::string_view kBuildIdentity = ORVEL_BUILD_IDENTITY;

}  // namespace orvel::shell
