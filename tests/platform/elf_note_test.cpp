/*
 * Tests the reading and the making of ELF notes at three levels. FindNoteIn() gets the raw bytes
 * of a note segment, FindElfNote() gets small ELF files put together here, and last the test
 * program itself is searched for a note that MakeElfNote() laid out and the linker placed.
 * NoteBytes() builds notes and ElfBytes() wraps them in segments, both from layouts whose defaults
 * give a valid result, so a case names only what it changes. The first two tests look for the
 * default note: owner Orvel, type 1.
 */
#include "platform/elf_note.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tests/support/temp_dir.h"

namespace orvel::platform {
namespace {

using test::TempDir;
using test::WriteFile;

// A note of this program itself, made the way the window module makes its
// build note: the compiler, the linker and the reader have to agree on it.
constexpr std::string_view kTestOwner = "OrvelTest";
constexpr std::string_view kTestContent = "the note of the platform tests";
constexpr uint32_t kTestType = 7;
// The section's name starts with .note, by which the toolchain makes it a note section and puts it
// in a PT_NOTE segment, where FindElfNote() looks. Nothing in the program refers to the constant,
// so without gnu::used the compiler could drop it.
[[gnu::section(".note.orvel.test"), gnu::used]] alignas(4) constexpr auto kTestNote =
    MakeElfNote<kTestOwner.size(), kTestContent.size()>(kTestOwner, kTestType, kTestContent);

// The bytes of one note: header, name of `name_size` bytes (the owner and a
// NUL unless told otherwise), descriptor, each padded to `alignment`, the
// descriptor's padding left out when `pad_last` is false.
struct NoteLayout {
  std::string owner = "Orvel";
  uint32_t type = 1;
  std::string descriptor = "build-1";
  std::size_t alignment = 4;
  // The two sizes change only the header; the bytes written stay the same, so a case can make the
  // header lie about them.
  std::optional<uint32_t> name_size = std::nullopt;        // default: owner + NUL
  std::optional<uint32_t> descriptor_size = std::nullopt;  // default: its length
  bool pad_last = true;
};

std::string Padded(std::string bytes, std::size_t alignment) {
  // Rounds the length up to the next multiple: the 6 bytes of Orvel and its NUL become (6 + 3) / 4
  // * 4 = 8. An empty string stays empty.
  bytes.resize((bytes.size() + alignment - 1) / alignment * alignment, '\0');
  return bytes;
}

std::string NoteBytes(const NoteLayout& note) {
  const std::string name = note.owner + '\0';
  ElfW(Nhdr) header{};
  header.n_namesz = note.name_size.value_or(static_cast<uint32_t>(name.size()));
  header.n_descsz = note.descriptor_size.value_or(static_cast<uint32_t>(note.descriptor.size()));
  header.n_type = note.type;
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes += Padded(name, note.alignment);
  bytes += note.pad_last ? Padded(note.descriptor, note.alignment) : note.descriptor;
  return bytes;
}

// `bytes` in a buffer of exactly their size, so that a read past the end is
// caught under AddressSanitizer.
class ExactBuffer {
 public:
  explicit ExactBuffer(const std::string& bytes) : size_(bytes.size()), data_(new char[bytes.size() + 1]) {
    std::memcpy(data_.get(), bytes.data(), bytes.size());
  }
  std::string_view View() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  // One byte more than the size, so that an empty buffer has an address too.
  std::unique_ptr<char[]> data_;
};

TEST(ElfNoteTest, FindNoteInWalksTheNotesOfASegment) {
  struct Case {
    const char* label;
    std::string notes;
    std::size_t alignment;
    std::optional<std::string> expected;
  };
  // 4 bytes of name and 20 of descriptor need no padding, so after the 12-byte header this note
  // ends at byte 36, and the next one starts there.
  const std::string gnu = NoteBytes({.owner = "GNU", .type = 3, .descriptor = std::string(20, 'x')});
  // The default note is 12 bytes of header, 8 of padded name and 8 of padded descriptor, 28 in
  // all. Cutting 2 bytes off therefore reaches the descriptor itself, whose 7 bytes end at 27;
  // cutting 1 would only take padding, which may be absent. A size of 0xFFFFFFFF would wrap round
  // to 0 if it were rounded up in 32 bits, and so seem to fit. After a name size that runs past
  // the end the walk stops, although a good note follows, since its start cannot be known.
  const Case cases[] = {
      {"the only note", NoteBytes({}), 4, "build-1"},
      {"after another owner's note", gnu + NoteBytes({}), 4, "build-1"},
      {"the first of two of the owner and type", NoteBytes({}) + NoteBytes({.descriptor = "build-2"}), 4, "build-1"},
      {"after a note of another type", NoteBytes({.type = 2}) + NoteBytes({}), 4, "build-1"},
      {"an empty descriptor", NoteBytes({.descriptor = ""}), 4, ""},
      {"the last note without its padding", gnu + NoteBytes({.descriptor = "build", .pad_last = false}), 4,
       "build"},
      {"notes aligned to 8", NoteBytes({.owner = "GNU", .alignment = 8}) + NoteBytes({.alignment = 8}), 8,
       "build-1"},
      {"no note", "", 4, std::nullopt},
      {"another owner only", gnu, 4, std::nullopt},
      {"another type only", NoteBytes({.type = 2}), 4, std::nullopt},
      {"an owner that is a prefix of the name", NoteBytes({.owner = "OrvelX"}), 4, std::nullopt},
      {"a name that is a prefix of the owner", NoteBytes({.owner = "Orv"}), 4, std::nullopt},
      {"a name without its NUL", NoteBytes({.name_size = 5}), 4, std::nullopt},
      {"a header cut short", NoteBytes({}).substr(0, sizeof(ElfW(Nhdr)) - 1), 4, std::nullopt},
      {"a descriptor cut short", NoteBytes({}).substr(0, NoteBytes({}).size() - 2), 4, std::nullopt},
      {"a descriptor size past the end", NoteBytes({.descriptor_size = 0xFFFFFFFF}), 4, std::nullopt},
      {"a name size past the end", NoteBytes({.name_size = 0xFFFFFFFF}) + NoteBytes({}), 4, std::nullopt},
  };
  for (const Case& c : cases) {
    const ExactBuffer buffer(c.notes);
    const std::optional<std::string_view> found = FindNoteIn(buffer.View(), c.alignment, "Orvel", 1);
    // The optional keeps an empty descriptor, which is a find, apart from no note at all. The copy
    // into a string is for the comparison with the expected text.
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.expected) << c.label;
  }
}

// The bytes of an ELF file of this process's kind: the header, the program
// header table right after it, then the contents of the note segments.
struct SegmentLayout {
  uint32_t type = PT_NOTE;
  std::string content;
  uint64_t align = 4;
  // Added to the segment's size in its header, to make it reach past the file.
  uint64_t extra_size = 0;
};

std::string ElfBytes(const std::vector<SegmentLayout>& segments) {
  ElfW(Ehdr) header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  // Word size and byte order are those of this process, since the ElfW types and the plain copies
  // of the structures below follow them.
  header.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  header.e_ident[EI_DATA] = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_version = EV_CURRENT;
  header.e_ehsize = sizeof header;
  header.e_phoff = sizeof header;
  header.e_phentsize = sizeof(ElfW(Phdr));
  header.e_phnum = static_cast<ElfW(Half)>(segments.size());
  std::string table;
  std::string contents;
  // The first content follows the table: with one segment in a 64-bit process that is 64 + 56 =
  // 120.
  std::size_t offset = sizeof header + segments.size() * sizeof(ElfW(Phdr));
  for (const SegmentLayout& layout : segments) {
    ElfW(Phdr) segment{};
    segment.p_type = layout.type;
    segment.p_offset = offset;
    segment.p_filesz = layout.content.size() + layout.extra_size;
    segment.p_memsz = segment.p_filesz;
    segment.p_align = layout.align;
    table.append(reinterpret_cast<const char*>(&segment), sizeof segment);
    contents += layout.content;
    // The extra size is left out here: it is claimed in the header but has no bytes in the file.
    offset += layout.content.size();
  }
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + table + contents;
}

TEST(ElfNoteTest, FindElfNoteReadsTheNoteSegmentsOfAFile) {
  struct Case {
    const char* label;
    // Puts the file to read at the path it is given.
    std::function<void(const std::string&)> make;
    ElfNoteStatus status;
    std::string descriptor = {};
    std::error_code error = {};
  };
  // The bytes are captured by value, because the parameter is gone by the time a case calls the
  // function.
  const auto file = [](std::string bytes) {
    return [bytes](const std::string& path) { WriteFile(path, bytes); };
  };
  const std::string note = NoteBytes({});
  const std::string gnu = NoteBytes({.owner = "GNU", .type = 3, .descriptor = std::string(20, 'x')});
  // A segment of `size` bytes: the note, then zero bytes (empty notes).
  const auto segment_of = [&](std::size_t size) { return note + std::string(size - note.size(), '\0'); };
  std::string other_class = ElfBytes({{.content = note}});
  other_class[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64;
  std::string other_order = ElfBytes({{.content = note}});
  other_order[EI_DATA] = other_order[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
  // These codes are of the generic category. Comparing error codes compares the category as well
  // as the number, so FindElfNote() has to report its errors in that category too.
  const auto error = [](std::errc code) { return std::make_error_code(code); };
  // The size limit is tested from both sides: a segment of exactly kMaxElfNoteSegmentBytes is
  // searched, while one byte more makes it count as holding no note. A damaged header or table
  // gives kNotElf; kUnreadable is for what cannot be read as a file at all, and only that comes
  // with an error code.
  const Case cases[] = {
      {"the note", file(ElfBytes({{.content = note}})), ElfNoteStatus::kFound, "build-1"},
      {"after other notes and segments",
       file(ElfBytes({{.type = PT_LOAD, .content = note}, {.content = gnu}, {.content = gnu + note}})),
       ElfNoteStatus::kFound, "build-1"},
      {"in a segment aligned to 8",
       file(ElfBytes({{.content = NoteBytes({.owner = "GNU", .alignment = 8}) + NoteBytes({.alignment = 8}),
                       .align = 8}})),
       ElfNoteStatus::kFound, "build-1"},
      {"in a segment of the largest size read", file(ElfBytes({{.content = segment_of(kMaxElfNoteSegmentBytes)}})),
       ElfNoteStatus::kFound, "build-1"},
      {"in a segment one byte larger", file(ElfBytes({{.content = segment_of(kMaxElfNoteSegmentBytes + 1)}})),
       ElfNoteStatus::kNoNote},
      {"only in a segment that is no note segment", file(ElfBytes({{.type = PT_LOAD, .content = note}})),
       ElfNoteStatus::kNoNote},
      {"other notes only", file(ElfBytes({{.content = gnu}})), ElfNoteStatus::kNoNote},
      {"no segments", file(ElfBytes({})), ElfNoteStatus::kNoNote},
      {"a note segment reaching past the end", file(ElfBytes({{.content = note, .extra_size = 1}})),
       ElfNoteStatus::kNoNote},
      {"a text file", file("not a library\n"), ElfNoteStatus::kNotElf},
      {"an empty file", file(""), ElfNoteStatus::kNotElf},
      {"a header cut short", file(ElfBytes({{.content = note}}).substr(0, sizeof(ElfW(Ehdr)) - 1)),
       ElfNoteStatus::kNotElf},
      {"a program header table cut short", file(ElfBytes({{.content = note}}).substr(0, sizeof(ElfW(Ehdr)) + 8)),
       ElfNoteStatus::kNotElf},
      {"another word size", file(other_class), ElfNoteStatus::kNotElf},
      {"another byte order", file(other_order), ElfNoteStatus::kNotElf},
      {"nothing", [](const std::string&) {}, ElfNoteStatus::kUnreadable, "",
       error(std::errc::no_such_file_or_directory)},
      {"a folder", [](const std::string& path) { std::filesystem::create_directory(path); },
       ElfNoteStatus::kUnreadable, "", error(std::errc::is_a_directory)},
      // Nobody writes to it: a read that waited for a writer would hang here.
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
       ElfNoteStatus::kUnreadable, "", error(std::errc::invalid_argument)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each case, since some need the path to be free: one expects nothing there,
    // others create a folder or a FIFO.
    TempDir dir;
    c.make(dir.File("module.so"));
    const ElfNoteLookup found = FindElfNote(dir.File("module.so"), "Orvel", 1);
    EXPECT_EQ(found.status, c.status);
    EXPECT_EQ(found.descriptor, c.descriptor);
    EXPECT_EQ(found.error, c.error) << found.error.message();
  }
}

TEST(ElfNoteTest, ANoteMadeByMakeElfNoteIsFoundInTheLinkedProgram) {
  // The link leads to the running executable, so this reads what the linker really wrote.
  const ElfNoteLookup found = FindElfNote("/proc/self/exe", kTestOwner, kTestType);
  EXPECT_EQ(found.status, ElfNoteStatus::kFound);
  EXPECT_EQ(found.descriptor, kTestContent);
  // One wrong property at a time, first the type and then the owner, to show that both have to
  // match.
  EXPECT_EQ(FindElfNote("/proc/self/exe", kTestOwner, kTestType + 1).status, ElfNoteStatus::kNoNote);
  EXPECT_EQ(FindElfNote("/proc/self/exe", "Orvel", kTestType).status, ElfNoteStatus::kNoNote);
}

}  // namespace
}  // namespace orvel::platform
