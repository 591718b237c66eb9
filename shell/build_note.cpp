// The build's identity as an ELF note of the window module (build_note.h),
// where the program finds it without loading the module. Compiled into the
// module only: the program compares the note with its own kBuildIdentity.

#include "platform/elf_note.h"
#include "shell/build_note.h"

namespace orvel::shell {
namespace {

[[gnu::section(".note.orvel.build"), gnu::used]] alignas(4) constexpr auto kBuildNote =
    platform::MakeElfNote<kBuildNoteOwner.size(), kBuildIdentity.size()>(kBuildNoteOwner, kBuildNoteType,
                                                                         kBuildIdentity);

}  // namespace
}  // namespace orvel::shell
