#include "platform/atomic_file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "platform/unique_fd.h"

namespace orvel::platform {

namespace {

// How many names are tried for the temporary file before giving up; a name is
// taken only by a leftover of an earlier crash or a concurrent writer.
constexpr int kMaxTempNameAttempts = 100;
// The temporary file's name holds at most this much of the file's name, so
// that with its dot, ".tmp", the process id and the counter it stays within
// the 255 bytes a name may have on Linux file systems.
constexpr std::size_t kMaxTempBaseBytes = 200;
// Permission bits of a new file, before the umask.
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kPermissionBits = 07777;

// The permission bits of the regular file at `path`; nullopt when there is
// none (a symbolic link there is replaced, so its bits do not count).
std::optional<mode_t> RegularFileMode(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info.st_mode & kPermissionBits;
}

// A new, empty temporary file beside a file, or the system's error number.
struct TempFile {
  UniqueFd fd;
  std::string path;
  int error = 0;
};

TempFile CreateTempBeside(const std::string& path) {
  static unsigned counter = 0;
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = (slash == std::string::npos ? path : path.substr(slash + 1)).substr(0, kMaxTempBaseBytes);
  TempFile temp;
  for (int attempt = 0; attempt < kMaxTempNameAttempts; ++attempt) {
    temp.path = folder + "." + base + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    temp.fd.Reset(::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
    if (temp.fd) return temp;
    temp.error = errno;
    if (temp.error != EEXIST) return temp;
  }
  return temp;
}

// The system's error number of writing all of `data`, 0 on success.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// The content of the temporary file: the system's error number, 0 when all
// of it is written, flushed and closed.
int FillAndClose(UniqueFd fd, std::string_view bytes) {
  int error = WriteAll(fd.Get(), bytes);
  if (error == 0 && ::fsync(fd.Get()) != 0) error = errno;
  // close(2) may report a delayed write error (network file systems do).
  if (::close(fd.Release()) != 0 && error == 0) error = errno;
  return error;
}

FileWriteFailure Failure(FileWriteStep step, int error) {
  return {step, std::error_code(error, std::generic_category())};
}

}  // namespace

std::optional<FileWriteFailure> WriteFileAtomically(const std::string& path, std::string_view bytes) {
  const std::optional<mode_t> mode = RegularFileMode(path);
  TempFile temp = CreateTempBeside(path);
  if (!temp.fd) return Failure(FileWriteStep::kCreate, temp.error);

  std::optional<FileWriteFailure> failure;
  // The bits are set before any byte is written, so the content is never
  // readable by more people than the old file allowed.
  if (mode && ::fchmod(temp.fd.Get(), *mode) != 0) failure = Failure(FileWriteStep::kCreate, errno);
  if (!failure) {
    const int error = FillAndClose(std::move(temp.fd), bytes);
    if (error != 0) failure = Failure(FileWriteStep::kWrite, error);
  }
  if (!failure && ::rename(temp.path.c_str(), path.c_str()) != 0) {
    failure = Failure(FileWriteStep::kReplace, errno);
  }
  if (failure) {
    temp.fd.Reset();
    ::unlink(temp.path.c_str());
  }
  return failure;
}

}  // namespace orvel::platform
