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

#include "platform/unique_fd.h"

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

// Reads exactly `size` bytes at `offset`; false on a short read or error.
bool ReadAt(int fd, void* buffer, std::size_t size, off_t offset) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t got = ::pread(fd, bytes, size, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

// The loader maps the segments of a library straight from its file and does
// not compare them with the file's size, so touching a segment that lies past
// the end of a truncated file (a copy in progress, a broken download) kills
// the process with SIGBUS. This tells whether every loadable segment of a
// native ELF file lies within the file. Anything it cannot read as native ELF
// counts as complete: the loader itself rejects such files cleanly.
bool SegmentsWithinFile(const std::string& path) {
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (!file.Valid() || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return true;
  const auto file_size = static_cast<uint64_t>(status.st_size);

  ElfW(Ehdr) header{};
  if (!ReadAt(file.Get(), &header, sizeof header, 0)) return true;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != kNativeElfClass || header.e_phentsize != sizeof(ElfW(Phdr))) {
    return true;
  }
  const uint64_t table_size = uint64_t{header.e_phnum} * sizeof(ElfW(Phdr));
  if (header.e_phoff > file_size || table_size > file_size - header.e_phoff) return false;

  std::vector<ElfW(Phdr)> segments(header.e_phnum);
  if (!ReadAt(file.Get(), segments.data(), table_size, static_cast<off_t>(header.e_phoff))) {
    return false;
  }
  for (const ElfW(Phdr)& segment : segments) {
    if (segment.p_type != PT_LOAD) continue;
    if (segment.p_offset > file_size || segment.p_filesz > file_size - segment.p_offset) return false;
  }
  return true;
}

}  // namespace

DynamicLibrary::DynamicLibrary(const std::string& path) {
  // A file truncated or rewritten in place while it is being loaded can still
  // slip past this check; deployments replace plug-ins by renaming a complete
  // file over the old one.
  if (!SegmentsWithinFile(path)) {
    error_ = path + ": file is truncated";
    return;
  }
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) error_ = TakeLoaderError();
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    error_ = std::move(other.error_);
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
