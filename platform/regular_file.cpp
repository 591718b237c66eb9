/*
 * Turns the outcome of open, fstat and stat into a FoundFile, and reads byte ranges. Success goes
 * through KindOf and an errno through Failure; the other lookups build on OpenFile and StatFile,
 * so they share one classification.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvel::platform {
namespace {

FileKind KindOf(const struct stat& info) {
  if (S_ISREG(info.st_mode)) return FileKind::RegularFile;
  return S_ISDIR(info.st_mode) ? FileKind::Folder : FileKind::Other;
}

FoundFile Failure(int error) {
  FoundFile found;
  found.error = error;
  found.kind = error == ENOENT    ? FileKind::Missing
               : error == ENOTDIR ? FileKind::NotAFolderOnTheWay
                                  : FileKind::Error;
  return found;
}

}  // namespace

FoundFile OpenFile(const std::string& path, int flags) {
  if (HoldsNul(path)) return Failure(ENOENT);
  UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Failure(errno);
  FoundFile found;
  // Failure takes errno by value before `fd` closes on return, so the close cannot overwrite it.
  if (::fstat(fd.Get(), &found.info) != 0) return Failure(errno);
  found.kind = KindOf(found.info);
  if (found.kind == FileKind::RegularFile) found.fd = std::move(fd);
  return found;
}

FoundFile StatFile(const std::string& path) {
  if (HoldsNul(path)) return Failure(ENOENT);
  FoundFile found;
  if (::stat(path.c_str(), &found.info) != 0) return Failure(errno);
  found.kind = KindOf(found.info);
  return found;
}

UniqueFd OpenRegularFile(const std::string& path, struct stat& info, int flags) {
  FoundFile found = OpenFile(path, flags);
  if (found.kind != FileKind::RegularFile) {
    // A folder or FIFO can open without an error, leaving `error` 0; EINVAL then reports it.
    errno = found.error != 0 ? found.error : EINVAL;
    return UniqueFd();
  }
  info = found.info;
  return std::move(found.fd);
}

bool IsRegularFile(const std::string& path) { return StatFile(path).kind == FileKind::RegularFile; }

bool IsFolder(const std::string& path) { return StatFile(path).kind == FileKind::Folder; }

std::size_t ReadAt(int fd, void* buffer, std::size_t size, off_t offset) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    // With size 100 and a first read of 60, the next asks for 40 bytes at offset + 60.
    const ssize_t got = ::pread(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    // End of file does not set errno, so a stale value is cleared for the caller to tell a short
    // file from an error.
    if (got == 0) errno = 0;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace orvel::platform
