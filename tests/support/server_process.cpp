/*
 * Starts a program as a child process with a chosen environment, descriptor limit and output,
 * waits until it listens or ends, and collects what it wrote from temporary files or a pipe. The
 * constructor returns only once exec has succeeded, as a pipe carries the errno of a failed start
 * back. A child can be reaped only once, so its end is recorded in status_, with -1 for anything
 * but a normal exit; Stop, WaitExit and the destructor look there before they touch the process.
 */
#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/loopback_client.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace orvel::test {

namespace {

// In the child between fork and exec: tells the parent why the start failed
// and ends. Only async-signal-safe calls.
[[noreturn]] void FailStart(int status_fd) {
  // Saved first, because the write below may change errno.
  const int error = errno;
  [[maybe_unused]] const ssize_t written = ::write(status_fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

ServerProcess::ServerProcess(const std::string& executable, const std::vector<std::string>& arguments,
                             const ServerProcessOptions& options) {
  // The process id keeps test processes that run side by side apart, and the counter keeps the
  // objects within one process apart.
  static int counter = 0;
  std::string base = "/tmp/orvel-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  out_path_ = base + ".out";
  err_path_ = base + ".err";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // The environment is built before the fork: the child may only make
  // async-signal-safe calls.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  // A change "NAME=value" replaces the variable, and a bare "NAME" removes it. The test for '='
  // right after the name keeps a change of HOME from dropping HOMEPAGE.
  for (const std::string& change : options.environment) {
    const std::string name = change.substr(0, change.find('='));
    std::erase_if(environment, [&](const std::string& entry) {
      return entry.compare(0, name.size(), name) == 0 && entry.size() > name.size() && entry[name.size()] == '=';
    });
    if (change.find('=') != std::string::npos) environment.push_back(change);
  }
  std::vector<char*> envp;
  // The pointers are taken only now that the list is final, since adding or erasing entries could
  // move the strings.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  platform::UniqueFd pipe_writer;
  if (options.stdout_to_pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    stdout_pipe_.Reset(fds[0]);
    pipe_writer.Reset(fds[1]);
  }
  // Closed on exec: end of file means the program runs, an errno means the
  // start failed.
  int status_fds[2];
  if (::pipe2(status_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  platform::UniqueFd status_reader(status_fds[0]);
  platform::UniqueFd status_writer(status_fds[1]);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The child: only async-signal-safe calls until exec.
    const int out = pipe_writer ? pipe_writer.Get()
                                : ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The copies made by dup2 do not inherit close-on-exec, so standard output and error stay open
    // in the program while the originals close.
    if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0)
      FailStart(status_writer.Get());
    // Set after the files are open, so that a low limit cannot make those opens fail.
    if (options.descriptor_limit && ::setrlimit(RLIMIT_NOFILE, &*options.descriptor_limit) != 0)
      FailStart(status_writer.Get());
    ::execve(executable.c_str(), argv.data(), envp.data());
    // Reached only when execve failed, as it does not return otherwise.
    FailStart(status_writer.Get());
  }
  // The parent has to drop its writing ends, or the read below would never see the end of file,
  // nor would a later reader of the output pipe.
  pipe_writer.Reset();
  status_writer.Reset();
  int error = 0;
  ssize_t got;
  do {
    got = ::read(status_reader.Get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  // Any bytes are the child's errno. The child is reaped here because the destructor does not run
  // when the constructor throws.
  if (got > 0) {
    int status;
    ::waitpid(pid_, &status, 0);
    status_ = -1;
    throw std::runtime_error("cannot start " + executable + ": " + std::strerror(error));
  }
}

ServerProcess::~ServerProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

bool ServerProcess::WaitListening(uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    LoopbackClient probe;
    if (probe.Connect(port)) return true;
    int status;
    // A child that has ended will not listen any more, so the rest of the limit is not waited out.
    // This waitpid has reaped it, so its status must be kept now.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      Ended(status);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds limit) {
  if (status_) return *status_ >= 0 ? status_ : std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      Ended(status);
      return *status_ >= 0 ? status_ : std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  // A child that outlived the limit has no exit code to report, even if it ended by itself just
  // before the kill.
  status_ = -1;
  return std::nullopt;
}

void ServerProcess::Ended(int wait_status) {
  status_ = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  if (WIFSIGNALED(wait_status)) term_signal_ = WTERMSIG(wait_status);
}

std::optional<int> ServerProcess::Stop(int signal, std::chrono::milliseconds limit) {
  // Once the child is reaped, its process id may be given to another process, so a recorded end
  // means that no signal is sent.
  if (!status_) ::kill(pid_, signal);
  return WaitExit(limit);
}

std::string ServerProcess::Stdout() const { return stdout_pipe_ ? piped_out_ : ReadFile(out_path_); }

bool ServerProcess::ReadStdoutPipeUntil(std::string_view marker, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t searched = 0;  // where the marker cannot start before
  while (true) {
    if (piped_out_.find(marker, searched) != std::string::npos) return true;
    // The last bytes may begin a marker that the next chunk completes. With 100 bytes read and a
    // marker of 5, the search resumes at 96 and so looks again at the last 4 bytes only.
    searched = piped_out_.size() >= marker.size() ? piped_out_.size() - marker.size() + 1 : 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!stdout_pipe_ || left.count() <= 0) return false;
    pollfd ready{stdout_pipe_.Get(), POLLIN, 0};
    // After a timeout or an interrupted poll, the top of the loop works out the time left and
    // decides whether to go on.
    if (::poll(&ready, 1, static_cast<int>(left.count())) != 1) continue;
    char chunk[65536];
    const ssize_t n = ::read(stdout_pipe_.Get(), chunk, sizeof chunk);
    if (n == 0) return false;  // the program closed it; everything read was searched
    if (n > 0) piped_out_.append(chunk, static_cast<size_t>(n));
  }
}
std::string ServerProcess::Stderr() const { return ReadFile(err_path_); }

// The address keeps port 0, so the kernel picks a free port at bind and getsockname tells which.
// The socket is closed again before the return, so that the program under test can bind the port
// itself.
uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace orvel::test
