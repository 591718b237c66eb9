#pragma once
// A scratch file for fuzz targets that feed their input through a file: one
// name per process (from mkstemp), written afresh for each input. Callers
// remove it after each input, since libFuzzer may end the process without
// running exit handlers. Any failure aborts: the target cannot go on.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace orvel::fuzz {

// The file name for `pattern` (ending in XXXXXX), made once per process.
inline std::string MakeScratchName(std::string pattern) {
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) std::abort();
  ::close(fd);
  return pattern;
}

// Creates or truncates the file and writes the bytes to it.
inline void WriteScratchFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace orvel::fuzz
