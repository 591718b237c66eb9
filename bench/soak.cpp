// Load, soak and fault runs against the real program, with every reply checked
// byte for byte against what it must be.
//
//   soak [--quick] --server EXE --echo-plugin FILE
//
// Starts EXE headless and quiet on a temporary app folder that holds a small
// text file, an index page, a 1 MiB file, a 100 MiB file and the echo request
// plug-in FILE as the app "echo", then runs these parts in turn and prints the
// figures of each:
//   mixed      many concurrent keep-alive connections making mixed requests
//              (files, ranges, HEAD, 404, 403, POST, JSON requests, HTTP/1.0,
//              some whole 100 MiB downloads);
//   idle       a client's latency while many idle connections are held;
//   slow       a client's latency while connections send their header one
//              byte per second (their requests are answered at the end);
//   vanishing  clients that close or reset mid-way through a 100 MiB reply,
//              while others are served; the server's descriptors are counted
//              before and after;
//   keep-alive many requests on keep-alive connections, the server's
//              resident memory before and after;
//   pipelined  requests pipelined on one connection without reading the
//              replies: the server's memory while they wait, then the replies;
//   stop       SIGTERM while the server is under load: status and time.
// --quick runs every part scaled down (well under a minute). The exit status is
// 0 when every part passed. Loopback only; the server is ended by its PID.
//
// The pieces live in bench/soak/: the site and the replies it must give, the
// client engine and the probe, the server process, and one header a part.

#include <signal.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "bench/soak/common.h"
#include "bench/soak/context.h"
#include "bench/soak/idle_part.h"
#include "bench/soak/keep_alive_part.h"
#include "bench/soak/mixed_part.h"
#include "bench/soak/pipelined_part.h"
#include "bench/soak/scale.h"
#include "bench/soak/server_process.h"
#include "bench/soak/site.h"
#include "bench/soak/slow_part.h"
#include "bench/soak/stop_part.h"
#include "bench/soak/vanishing_part.h"
#include "bench/support/loopback.h"
#include "bench/support/process_figures.h"

namespace orvel::bench::soak {
namespace {

// Descriptors the soak program keeps for itself beyond its idle connections.
constexpr size_t kSpareDescriptors = 200;

struct Options {
  bool quick = false;
  std::string server;
  std::string echo_plugin;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--server" && i + 1 < argc) {
      options.server = argv[++i];
    } else if (arg == "--echo-plugin" && i + 1 < argc) {
      options.echo_plugin = argv[++i];
    } else {
      Fatal("usage: soak [--quick] --server EXE --echo-plugin FILE");
    }
  }
  if (options.server.empty() || options.echo_plugin.empty())
    Fatal("usage: soak [--quick] --server EXE --echo-plugin FILE");
  return options;
}

// Raises this program's descriptor limit to its hard limit; returns how many
// idle connections that leaves room for.
size_t IdleConnectionRoom() {
  const rlim_t limit = RaiseDescriptorLimit();
  return limit > kSpareDescriptors ? static_cast<size_t>(limit) - kSpareDescriptors : 0;
}

int Run(const Options& options) {
  const Scale scale = ScaleOf(options.quick);
  const size_t descriptor_room = IdleConnectionRoom();
  char work_template[] = "/tmp/orvel-soak-XXXXXX";
  if (::mkdtemp(work_template) == nullptr) Fatal("cannot make a temporary folder");
  const std::string work = work_template;
  struct RemoveWork {
    std::string path;
    ~RemoveWork() { std::filesystem::remove_all(path); }
  } remove_work{work};

  const uint16_t port = FreeLoopbackPort();
  const Site site = MakeSite(work + "/site", options.echo_plugin, port);
  std::printf("soak%s: %s on 127.0.0.1:%u\n", options.quick ? " --quick" : "", options.server.c_str(),
              static_cast<unsigned>(port));
  std::fflush(stdout);

  ServerProcess server(options.server, work + "/site", work);
  if (!server.WaitListening(port)) {
    std::fprintf(stderr, "soak: the server did not start: %s\n", server.Stderr().c_str());
    return 1;
  }
  Context c{scale, site, port, server, {}};
  using PartFunction = std::function<void(Context&)>;
  const std::pair<const char*, PartFunction> parts[] = {
      {"mixed", MixedPart},
      {"idle", [&](Context& context) { IdlePart(context, descriptor_room); }},
      {"slow", SlowPart},
      {"vanishing", VanishingPart},
      {"keep-alive", KeepAlivePart},
      {"pipelined", PipelinedPart},
      {"stop", StopPart},
  };
  for (const auto& [name, part] : parts) {
    const Clock::time_point start = Clock::now();
    part(c);
    std::printf("   (%s took %.1f s)\n", name, Seconds(Clock::now() - start));
    std::fflush(stdout);
    if (std::string_view(name) != "stop" && !server.Running()) {
      c.failures.push_back(std::string(name) + ": the server died");
      break;
    }
  }
  const std::string errors = server.Stderr();
  c.Check(errors.empty(), "the server wrote to stderr: " + errors.substr(0, 400));
  if (c.failures.empty()) {
    std::printf("soak: every part passed\n");
    return 0;
  }
  std::printf("soak: FAILED\n");
  for (const std::string& failure : c.failures) std::printf("  %s\n", failure.c_str());
  return 1;
}

}  // namespace
}  // namespace orvel::bench::soak

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return orvel::bench::soak::Run(orvel::bench::soak::ParseOptions(argc, argv));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "soak: %s\n", error.what());
    return 2;
  }
}
