#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/regular_file.h"

namespace orvel::platform {

namespace {

// dlerror() returns the text of the thread's last loader failure and clears
// it; null means none was recorded.
std::string TakeLoaderError() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string();
}

// The ELF class of this process's own libraries.
constexpr unsigned char kNativeElfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

// The first read of a file takes this many bytes: the ELF header and, in
// every library a usual linker makes, the program header table right after
// it, so that one read serves both.
constexpr std::size_t kFirstReadBytes = 1024;

// The loader maps the segments of a library straight from its file and does
// not compare them with the file's size, so touching a segment that lies past
// the end of a truncated file (a copy in progress, a broken download) kills
// the process with SIGBUS. This tells whether every loadable segment of the
// native ELF file open at `fd`, `file_size` bytes long, lies within the file.
// Anything it cannot read as native ELF counts as complete: the loader itself
// rejects such files cleanly.
bool SegmentsWithinFile(int fd, uint64_t file_size) {
  unsigned char first[kFirstReadBytes];
  const std::size_t got = ReadAt(fd, first, sizeof first, 0);
  ElfW(Ehdr) header{};
  if (got < sizeof header) return true;
  std::memcpy(&header, first, sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != kNativeElfClass || header.e_phentsize != sizeof(ElfW(Phdr))) {
    return true;
  }
  const uint64_t table_size = uint64_t{header.e_phnum} * sizeof(ElfW(Phdr));
  if (header.e_phoff > file_size || table_size > file_size - header.e_phoff) return false;

  // The table is read again only when the first read did not hold it.
  const unsigned char* table = first;
  std::vector<unsigned char> table_copy;
  if (header.e_phoff + table_size <= got) {
    table += header.e_phoff;
  } else {
    table_copy.resize(table_size);
    if (ReadAt(fd, table_copy.data(), table_size, static_cast<off_t>(header.e_phoff)) != table_size) return false;
    table = table_copy.data();
  }
  for (uint64_t i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment{};
    std::memcpy(&segment, table + i * sizeof segment, sizeof segment);
    if (segment.p_type != PT_LOAD) continue;
    if (segment.p_offset > file_size || segment.p_filesz > file_size - segment.p_offset) return false;
  }
  return true;
}

// What the look at a file before loading it found.
enum class FileCheck { kComplete, kTruncated, kNoRegularFile };

// Opens `path` once, without blocking (a FIFO cannot stall the caller), to
// tell its kind and, for a regular file, whether its segments lie within it.
FileCheck CheckFile(const std::string& path) {
  const FoundFile found = OpenFile(path, O_RDONLY);
  if (found.kind != FileKind::RegularFile) return FileCheck::kNoRegularFile;
  return SegmentsWithinFile(found.fd.Get(), static_cast<uint64_t>(found.info.st_size)) ? FileCheck::kComplete
                                                                                         : FileCheck::kTruncated;
}

}  // namespace

DynamicLibrary::DynamicLibrary(const std::string& path)
    : DynamicLibrary(path, CheckFile(path) == FileCheck::kTruncated) {}

DynamicLibrary::DynamicLibrary(const std::string& path, bool truncated) {
  // A file truncated or rewritten in place while it is being loaded can still
  // slip past the check; deployments replace plug-ins by renaming a complete
  // file over the old one.
  if (truncated) {
    error_ = path + ": file is truncated";
    return;
  }
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) error_ = TakeLoaderError();
}

DynamicLibrary DynamicLibrary::LoadRegularFile(const std::string& path) {
  const FileCheck check = CheckFile(path);
  if (check == FileCheck::kNoRegularFile) {
    DynamicLibrary none;
    none.error_ = path + ": no regular file";
    none.no_regular_file_ = true;
    return none;
  }
  return DynamicLibrary(path, check == FileCheck::kTruncated);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      error_(std::move(other.error_)),
      no_regular_file_(std::exchange(other.no_regular_file_, false)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    error_ = std::move(other.error_);
    no_regular_file_ = std::exchange(other.no_regular_file_, false);
  }
  return *this;
}

void* DynamicLibrary::Symbol(const char* name) {
  if (handle_ == nullptr) return nullptr;
  // A symbol may legitimately have the address 0, so the failure is told by
  // dlerror(), which is cleared first.
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) error_ = TakeLoaderError();
  return address;
}

void DynamicLibrary::Close() {
  if (handle_ == nullptr) return;
  if (::dlclose(std::exchange(handle_, nullptr)) != 0) error_ = TakeLoaderError();
}

}  // namespace orvel::platform
