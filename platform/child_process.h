#pragma once
// A program started as a child process with a connected stream socket as its
// descriptor 3: it inherits standard input, output (sent to standard error
// instead, so nothing it prints mixes into the parent's output) and error,
// and no other descriptor of the parent, starts in a folder given by its
// descriptor, in a process group of its own (so a Ctrl-C at the terminal
// reaches only the parent, which decides), with every signal at its default
// action and none blocked. Its end is told through a pidfd(2), which the
// event loop can watch; it is reaped here, once.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace orvel::platform {

// How a child process ended.
struct ChildExit {
  // True when a signal ended it; `code` is then the signal, else the exit
  // status.
  bool signalled = false;
  int code = 0;
};

// "SIGSEGV" for a signal number, "signal 77" for one without a name.
std::string SignalName(int signal);

class ChildProcess {
 public:
  // The descriptor the child finds its end of the socket at.
  static constexpr int kSocketDescriptor = 3;

  ChildProcess() = default;
  // Kills (SIGKILL) and reaps a child that is still running.
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `program` with `arguments` (argv[1] on) in the folder open at
  // `folder` (any descriptor of a folder; -1: the parent's current folder).
  // Throws std::system_error when the socket, the pidfd or the process
  // cannot be made (ENOENT for a program that does not exist).
  static ChildProcess Start(const std::string& program, const std::vector<std::string>& arguments, int folder);

  bool Running() const { return pid_ > 0 && !exit_; }
  pid_t Pid() const { return pid_; }
  // The parent's end of the socket: close-on-exec, blocking until the caller
  // makes it otherwise.
  int Socket() const { return socket_.Get(); }
  // Readable once the child has ended.
  int ExitDescriptor() const { return pidfd_.Get(); }

  // Sends `signal` to a child that has not been reaped.
  void Signal(int signal) const;
  // Reaps the child when it has ended, without waiting; its exit once known.
  std::optional<ChildExit> PollExit();
  // Waits at most `limit` for the child to end, then kills it (SIGKILL) and
  // reaps it; returns how it ended.
  ChildExit EndWithin(std::chrono::milliseconds limit);
  // Closes the parent's end of the socket: the child reads its end of stream.
  void CloseSocket() { socket_.Reset(); }

 private:
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd socket_;
  std::optional<ChildExit> exit_;
};

}  // namespace orvel::platform
