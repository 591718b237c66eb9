// Reads and writes keys of an arbitrary INI file. A value written must read
// back as written, and every other key read before the write must read the
// same after it: a write changes only the entry it concerns.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/scratch_file.h"
#include "platform/profile.h"

namespace {

using orvel::platform::Profile;

struct Key {
  std::string_view section;
  std::string_view key;
};

// The keys read; the first is written. Case variants and a blank name reach
// the case-blind matching and the trimming.
constexpr Key kKeys[] = {
    {"Settings", "Port"}, {"settings", "port"}, {"Settings", "Root"}, {"a", "b"},
    {"A", "c"},           {"", "x"},            {"Other", "Port"},
};
constexpr std::string_view kMissing = "\x01missing";

// The profile file, named once per process and removed after each
// input, since libFuzzer may end the process without running exit handlers.
// It lives in memory where /dev/shm exists: every write ends with fsync,
// which on a disk would hold each input for milliseconds.
const std::string& ProfilePath() {
  static const std::string path = orvel::fuzz::MakeScratchName(
      ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/orvel-profile-fuzz-XXXXXX" : "/tmp/orvel-profile-fuzz-XXXXXX");
  return path;
}

// A value that trims to itself: the input's last bytes, without blanks or
// line breaks, or a fixed text when none are left.
std::string ValueFrom(std::string_view input) {
  constexpr size_t kMaxValue = 16;
  std::string value;
  for (size_t i = input.size(); i > 0 && value.size() < kMaxValue; --i) {
    char c = input[i - 1];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') value.push_back(c);
  }
  return value.empty() ? std::string("8080") : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (input.size() >= orvel::platform::kMaxProfileBytes) return 0;
  // A write renames a new file over the path, so the file is made afresh.
  orvel::fuzz::WriteScratchFile(ProfilePath(), input);
  Profile profile(ProfilePath());

  std::string before[std::size(kKeys)];
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    before[i] = profile.ReadString(kKeys[i].section, kKeys[i].key, kMissing);
  }
  (void)profile.ReadInteger("Settings", "Port", 0);
  (void)profile.ReadBool("Settings", "Root", false);

  const std::string value = ValueFrom(input);
  profile.WriteString(kKeys[0].section, kKeys[0].key, value);
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    std::string after = profile.ReadString(kKeys[i].section, kKeys[i].key, kMissing);
    // The first two name the same entry, case aside.
    const std::string& expected = i < 2 ? value : before[i];
    if (after != expected) std::abort();
  }
  ::unlink(ProfilePath().c_str());
  return 0;
}
