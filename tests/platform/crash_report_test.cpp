// The crash handler, met by real faults and signals in a child process (a
// gtest death test): what it writes, in which order, and the signal the
// child dies of.

#include "platform/crash_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/event_loop.h"
#include "platform/nonblocking_output.h"
#include "platform/unique_fd.h"

namespace orvel::platform {
namespace {

// Read through a volatile object, so that the compiler cannot see the null
// pointer and make the write a trap of its own; the sanitizers would report
// it instead of letting it fault.
int* volatile nowhere = nullptr;
volatile int recursion_limit = 1 << 30;

__attribute__((no_sanitize("address", "undefined"))) void WriteThroughNull() { *nowhere = 1; }

// Each frame keeps a kilobyte of stack, so the default stack overflows long
// before the limit is reached.
__attribute__((noinline, no_sanitize("address", "undefined"))) int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth >= recursion_limit) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

void OverflowTheStack() { std::exit(Recurse(0)); }
void Abort() { std::abort(); }
void RaiseFpe() { std::raise(SIGFPE); }
void RaiseIll() { std::raise(SIGILL); }
void RaiseBus() { std::raise(SIGBUS); }

// Everything readable from `fd` until its writers are gone.
std::string ReadAll(int fd) {
  std::string text;
  char chunk[8192];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  return text;
}

struct Activity {
  const char* what;
  const char* when;
};

struct Case {
  const char* label;
  void (*crash)();
  int signal;
  std::optional<Activity> activity;  // during the crash
  bool activity_ended;               // an activity came and went before it
  bool pending;                      // a pending line is set during the crash
  std::string expected;              // everything written to stderr
};

// In the child: two lines buffered and not yet written (no loop turn runs),
// maybe a pending line, maybe an activity, then the crash.
void CrashWithBufferedLines(const Case& c) {
  EventLoop loop;
  NonBlockingOutput output(loop, STDERR_FILENO, nullptr);
  output.AddLine("row 1");
  output.AddLine("row 2");
  if (c.pending) {
    output.SetPendingLine("row 3\t(crashed)");
  } else {
    output.SetPendingLine("row 3 never shown");
    output.ClearPendingLine();
  }
  InstallCrashHandlers("Test Server");
  ScopedCrashFlush flush(output);
  if (c.activity_ended) CrashActivity ended("the request plug-in /srv/old.dll of app old", "while answering /old");
  std::optional<CrashActivity> activity;
  if (c.activity) activity.emplace(c.activity->what, c.activity->when);
  c.crash();
}

TEST(CrashReportDeathTest, BufferedLinesThenOneLineThenTheSignalsDefaultEnd) {
  const Activity request{"the request plug-in /srv/www/demo.dll of app demo", "while answering /{\"m\":1}"};
  const Activity page{"the page plug-in /srv/www/demo.qrl of app demo", "while rendering its page"};
  const std::string rows = "row 1\nrow 2\n";
  const Case cases[] = {
      {"a null write in a request plug-in", WriteThroughNull, SIGSEGV, request, false, true,
       rows + "row 3\t(crashed)\n"
              "Test Server: the request plug-in /srv/www/demo.dll of app demo crashed with SIGSEGV "
              "while answering /{\"m\":1}\n"},
      {"a stack overflow, reported from the handler's own stack", OverflowTheStack, SIGSEGV, page, false, false,
       rows + "Test Server: the page plug-in /srv/www/demo.qrl of app demo crashed with SIGSEGV "
              "while rendering its page\n"},
      {"abort", Abort, SIGABRT, page, false, false,
       rows + "Test Server: the page plug-in /srv/www/demo.qrl of app demo crashed with SIGABRT "
              "while rendering its page\n"},
      {"an activity without its second part", RaiseIll, SIGILL, Activity{"the job", ""}, false, false,
       rows + "Test Server: the job crashed with SIGILL\n"},
      {"outside an activity only the buffers", RaiseFpe, SIGFPE, std::nullopt, false, true,
       rows + "row 3\t(crashed)\n"},
      {"after an activity ended only the buffers", RaiseBus, SIGBUS, std::nullopt, true, false, rows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EXIT(CrashWithBufferedLines(c), ::testing::KilledBySignal(c.signal), ::testing::Eq(c.expected));
  }
}

TEST(CrashReportTest, APendingLineIsNeverWrittenWithoutACrash) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd reader(fds[0]);
  UniqueFd writer(fds[1]);
  {
    EventLoop loop;
    NonBlockingOutput output(loop, writer.Get(), nullptr);
    output.AddLine("before");
    output.SetPendingLine("pending");
    output.Flush();
    output.AddLine("after");
    EXPECT_TRUE(output.FlushFor(std::chrono::milliseconds(1000)));
    output.AddLine("at the end");
  }
  writer.Reset();
  EXPECT_EQ(ReadAll(reader.Get()), "before\nafter\nat the end\n");
}

TEST(CrashReportTest, WriteAfterCrashWritesEverythingOrGivesUpAtTheDeadline) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd reader(fds[0]);
  UniqueFd writer(fds[1]);
  // A pipe that nobody reads and that is full: the wait for room ends at the
  // deadline instead of holding up the end of the process.
  const std::string line(1000, 'x');
  while (::write(writer.Get(), line.data(), line.size()) > 0) {
  }
  EXPECT_FALSE(WriteAfterCrash(writer.Get(), line + "\n", CrashDeadlineIn(50)));

  // With room, everything arrives, a line longer than PIPE_BUF included.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd roomy_reader(fds[0]);
  UniqueFd roomy_writer(fds[1]);
  const std::string text = std::string(5000, 'a') + "\n" + std::string(100, 'b') + "\n";
  EXPECT_TRUE(WriteAfterCrash(roomy_writer.Get(), text, CrashDeadlineIn(1000)));
  roomy_writer.Reset();
  EXPECT_EQ(ReadAll(roomy_reader.Get()), text);
}

}  // namespace
}  // namespace orvel::platform
