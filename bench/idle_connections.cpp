// Opens many idle connections to a server and prints the server's resident
// memory per connection.
//
//   build/bench/idle_connections [connections] [server executable]
//   build/bench/idle_connections --attach PID PORT [connections]
//
// The first form starts the real program headless on a folder of its own and
// ends it by its PID afterwards. The second measures a server that is already
// running (any server, e.g. a peer in bench/run-all): PID is its process,
// whose children (the workers of a master process) are counted with it, and
// PORT its port on 127.0.0.1. Either way the connections are opened at once,
// held without a request until the server holds them all, and measured:
// resident memory (VmRSS) and open sockets of the server's processes,
// before and after. Loopback only.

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
#include <thread>
#include <vector>

#include "bench/support/loopback.h"
#include "bench/support/process_figures.h"

extern char** environ;

namespace orvel::bench {
namespace {

constexpr size_t kDefaultConnections = 10000;

// The open sockets of the processes. Only sockets count, so that files and
// pipes a server opens or closes meanwhile (a cache of open files, a CGI
// program's pipes) do not change the number of connections it holds.
size_t OpenSockets(const std::vector<pid_t>& tree) {
  size_t count = 0;
  for (pid_t pid : tree) {
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         it != std::filesystem::directory_iterator(); it.increment(error)) {
      std::error_code link_error;
      if (std::filesystem::read_symlink(it->path(), link_error).string().rfind("socket:", 0) == 0) ++count;
    }
  }
  return count;
}

// A blocking connection, or -1 when it is refused.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = LoopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens the connections to the server on `port` whose main process is `pid`,
// prints the figures and closes them again. Returns false when the server
// did not hold every connection.
bool Measure(pid_t pid, uint16_t port, size_t connections) {
  const std::vector<pid_t> tree = ProcessTree(pid);
  size_t base_sockets = OpenSockets(tree);
  long before = ResidentKiB(tree);

  auto opening = std::chrono::steady_clock::now();
  std::vector<int> sockets = OpenIdleConnections(port, connections);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - opening).count();
  std::printf("opened %zu connections in %.2f s\n", sockets.size(), seconds);
  // Wait until the server holds every connection.
  for (int i = 0; i < 1000 && OpenSockets(tree) < base_sockets + sockets.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long after = ResidentKiB(tree);
  size_t now_sockets = OpenSockets(tree);
  size_t held = now_sockets > base_sockets ? now_sockets - base_sockets : 0;

  double per_connection = static_cast<double>(after - before) * 1024.0 / static_cast<double>(held ? held : 1);
  std::printf("idle connections held: %zu (opened %zu)\n", held, sockets.size());
  std::printf("server resident memory: %ld KiB before, %ld KiB after\n", before, after);
  std::printf("resident memory per idle connection: %.0f bytes\n", per_connection);

  for (int fd : sockets) ::close(fd);
  return held >= connections && sockets.size() == connections;
}

}  // namespace
}  // namespace orvel::bench

int main(int argc, char** argv) {
  using namespace orvel::bench;
  RaiseDescriptorLimit();
  if (argc > 1 && std::string(argv[1]) == "--attach") {
    if (argc < 4) {
      std::fprintf(stderr, "usage: idle_connections --attach PID PORT [connections]\n");
      return 2;
    }
    const auto pid = static_cast<pid_t>(std::strtol(argv[2], nullptr, 10));
    const auto port = static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 10));
    const size_t connections = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : kDefaultConnections;
    if (pid <= 0 || port == 0 || ::kill(pid, 0) != 0) {
      std::fprintf(stderr, "idle_connections: no server process %s on port %s\n", argv[2], argv[3]);
      return 2;
    }
    return Measure(pid, port, connections) ? 0 : 1;
  }

  size_t connections = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : kDefaultConnections;
  std::string exe = argc > 2 ? argv[2]
                             : (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                "orvel-server").string();

  char folder_template[] = "/tmp/orvel-bench-XXXXXX";
  std::string folder = ::mkdtemp(folder_template);
  uint16_t port = FreeLoopbackPort();
  std::ofstream(folder + "/main.ini") << "[Main]\nPort=" << port << "\n";
  std::ofstream(folder + "/index.htm") << "<html></html>\n";

  pid_t pid;
  std::vector<char*> args{exe.data(), const_cast<char*>("--headless"), const_cast<char*>("--quiet"),
                          const_cast<char*>("--app-folder"), folder.data(), nullptr};
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", exe.c_str());
    return 1;
  }
  int probe = -1;
  for (int i = 0; i < 500 && probe < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    probe = Connect(port);
  }
  if (probe < 0) {
    std::fprintf(stderr, "server did not start\n");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(folder);
    return 1;
  }
  ::close(probe);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Measure(pid, port, connections);

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(folder);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
