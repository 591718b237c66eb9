// Starts a server and prints how long it took to listen and how much
// resident memory it holds right after its start.
//
//   build/bench/startup_figures PORT SETTLE_MS -- COMMAND [ARGUMENT...]
//
// COMMAND must make a server that listens on 127.0.0.1:PORT. From just
// before the start, a connection to the port is tried every millisecond
// until one is accepted (and closed again at once, without a request): the
// time to listen. SETTLE_MS later, which gives a server the rest of its
// start (a master process starting its worker, a start line written), the
// resident memory (VmRSS) of the server's process and its children is read:
// the memory at start. Then the process is ended by its PID with SIGTERM
// (SIGKILL after 10 s). Prints
//   time to listen: <ms> ms
//   resident memory at start: <KiB> KiB
//   resident memory of the process alone: <KiB> KiB
//   resident memory of child <program>: <KiB> KiB
// the first of them for the process and its children together, the last
// once for each child (a peer's worker, this server's plug-in host), named
// by the file name of its program, and exits with status 0; with status 1 when the server did not listen
// within 10 s or ended early. Loopback only.

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/support/loopback.h"
#include "bench/support/process_figures.h"

extern char** environ;

namespace orvel::bench {
namespace {

using Clock = std::chrono::steady_clock;

// How long a server may take to listen, and to end after SIGTERM.
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(10);
// How often the port is tried: the resolution of the time to listen.
constexpr auto kProbeInterval = std::chrono::milliseconds(1);

// True when a connection to 127.0.0.1:port is accepted; it is closed at once.
bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in address = LoopbackAddress(port);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The file name of the program a process runs; its command name from /proc
// when the link to the program cannot be read.
std::string ProgramName(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink(proc / "exe", error);
  if (!error && !program.empty()) return program.filename().string();
  std::ifstream comm(proc / "comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "?" : name;
}

// True while the child has not ended; reaps it when it has.
bool Running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

void Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + kStopLimit;
  while (Running(pid)) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int Run(uint16_t port, std::chrono::milliseconds settle, std::vector<char*> command) {
  command.push_back(nullptr);
  if (Accepts(port)) {
    std::fprintf(stderr, "startup_figures: port %u is in use already\n", port);
    return 1;
  }
  pid_t pid = 0;
  const auto start = Clock::now();
  if (::posix_spawnp(&pid, command[0], nullptr, nullptr, command.data(), environ) != 0) {
    std::fprintf(stderr, "startup_figures: cannot start %s\n", command[0]);
    return 1;
  }
  while (!Accepts(port)) {
    if (!Running(pid) || Clock::now() - start > kStartLimit) {
      std::fprintf(stderr, "startup_figures: %s did not listen on port %u\n", command[0], port);
      if (Running(pid)) Stop(pid);
      return 1;
    }
    std::this_thread::sleep_for(kProbeInterval);
  }
  const double listen_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::this_thread::sleep_for(settle);
  if (!Running(pid)) {
    std::fprintf(stderr, "startup_figures: %s ended after its start\n", command[0]);
    return 1;
  }
  // The first entry of the tree is the process itself, its children follow.
  const std::vector<pid_t> tree = ProcessTree(pid);
  struct Child {
    std::string program;
    long resident;
  };
  const long alone = ResidentKiB(pid);
  long resident = alone > 0 ? alone : 0;
  std::vector<Child> children;
  for (size_t i = 1; i < tree.size(); ++i) {
    // A child that is gone by now counts nothing.
    const long child_resident = ResidentKiB(tree[i]);
    if (child_resident < 0) continue;
    children.push_back({ProgramName(tree[i]), child_resident});
    resident += child_resident;
  }
  Stop(pid);
  std::printf("time to listen: %.1f ms\n", listen_ms);
  std::printf("resident memory at start: %ld KiB\n", resident);
  std::printf("resident memory of the process alone: %ld KiB\n", alone);
  for (const Child& child : children)
    std::printf("resident memory of child %s: %ld KiB\n", child.program.c_str(), child.resident);
  return 0;
}

}  // namespace
}  // namespace orvel::bench

int main(int argc, char** argv) {
  if (argc < 5 || std::string(argv[3]) != "--") {
    std::fprintf(stderr, "usage: startup_figures PORT SETTLE_MS -- COMMAND [ARGUMENT...]\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 10));
  const std::chrono::milliseconds settle(std::strtol(argv[2], nullptr, 10));
  if (port == 0 || settle.count() < 0) {
    std::fprintf(stderr, "startup_figures: PORT must be a port and SETTLE_MS not negative\n");
    return 2;
  }
  return orvel::bench::Run(port, settle, std::vector<char*>(argv + 4, argv + argc));
}
