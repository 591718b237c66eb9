#pragma once
// Runs the built program as a child process for end-to-end tests, with its
// standard output and error captured in files. The child is ended by its PID
// (SIGKILL as a last resort) when the object goes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvel::test {

class ServerProcess {
 public:
  ServerProcess(const std::string& executable, const std::vector<std::string>& arguments);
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
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_;
  std::string err_path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t FreeLoopbackPort();

}  // namespace orvel::test
