/*
 * Starts a program joined to the parent by a socket pair and sees its end through to the reaping.
 * Start builds the child's descriptors, signals and process group, spawns it and opens a pidfd on
 * it; PollExit and EndWithin then collect the exit status and keep it in exit_. A pid_ above zero
 * with exit_ empty means a child still to be reaped, and destruction and move assignment end such
 * a child first.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

extern char** environ;

namespace orvel::platform {
namespace {

[[noreturn]] void ThrowSystemError(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// posix_spawn's file actions and attributes, released on every path.
struct SpawnSetup {
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// An exit with status 3 gives {false, 3}; an end by SIGKILL gives {true, 9}, since si_status holds
// the signal number in that case.
ChildExit ExitOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ChildExit{false, info.si_status};
  return ChildExit{true, info.si_status};
}

}  // namespace

std::string SignalName(int signal) {
  if (const char* name = ::sigabbrev_np(signal)) return std::string("SIG") + name;
  return "signal " + std::to_string(signal);
}

ChildProcess::~ChildProcess() {
  if (Running()) EndWithin(std::chrono::milliseconds(0));
}

// The source is left with pid_ -1 and no exit, so its destructor cannot kill the child that moved
// here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      socket_(std::move(other.socket_)),
      exit_(std::exchange(other.exit_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this == &other) return *this;
  // The child held so far must be reaped before pid_ is overwritten, or it would stay a zombie.
  if (Running()) EndWithin(std::chrono::milliseconds(0));
  pid_ = std::exchange(other.pid_, -1);
  pidfd_ = std::move(other.pidfd_);
  socket_ = std::move(other.socket_);
  exit_ = std::exchange(other.exit_, std::nullopt);
  return *this;
}

ChildProcess ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments, int folder) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) ThrowSystemError(errno, "socketpair");
  UniqueFd own(pair[0]);
  UniqueFd theirs(pair[1]);
  // A dup2 onto itself would keep close-on-exec: the child's end must not
  // already be descriptor 3.
  if (theirs.Get() == kSocketDescriptor) theirs.Reset(::fcntl(pair[1], F_DUPFD_CLOEXEC, kSocketDescriptor + 1));

  SpawnSetup setup;
  // The child's end becomes descriptor 3 (dup2 clears close-on-exec); its
  // standard output goes where its standard error goes; every other
  // descriptor from 4 on is closed, so it holds none of the parent's
  // sockets or files.
  // The actions run in this order; the folder is entered before its
  // descriptor is closed.
  if (folder >= 0) posix_spawn_file_actions_addfchdir_np(&setup.actions, folder);
  posix_spawn_file_actions_adddup2(&setup.actions, theirs.Get(), kSocketDescriptor);
  posix_spawn_file_actions_adddup2(&setup.actions, STDERR_FILENO, STDOUT_FILENO);
  // This must follow the dup2: with the child's end at 7, 7 is copied to 3 and only then closed
  // here.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, kSocketDescriptor + 1);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  // Exec keeps ignored signals ignored, so each is set back to its default explicitly.
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  // The mask, defaults and group set above take effect only through these flags.
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  ChildProcess child;
  // posix_spawn returns the error number itself, so errno is not read here.
  const int error = ::posix_spawn(&child.pid_, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (error != 0) {
    child.pid_ = -1;
    ThrowSystemError(error, "cannot start " + program);
  }
  child.pidfd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, child.pid_, 0)));
  if (!child.pidfd_) {
    // Saved first, because kill and waitpid may change errno.
    const int open_error = errno;
    ::kill(child.pid_, SIGKILL);
    ::waitpid(child.pid_, nullptr, 0);
    child.pid_ = -1;
    ThrowSystemError(open_error, "pidfd_open");
  }
  child.socket_ = std::move(own);
  return child;
}

void ChildProcess::Signal(int signal) const {
  // An ended child keeps its pid until it is reaped, so the signal cannot reach a stranger that
  // was given the same number.
  if (Running()) ::kill(pid_, signal);
}

std::optional<ChildExit> ChildProcess::PollExit() {
  if (exit_ || pid_ <= 0) return exit_;
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  } while (result < 0 && errno == EINTR);
  // With WNOHANG, waitid also returns 0 while the child still runs; si_pid then stays 0 and exit_
  // stays empty.
  if (result == 0 && info.si_pid == pid_) exit_ = ExitOf(info);
  return exit_;
}

ChildExit ChildProcess::EndWithin(std::chrono::milliseconds limit) {
  // A repeated call returns the stored exit; an object without a child gives {false, 0}.
  if (exit_ || pid_ <= 0) return exit_.value_or(ChildExit{});
  if (limit.count() > 0 && pidfd_) {
    pollfd ended{pidfd_.Get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Recomputed each round, so an interrupted poll does not extend the limit. Rounding up makes
      // 0.4 ms left a wait of 1 ms, not a busy loop of zero waits.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int ready = ::poll(&ended, 1, static_cast<int>(left.count()));
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
  }
  // One last look, so a child that ended by itself keeps its own status instead of being killed.
  if (!PollExit()) {
    ::kill(pid_, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) < 0 && errno == EINTR) {
    }
    exit_ = ExitOf(info);
  }
  return *exit_;
}

}  // namespace orvel::platform
