#include "platform/elf_note.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/regular_file.h"

namespace orvel::platform {
namespace {

static_assert(sizeof(ElfNoteBytes<5, 6>) == sizeof(ElfW(Nhdr)) + 8 + 8, "a note has no padding but its own");

// The ELF class and byte order of this process, which a file must share.
constexpr unsigned char kNativeElfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kNativeByteOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// `size` rounded up to a multiple of `alignment` (a power of two), in 64
// bits so that sizes read from a file cannot wrap.
uint64_t AlignUp(uint64_t size, uint64_t alignment) { return (size + alignment - 1) & ~(alignment - 1); }

ElfNoteLookup Unreadable(int error) {
  return {.status = ElfNoteStatus::kUnreadable, .descriptor = {}, .error = {error, std::generic_category()}};
}

ElfNoteLookup WithStatus(ElfNoteStatus status) { return {.status = status, .descriptor = {}, .error = {}}; }

// Reads exactly `size` bytes at `offset` into `buffer`; the errno of a read
// error, EIO for bytes missing at the end of the file, else 0.
int ReadExactly(int fd, void* buffer, std::size_t size, uint64_t offset) {
  if (ReadAt(fd, buffer, size, static_cast<off_t>(offset)) == size) return 0;
  return errno != 0 ? errno : EIO;
}

}  // namespace

std::optional<std::string_view> FindNoteIn(std::string_view notes, std::size_t alignment, std::string_view owner,
                                           uint32_t type) {
  std::size_t offset = 0;
  while (notes.size() - offset >= sizeof(ElfW(Nhdr))) {
    ElfW(Nhdr) header{};
    std::memcpy(&header, notes.data() + offset, sizeof header);
    const uint64_t name_begin = offset + sizeof header;
    const uint64_t descriptor_begin = name_begin + AlignUp(header.n_namesz, alignment);
    if (descriptor_begin + header.n_descsz > notes.size()) break;
    // Both offsets lie within `notes` now. The name's size counts its final NUL.
    const std::string_view name = notes.substr(static_cast<std::size_t>(name_begin), header.n_namesz);
    if (header.n_type == type && name.size() == owner.size() + 1 && name.starts_with(owner) && name.back() == '\0') {
      return notes.substr(static_cast<std::size_t>(descriptor_begin), header.n_descsz);
    }
    // The last note may lack the padding after its descriptor.
    offset = static_cast<std::size_t>(
        std::min<uint64_t>(descriptor_begin + AlignUp(header.n_descsz, alignment), notes.size()));
  }
  return std::nullopt;
}

ElfNoteLookup FindElfNote(const std::string& path, std::string_view owner, uint32_t type) {
  const FoundFile file = OpenFile(path, O_RDONLY);
  if (file.kind == FileKind::Folder) return Unreadable(EISDIR);
  if (file.kind == FileKind::Other) return Unreadable(EINVAL);
  if (file.kind != FileKind::RegularFile) return Unreadable(file.error);
  const int fd = file.fd.Get();
  const uint64_t file_size = static_cast<uint64_t>(file.info.st_size);

  ElfW(Ehdr) header{};
  if (file_size < sizeof header) return WithStatus(ElfNoteStatus::kNotElf);
  if (const int error = ReadExactly(fd, &header, sizeof header, 0); error != 0) return Unreadable(error);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != kNativeElfClass ||
      header.e_ident[EI_DATA] != kNativeByteOrder || header.e_phentsize != sizeof(ElfW(Phdr))) {
    return WithStatus(ElfNoteStatus::kNotElf);
  }
  // e_phnum is 16 bits wide, so the table is at most 64 Ki entries.
  const uint64_t table_size = uint64_t{header.e_phnum} * sizeof(ElfW(Phdr));
  if (header.e_phoff > file_size || table_size > file_size - header.e_phoff) return WithStatus(ElfNoteStatus::kNotElf);
  std::vector<ElfW(Phdr)> segments(header.e_phnum);
  if (const int error = ReadExactly(fd, segments.data(), table_size, header.e_phoff); error != 0) {
    return Unreadable(error);
  }

  std::string notes;
  for (const ElfW(Phdr)& segment : segments) {
    if (segment.p_type != PT_NOTE || segment.p_filesz > kMaxElfNoteSegmentBytes) continue;
    if (segment.p_offset > file_size || segment.p_filesz > file_size - segment.p_offset) continue;
    notes.resize(segment.p_filesz);
    if (const int error = ReadExactly(fd, notes.data(), notes.size(), segment.p_offset); error != 0) {
      return Unreadable(error);
    }
    // A segment aligned to 8 holds notes padded to 8, any other to 4.
    const std::size_t alignment = segment.p_align == 8 ? 8 : 4;
    if (const std::optional<std::string_view> descriptor = FindNoteIn(notes, alignment, owner, type)) {
      return {.status = ElfNoteStatus::kFound, .descriptor = std::string(*descriptor), .error = {}};
    }
  }
  return WithStatus(ElfNoteStatus::kNoNote);
}

}  // namespace orvel::platform
