// Opens many idle connections to the real program running headless and prints
// the server's resident memory per connection.
//
//   build/bench/idle_connections [connections] [server executable]
//
// Loopback only; the server is started and ended by its PID.

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

size_t OpenDescriptors(pid_t pid) {
  size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       it != std::filesystem::directory_iterator(); ++it)
    ++count;
  return count;
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

int Connect(uint16_t port, bool blocking = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && (blocking || errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens `count` connections with many handshakes in flight at once, so the
// whole set is up well within the server's 10-second idle limit.
std::vector<int> OpenMany(uint16_t port, size_t count) {
  constexpr size_t kInFlight = 256;
  std::vector<int> open;
  open.reserve(count);
  std::vector<pollfd> pending;
  size_t started = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((started < count || !pending.empty()) && std::chrono::steady_clock::now() < deadline) {
    while (started < count && pending.size() < kInFlight) {
      int fd = Connect(port, false);
      ++started;
      if (fd >= 0) pending.push_back(pollfd{fd, POLLOUT, 0});
    }
    ::poll(pending.data(), pending.size(), 100);
    for (size_t i = 0; i < pending.size();) {
      if (pending[i].revents == 0) {
        ++i;
        continue;
      }
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0)
        open.push_back(pending[i].fd);
      else
        ::close(pending[i].fd);
      pending[i] = pending.back();
      pending.pop_back();
    }
  }
  for (const pollfd& entry : pending) ::close(entry.fd);
  return open;
}

}  // namespace

int main(int argc, char** argv) {
  size_t connections = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  std::string exe = argc > 2 ? argv[2]
                             : (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                "orvel-server").string();
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  char folder_template[] = "/tmp/orvel-bench-XXXXXX";
  std::string folder = ::mkdtemp(folder_template);
  uint16_t port = FreePort();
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
    return 1;
  }
  ::close(probe);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t base_fds = OpenDescriptors(pid);
  long before = ResidentKiB(pid);

  auto opening = std::chrono::steady_clock::now();
  std::vector<int> sockets = OpenMany(port, connections);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - opening).count();
  std::printf("opened %zu connections in %.2f s\n", sockets.size(), seconds);
  // Wait until the server holds every connection.
  for (int i = 0; i < 1000 && OpenDescriptors(pid) < base_fds + sockets.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long after = ResidentKiB(pid);
  size_t held = OpenDescriptors(pid) - base_fds;

  double per_connection = static_cast<double>(after - before) * 1024.0 / static_cast<double>(held ? held : 1);
  std::printf("idle connections held: %zu (opened %zu)\n", held, sockets.size());
  std::printf("server resident memory: %ld KiB before, %ld KiB after\n", before, after);
  std::printf("resident memory per idle connection: %.0f bytes\n", per_connection);

  for (int fd : sockets) ::close(fd);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(folder);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
