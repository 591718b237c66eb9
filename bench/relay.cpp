// Measures the floor under the cost of a JSON request: one bare cycle of
// loading a request plug-in, looking up its export, calling it once and
// unloading it again, which the server repeats for every JSON request.
//
//   build/bench/relay <request plug-in> [seconds]
//
// Runs cycles for the given time (3 s by default) on the library at the path
// and prints the cycles per second. Each call gets the completed request the
// server would hand the plug-in for {"search":"?demo","m":1} in the library's
// folder. Every reply must be non-empty, so that a library that cannot answer
// fails the run (exit status 1) instead of measuring nothing; the first is
// also compared with the request, which an echo plug-in sends back whole.

#include <dlfcn.h>
#include <orvel/plugin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr double kDefaultSeconds = 3.0;
constexpr const char* kExportName = "ovGetReponse";

// The text the relay writes for {"search":"?demo","m":1} in the app folder
// `folder` (which ends with "/"), as UTF-16 code units. The folder is taken
// byte for byte, which is right for the plain ASCII of a benchmark folder.
std::vector<ov_char16> CompletedRequest(const std::string& folder) {
  const std::string text = "{\"search\":\"?demo\",\"m\":1,\"ovpath\":\"" + folder + "\",\"ovname\":\"demo\"}";
  return std::vector<ov_char16>(text.begin(), text.end());
}

// One load, look-up, call and unload. Returns the reply's length in code
// units (copied to `reply_copy` when given), or -1 when the library cannot be
// loaded or lacks the export; dlerror() then tells why.
long Cycle(const std::string& path, const std::vector<ov_char16>& request, std::vector<ov_char16>* reply_copy) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return -1;
  auto function = reinterpret_cast<OvGetReponseFunction>(::dlsym(handle, kExportName));
  long length = -1;
  if (function != nullptr) {
    OvString request_text = ovStringAlloc(request.data(), static_cast<uint32_t>(request.size()));
    OvString reply = nullptr;
    function(nullptr, request_text, &reply);
    const uint32_t units = ovStringLength(reply);
    length = static_cast<long>(units);
    if (reply_copy != nullptr) reply_copy->assign(reply, reply + units);
    ovStringFree(reply);
    ovStringFree(request_text);
  }
  ::dlclose(handle);
  return length;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: relay <request plug-in> [seconds]\n");
    return 2;
  }
  const std::string path = std::filesystem::absolute(argv[1]).string();
  const double seconds = argc > 2 ? std::atof(argv[2]) : kDefaultSeconds;
  if (!(seconds > 0)) {
    std::fprintf(stderr, "relay: the time must be a positive number of seconds\n");
    return 2;
  }
  const std::vector<ov_char16> request =
      CompletedRequest(std::filesystem::path(path).parent_path().string() + "/");

  // The first cycle checks that the library answers at all.
  std::vector<ov_char16> reply;
  const long first = Cycle(path, request, &reply);
  if (first < 0) {
    const char* reason = ::dlerror();
    std::fprintf(stderr, "relay: %s: %s\n", path.c_str(), reason != nullptr ? reason : "no export");
    return 1;
  }
  if (first == 0) {
    std::fprintf(stderr, "relay: %s gives an empty reply\n", path.c_str());
    return 1;
  }
  std::printf("echo reply: %s\n", reply == request ? "matches the request" : "differs (not an echo)");

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  unsigned long long cycles = 0;
  auto now = start;
  while (now < end) {
    if (Cycle(path, request, nullptr) <= 0) {
      std::fprintf(stderr, "relay: the reply went empty after %llu cycles\n", cycles);
      return 1;
    }
    ++cycles;
    now = Clock::now();
  }
  const double elapsed = std::chrono::duration<double>(now - start).count();
  std::printf("cycles: %llu in %.2f s\n", cycles, elapsed);
  std::printf("bare cycles per second: %.0f\n", static_cast<double>(cycles) / elapsed);
  return 0;
}
