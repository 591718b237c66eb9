#pragma once
// Figures of another process read from /proc, and this process's descriptor
// limit. Header-only: the benchmark programs and the fault tests use it.

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace orvel::bench {

// The resident memory (VmRSS) of the process in KiB; -1 when /proc does not
// give it (the process is gone).
inline long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// The process and its direct children (the workers of a master process),
// found by the parent PID that /proc/N/stat gives after the command name
// (which may hold spaces, hence the search from the last ")").
inline std::vector<pid_t> ProcessTree(pid_t pid) {
  std::vector<pid_t> tree{pid};
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc", error); it != std::filesystem::directory_iterator();
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(it->path() / "stat");
    std::string stat;
    std::getline(stat_file, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After ") " come the state and then the parent PID.
    char state = 0;
    long parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == pid)
      tree.push_back(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
  }
  return tree;
}

// The resident memory of the processes together, in KiB; one that is gone
// counts nothing.
inline long ResidentKiB(const std::vector<pid_t>& tree) {
  long total = 0;
  for (pid_t pid : tree) {
    const long resident = ResidentKiB(pid);
    if (resident > 0) total += resident;
  }
  return total;
}

// The descriptors the process holds open; 0 when it is gone.
inline size_t OpenDescriptors(pid_t pid) {
  size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

// Raises this process's descriptor limit to its hard limit, for programs that
// hold many connections; returns the limit now in force.
inline rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

}  // namespace orvel::bench
