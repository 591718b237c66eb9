#pragma once
// What every piece of the soak program uses: its clock, its way of failing,
// and whole-file reads and writes.

#include <chrono>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::bench::soak {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The most a client reads from a socket at once.
inline constexpr size_t kReadChunk = 256 * 1024;

[[noreturn]] inline void Fatal(const std::string& text) { throw std::runtime_error(text); }

inline double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) Fatal("cannot write " + path);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace orvel::bench::soak
