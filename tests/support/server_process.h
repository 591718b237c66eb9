#pragma once
// Runs the built program as a child process for end-to-end tests, with its
// standard output and error captured in files (or its standard output in a
// pipe that the test reads when it chooses). The child is ended by its PID
// (SIGKILL as a last resort) when the object goes.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace orvel::test {

// How the program is started, beyond its arguments.
struct ServerProcessOptions {
  // Standard output goes into a pipe that nobody reads until the test calls
  // ReadStdoutPipeUntil, so the program meets a reader that has stalled.
  bool stdout_to_pipe = false;
  // The limit of open descriptors (soft, hard) the program starts with,
  // set in the child before the program runs.
  std::optional<rlimit> descriptor_limit;
  // Changes to the test's environment for the program: "NAME=value" sets a
  // variable, "NAME" alone removes it.
  std::vector<std::string> environment;
};

class ServerProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  ServerProcess(const std::string& executable, const std::vector<std::string>& arguments,
                const ServerProcessOptions& options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits until 127.0.0.1:port accepts connections; false on timeout or exit.
  bool WaitListening(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends the signal and waits for the exit; the exit status, or nullopt when
  // the process did not exit by itself in time (it is then killed) or died of
  // a signal.
  std::optional<int> Stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the process to exit by itself; the exit status as for Stop.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The signal the process died of, once WaitListening, WaitExit or Stop saw
  // it die of one by itself (not of this object's kill after a time limit);
  // nullopt otherwise.
  std::optional<int> TermSignal() const { return term_signal_; }
  // With stdout_to_pipe: what ReadStdoutPipeUntil has read so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // With stdout_to_pipe: reads the pipe until what was read contains
  // `marker`, the program closes it or the time runs out; true when found.
  bool ReadStdoutPipeUntil(std::string_view marker, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  // Records how the process ended, from waitpid's status.
  void Ended(int wait_status);

  std::optional<int> status_;
  std::optional<int> term_signal_;
  std::string out_path_;
  std::string err_path_;
  platform::UniqueFd stdout_pipe_;
  std::string piped_out_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t FreeLoopbackPort();

}  // namespace orvel::test
