// Serves a five-byte text reply to every GET, for a load generator to drive,
// and counts the heap allocations each request costs the server.
//
//   build/bench/text_reply [port]
//
// Listens on 127.0.0.1 (a free port when none is given, printed on start-up)
// until SIGINT or SIGTERM, then prints the requests served and the heap
// allocations per request in steady state: counted from the moment the
// kSteadyStateAfter-th request reaches the hook to the moment the last one
// does, so start-up, the first connections and the growth of buffers to
// their working size are left out, and so is shutting down.
//
// Every global operator new of this program is replaced by a counting one;
// the process has one thread, so plain counters serve.

#include <sys/socket.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "platform/event_loop.h"
#include "platform/signal_watcher.h"
#include "server/http_connection.h"
#include "server/http_server.h"
#include "shell/service.h"

namespace {

uint64_t allocation_count = 0;
uint64_t allocated_bytes = 0;

void* CountedAllocate(std::size_t size) {
  ++allocation_count;
  allocated_bytes += size;
  // malloc(0) may return null; a valid distinct pointer is required.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void* CountedAllocateAligned(std::size_t size, std::align_val_t alignment) {
  ++allocation_count;
  allocated_bytes += size;
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (size + align - 1) / align * align;
  if (void* memory = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return CountedAllocate(size); }
void* operator new[](std::size_t size) { return CountedAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return CountedAllocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t alignment) { return CountedAllocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return CountedAllocateAligned(size, alignment); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

namespace {

using namespace orvel;

// Requests served before the counts are taken: enough for every connection of
// a typical run (50) to have been opened and its buffers grown.
constexpr uint64_t kSteadyStateAfter = 1000;
constexpr std::string_view kReplyBody = "hello";
constexpr std::string_view kListenAddress = "127.0.0.1";

struct RequestCounts {
  uint64_t requests = 0;
  uint64_t allocations_at_start = 0;
  uint64_t bytes_at_start = 0;
  uint64_t allocations_at_last = 0;
  uint64_t bytes_at_last = 0;

  // Called once per request, at the same point of each, so the difference
  // between two calls is what whole requests cost.
  void Count() {
    ++requests;
    if (requests == kSteadyStateAfter) {
      allocations_at_start = allocation_count;
      bytes_at_start = allocated_bytes;
    }
    allocations_at_last = allocation_count;
    bytes_at_last = allocated_bytes;
  }

  void Print() const {
    std::printf("requests served: %llu\n", static_cast<unsigned long long>(requests));
    if (requests <= kSteadyStateAfter) {
      std::printf("allocations per request: n/a (fewer than %llu requests)\n",
                  static_cast<unsigned long long>(kSteadyStateAfter + 1));
      return;
    }
    const auto measured = static_cast<double>(requests - kSteadyStateAfter);
    std::printf("allocations per request: %.2f\n",
                static_cast<double>(allocations_at_last - allocations_at_start) / measured);
    std::printf("allocated bytes per request: %.1f\n", static_cast<double>(bytes_at_last - bytes_at_start) / measured);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string port = argc > 1 ? argv[1] : "0";
  platform::IgnoreBrokenPipes();
  platform::EventLoop loop;
  loop.SetErrorHandler([](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "text_reply: %s\n", e.what());
    }
  });
  RequestCounts counts;
  {
    platform::SignalWatcher signals(loop, {SIGINT, SIGTERM}, [&](int) { loop.Quit(); });
    server::HttpServer server(loop);
    // The connection settings the program itself gives its server.
    server.SetAddr(std::string(kListenAddress));
    server.SetPort(port);
    server.SetKeepAliveTimeSec(shell::Service::kKeepAliveSeconds);
    server.MaxRequestsKeepAlive = shell::Service::kRequestsPerConnection;
    server.ListenBacklog = SOMAXCONN;
    server.OnGetDocument = [&](server::HttpServer&, server::HttpConnection& client) {
      counts.Count();
      client.SendTextReply("", "text/plain", "", kReplyBody);
      return server::GetOutcome::kAnswered;
    };
    try {
      server.Start();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "text_reply: cannot listen on port %s: %s\n", port.c_str(), e.what());
      return 1;
    }
    std::printf("listening on %s port %u\n", std::string(kListenAddress).c_str(),
                static_cast<unsigned>(server.BoundPort()));
    std::fflush(stdout);
    loop.Run();
  }
  counts.Print();
  return 0;
}
