#pragma once
// The server under test, run as a child process with its output captured in
// files and ended by its PID, and the figures the soak program reads from it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/soak/common.h"
#include "bench/support/loopback.h"
#include "bench/support/process_figures.h"

extern char** environ;

namespace orvel::bench::soak {

// Limits for the server to start and to end.
inline constexpr auto kStartLimit = 10s;
inline constexpr auto kStopLimit = 10s;
// How long the server may take to close the connections of vanished clients.
inline constexpr auto kDescriptorSettleLimit = 20s;

// True when the process runs under AddressSanitizer, whose quarantine keeps
// freed memory resident for a while, so that resident memory says nothing
// about leaks.
inline bool UnderAddressSanitizer(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libasan") != std::string::npos) return true;
  return false;
}

class ServerProcess {
 public:
  ServerProcess(const std::string& exe, const std::string& folder, const std::string& work) {
    out_ = work + "/server.out";
    err_ = work + "/server.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args{exe, "--headless", "--quiet", "--app-folder", folder};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int error = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) Fatal("cannot start " + exe + ": " + std::strerror(error));
  }
  ~ServerProcess() {
    if (running_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running() {
    int status;
    if (running_ && ::waitpid(pid_, &status, WNOHANG) == pid_) running_ = false;
    return running_;
  }
  bool WaitListening(uint16_t port) {
    const Clock::time_point deadline = Clock::now() + kStartLimit;
    while (Clock::now() < deadline && Running()) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = LoopbackAddress(port);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Sends the signal and waits; the exit status (nullopt: killed after the
  // limit, or ended by a signal) and the time it took.
  std::pair<std::optional<int>, double> Stop(int signal) {
    const Clock::time_point start = Clock::now();
    ::kill(pid_, signal);
    while (Clock::now() - start < kStopLimit) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        running_ = false;
        const double seconds = Seconds(Clock::now() - start);
        if (WIFEXITED(status)) return {WEXITSTATUS(status), seconds};
        return {std::nullopt, seconds};
      }
      std::this_thread::sleep_for(5ms);
    }
    return {std::nullopt, Seconds(Clock::now() - start)};
  }
  std::string Stderr() const { return ReadFile(err_); }

 private:
  pid_t pid_ = -1;
  bool running_ = true;
  std::string out_;
  std::string err_;
};

// Waits until the server's descriptor count has not changed for half a
// second (connections of a finished part are closed), then returns it.
inline size_t SettledDescriptors(pid_t pid, size_t at_most = SIZE_MAX) {
  const Clock::time_point deadline = Clock::now() + kDescriptorSettleLimit;
  size_t last = OpenDescriptors(pid);
  Clock::time_point stable_since = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    const size_t now = OpenDescriptors(pid);
    if (now != last) {
      last = now;
      stable_since = Clock::now();
    } else if (Clock::now() - stable_since > 500ms && now <= at_most) {
      break;
    }
  }
  return last;
}

}  // namespace orvel::bench::soak
