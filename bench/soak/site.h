#pragma once
// The site the soak program serves: an app folder with a small text file, an
// index page, a 1 MiB and a 100 MiB file of pseudo-random bytes, the echo
// request plug-in and main.ini, every file with a known modification time.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "bench/soak/common.h"

namespace orvel::bench::soak {

inline constexpr size_t kSmallSize = 512;
inline constexpr size_t kLargeSize = size_t{1} << 20;
inline constexpr size_t kHugeSize = size_t{100} << 20;
// Every served file gets this modification time, so that Last-Modified is
// known in advance: Fri, 02 Jan 2026 03:04:05 UTC.
inline constexpr time_t kFileTime = 1767323045;
inline constexpr std::string_view kLastModified = "Fri, 02 Jan 2026 03:04:05 GMT";
// Content types of /etc/mime.types for the files of the site.
inline constexpr std::string_view kTextType = "text/plain";
inline constexpr std::string_view kHtmlType = "text/html";
inline constexpr std::string_view kBinaryType = "application/octet-stream";

// Bytes that look random and compress badly, from a fixed seed.
inline std::string PseudoRandomBytes(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  uint64_t state = seed;
  for (size_t i = 0; i < size; i += sizeof state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(bytes.data() + i, &state, std::min(sizeof state, size - i));
  }
  return bytes;
}

struct Site {
  std::string folder;  // the app folder, with a trailing "/"
  std::string small;
  std::string index;
  std::string large;
  std::string huge;
};

inline void Touch(const std::string& path) {
  timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) Fatal("cannot set the time of " + path);
}

inline Site MakeSite(const std::string& folder, const std::string& echo_plugin, uint16_t port) {
  Site site;
  site.folder = folder + "/";
  std::filesystem::create_directories(folder);
  site.small = std::string(kSmallSize, 's');
  for (size_t i = 0; i < kSmallSize; i += 64) site.small[i] = '\n';
  site.index = "<html><body>index</body></html>\n";
  site.large = PseudoRandomBytes(kLargeSize, 0x1234567);
  site.huge = PseudoRandomBytes(kHugeSize, 0x7654321);
  const std::pair<const char*, const std::string*> files[] = {
      {"small.txt", &site.small}, {"index.htm", &site.index}, {"large.bin", &site.large}, {"huge.bin", &site.huge}};
  for (const auto& [name, bytes] : files) {
    WriteFile(site.folder + name, *bytes);
    Touch(site.folder + name);
  }
  std::filesystem::copy_file(echo_plugin, site.folder + "echo.dll");
  WriteFile(site.folder + "main.ini", "[Main]\nPort=" + std::to_string(port) +
                                          "\n[Database]\nConnectionString=Driver=SQLite3;Database=" + folder +
                                          "/main.db\n");
  return site;
}

}  // namespace orvel::bench::soak
