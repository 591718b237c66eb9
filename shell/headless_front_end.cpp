#include "shell/headless_front_end.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>

#include "platform/event_loop.h"
#include "platform/process_limits.h"
#include "platform/signal_watcher.h"
#include "shell/error_text.h"
#include "shell/service.h"

namespace orvel::shell {
namespace {

constexpr uint32_t kStartDelayMs = 100;

void PrintError(std::string_view text) {
  std::fprintf(stderr, "%s: %s\n", std::string(kApplicationTitle).c_str(), WithFinalPeriod(text).c_str());
  std::fflush(stderr);
}

}  // namespace

int RunHeadless(const CommandLine& command_line) {
  platform::IgnoreBrokenPipes();
  platform::RaiseDescriptorLimit();
  platform::EventLoop loop;
  loop.SetErrorHandler([](std::exception_ptr error) { PrintError(ErrorBoxText(error)); });
  int exit_status = 0;
  {
    Service service(loop, command_line.app_folder);
    platform::SignalWatcher signals(loop, {SIGINT, SIGTERM}, [&](int) { loop.Quit(); });
    server::THttpServer& server = service.Server();
    server.OnServerStarted = [&](server::THttpServer& sender) {
      std::printf("%s serving %s on port %u\n", std::string(kProgramCaption).c_str(),
                  command_line.app_folder.c_str(), static_cast<unsigned>(sender.BoundPort()));
      std::fflush(stdout);
      service.WriteSettings();
    };

    // The show step: settings read and the port box.
    try {
      service.ReadSettings();
    } catch (...) {
      PrintError(ErrorBoxText(std::current_exception()));
    }

    platform::LoopTimer start_timer(loop, kStartDelayMs, [&] {
      std::exception_ptr error = service.StartCommand();
      if (error && !server.Listening()) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s: cannot listen on port %s: %s\n", std::string(kApplicationTitle).c_str(),
                       service.PortBoxText.c_str(), e.what());
        }
        exit_status = 1;
        loop.Quit();
      }
    });
    start_timer.SetPeriodic(false);
    start_timer.Start();

    loop.Run();
    // Ending the program: the server goes first, its connections dropped
    // without disconnect events.
    server.OnServerStopped = nullptr;
    server.OnClientDisconnect = nullptr;
  }
  std::fflush(stdout);
  return exit_status;
}

}  // namespace orvel::shell
