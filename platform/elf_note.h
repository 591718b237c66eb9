#pragma once
// ELF notes: small records that a program or library carries in a note
// section of its own, which the linker gathers into PT_NOTE segments. A
// note is made here as a constant that a source file places in such a
// section, and found in a file by reading its headers and note segments with
// plain reads: nothing of the file is loaded or mapped, and none of its code
// runs.
//
// A note is its header (ElfW(Nhdr): the sizes of its name and descriptor and
// its type, three 32-bit words), its name (the owner, with a final NUL) and
// its descriptor (the content), each of the two padded with zero bytes to the
// note alignment: 4 bytes, or 8 in a segment aligned to 8.

#include <link.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orvel::platform {

// A PT_NOTE segment larger than this is not read: the notes of a library are
// a few hundred bytes, and the bound keeps a damaged header from asking for
// gigabytes.
inline constexpr std::size_t kMaxElfNoteSegmentBytes = 64 * 1024;

constexpr std::size_t ElfNotePadded(std::size_t size) { return (size + 3) / 4 * 4; }

// The bytes of one note, of a name of kNameSize and a descriptor of kDescSize
// bytes, laid out for a section aligned to 4 bytes.
template <std::size_t kNameSize, std::size_t kDescSize>
struct ElfNoteBytes {
  ElfW(Nhdr) header;
  std::array<char, ElfNotePadded(kNameSize + 1)> name;
  std::array<char, ElfNotePadded(kDescSize)> descriptor;
};

// The note of `owner` (kNameSize bytes), `type` and `descriptor` (kDescSize
// bytes), for a constant such as
//   [[gnu::section(".note.example"), gnu::used]] alignas(4) constexpr auto kNote =
//       MakeElfNote<kOwner.size(), kContent.size()>(kOwner, 1, kContent);
// A name starting with ".note" makes the assembler mark the section as one of
// notes, which the linker then puts in a PT_NOTE segment. The alignas keeps
// the compiler from aligning the constant more than the 4 bytes notes are
// padded to (x86-64 compilers align larger data to 32 bytes), which would
// put padding before it that no note reader expects.
template <std::size_t kNameSize, std::size_t kDescSize>
consteval ElfNoteBytes<kNameSize, kDescSize> MakeElfNote(std::string_view owner, uint32_t type,
                                                         std::string_view descriptor) {
  // Sizes that do not match make this a compile-time error.
  if (owner.size() != kNameSize || descriptor.size() != kDescSize) throw "the note's sizes do not match its texts";
  ElfNoteBytes<kNameSize, kDescSize> note{};
  note.header.n_namesz = static_cast<uint32_t>(kNameSize + 1);
  note.header.n_descsz = static_cast<uint32_t>(kDescSize);
  note.header.n_type = type;
  for (std::size_t i = 0; i < kNameSize; ++i) note.name[i] = owner[i];
  for (std::size_t i = 0; i < kDescSize; ++i) note.descriptor[i] = descriptor[i];
  return note;
}

// The descriptor of the first note of `owner` (its name without the final
// NUL) and `type` in `notes`, the bytes of one PT_NOTE segment whose notes are
// aligned to `alignment` (4 or 8). Nullopt when there is none; the walk stops
// at a note that does not fit in what is left of `notes`. Pure: reads only
// `notes`, which the result points into.
std::optional<std::string_view> FindNoteIn(std::string_view notes, std::size_t alignment, std::string_view owner,
                                           uint32_t type);

// What FindElfNote found.
enum class ElfNoteStatus {
  // The note: ElfNoteLookup::descriptor holds its content.
  kFound,
  // An ELF file of this process's class and byte order without such a note
  // (or with only note segments larger than kMaxElfNoteSegmentBytes).
  kNoNote,
  // No ELF file of this process's class and byte order: another kind of file,
  // one too short for its headers, or one built for another machine's word
  // size or byte order.
  kNotElf,
  // The file could not be opened or read, or is no regular file:
  // ElfNoteLookup::error tells why (EISDIR for a folder, EINVAL for a FIFO,
  // a socket or a device).
  kUnreadable,
};

struct ElfNoteLookup {
  ElfNoteStatus status = ElfNoteStatus::kUnreadable;
  std::string descriptor;
  std::error_code error;
};

// The first note of `owner` and `type` in the PT_NOTE segments of the ELF
// file at `path` (links followed), read with plain reads. Only a regular file
// is read, and it is opened without blocking (see regular_file.h).
ElfNoteLookup FindElfNote(const std::string& path, std::string_view owner, uint32_t type);

}  // namespace orvel::platform
