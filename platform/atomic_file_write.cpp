#include "platform/atomic_file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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

constexpr std::string_view kTempMark = ".tmp";

// The part of a file's name that its temporary names hold.
std::string_view TempBase(std::string_view file_name) { return file_name.substr(0, kMaxTempBaseBytes); }

// The name of the temporary file number `counter` of process `pid` for the
// file named `file_name`; SplitTempName reads it back.
std::string TempName(std::string_view file_name, pid_t pid, unsigned counter) {
  return "." + std::string(TempBase(file_name)) + std::string(kTempMark) + std::to_string(pid) + "-" +
         std::to_string(counter);
}

bool AllDecimalDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The process id and the counter of a temporary name of `file_name`, as
// text (each one or more decimal digits), or nullopt for any other name.
struct TempNameNumbers {
  std::string_view pid;
  std::string_view counter;
};
std::optional<TempNameNumbers> SplitTempName(std::string_view candidate, std::string_view file_name) {
  const std::string_view base = TempBase(file_name);
  if (!candidate.starts_with('.')) return std::nullopt;
  candidate.remove_prefix(1);
  if (!candidate.starts_with(base)) return std::nullopt;
  candidate.remove_prefix(base.size());
  if (!candidate.starts_with(kTempMark)) return std::nullopt;
  candidate.remove_prefix(kTempMark.size());
  const std::size_t dash = candidate.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const TempNameNumbers numbers{candidate.substr(0, dash), candidate.substr(dash + 1)};
  if (!AllDecimalDigits(numbers.pid) || !AllDecimalDigits(numbers.counter)) return std::nullopt;
  return numbers;
}

TempFile CreateTempBeside(const std::string& path) {
  static unsigned counter = 0;
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  TempFile temp;
  for (int attempt = 0; attempt < kMaxTempNameAttempts; ++attempt) {
    temp.path = folder + TempName(name, ::getpid(), counter++);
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

bool IsTemporaryNameOf(std::string_view candidate, std::string_view file_name) {
  return SplitTempName(candidate, file_name).has_value();
}

std::optional<pid_t> TemporaryNameOwner(std::string_view candidate, std::string_view file_name) {
  const std::optional<TempNameNumbers> numbers = SplitTempName(candidate, file_name);
  // The writer writes a process id as std::to_string does: no leading zero.
  if (!numbers || numbers->pid.starts_with('0')) return std::nullopt;
  pid_t pid = 0;
  const std::string_view text = numbers->pid;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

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
