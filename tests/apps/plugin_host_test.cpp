// The plug-in host process through its supervisor, with the real host
// program and plug-ins that fail in every way they can: each failure costs
// one call, which completes with what happened, and the next call gets a new
// host; a call that runs too long is stopped; calls run one at a time in the
// order queued while the loop goes on; the host holds no socket but its own.

#include "apps/plugin_host.h"

#include <signal.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "generated/build_identity.h"
#include "platform/text_code.h"
#include "tests/support/loop_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace orvel::apps {
namespace {

using namespace std::chrono_literals;

// Gives each test a temporary folder with a settings file and copies of the failing plug-in, and
// an event loop to run. Each test makes its PluginHost as a local, so the host is destroyed before
// the loop and the folder it was given. The loop runs only inside the helpers and waits of a test,
// until a condition holds or a time is up.
class PluginHostTest : public ::testing::Test {
 protected:
  PluginHostTest() {
    test::WriteFile(folder_.File("main.ini"), test::TestSettings(8917, folder_.File("main.db")));
    for (const char* ext : {".dll", ".qrl"}) {
      std::filesystem::copy_file(std::string(ORVEL_TEST_PLUGIN_DIR) + "/test_failing" + ext, folder_.File("f" + std::string(ext)));
      std::filesystem::copy_file(std::string(ORVEL_TEST_PLUGIN_DIR) + "/test_failing" + ext,
                                 folder_.File(std::string("page") + ext));
    }
  }

  // The identity has to match the host program's; AHostThatCannotStartFailsTheCallsAtOnce passes
  // another one to make the start fail.
  PluginHost::Settings HostSettings(std::string identity = ORVEL_BUILD_IDENTITY) const {
    PluginHost::Settings settings;
    settings.program = ORVEL_PLUGIN_HOST;
    settings.build_identity = std::move(identity);
    settings.app_folder = folder_.Path() + "/";
    settings.settings_path = folder_.File("main.ini");
    return settings;
  }

  // The word goes in twice: for "segv" the path is /{segv}, which the tests look for in the
  // failure line, and the body is {"do":"segv"}. A plain word such as "hello" gets that body back
  // as its reply.
  RequestJob Job(std::string_view word) const {
    return RequestJob{folder_.File("f.dll"), "f", "/{" + std::string(word) + "}",
                      "{\"do\":\"" + std::string(word) + "\"}"};
  }

  // Queues a request and runs the loop until it completes.
  RequestOutcome Call(PluginHost& host, std::string_view word, std::chrono::milliseconds limit = 20s) {
    std::optional<RequestOutcome> outcome;
    host.CallRequest(Job(word), [&](RequestOutcome result) { outcome = std::move(result); });
    EXPECT_TRUE(test::RunLoopUntil(loop_, [&] { return outcome.has_value(); }, limit)) << word;
    return outcome.value_or(RequestOutcome{});
  }

  // A page job has no request body, so the app name alone selects what the plug-in does: "segv"
  // crashes it, "fine" renders a page.
  PageOutcome Render(PluginHost& host, const std::string& app_name) {
    std::optional<PageOutcome> outcome;
    host.RenderPage(PageJob{folder_.File("page.qrl"), folder_.Path() + "/", app_name},
                    [&](PageOutcome result) { outcome = std::move(result); });
    EXPECT_TRUE(test::RunLoopUntil(loop_, [&] { return outcome.has_value(); }, 20s)) << app_name;
    return outcome.value_or(PageOutcome{});
  }

  test::TempDir folder_;
  platform::EventLoop loop_;
};

TEST_F(PluginHostTest, EachFailureCostsOneCallAndTheNextGetsANewHost) {
  struct Case {
    const char* word;
    CallFailure::Kind kind;
    // Its meaning follows the kind: the signal number for a crash, the exit status for an exit,
    // the limit in seconds for a timeout.
    int code;
    std::string reply;  // what the failed call still answers with
    std::string mark;   // the request log's mark
  };
  const Case cases[] = {
      {"segv", CallFailure::kCrashed, SIGSEGV, "", "(crashed: SIGSEGV)"},
      {"bus", CallFailure::kCrashed, SIGBUS, "", "(crashed: SIGBUS)"},
      {"abort", CallFailure::kCrashed, SIGABRT, "", "(crashed: SIGABRT)"},
      {"exit", CallFailure::kExited, 3, "last words", "(ended with exit status 3)"},
      {"loop", CallFailure::kTimedOut, 1, "", "(stopped after 1 s)"},
  };
  PluginHost host(loop_, HostSettings());
  // One second ends the "loop" case long before the 20 s that Call waits.
  host.SetTimeLimit(1);
  std::vector<std::string> lines;
  host.OnFailure = [&](const std::string& line) { lines.push_back(line); };
  host.Start();
  ASSERT_TRUE(host.WaitReady(20s));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    lines.clear();
    // Taken before the failing call, so that the next call can be shown to run in another process.
    const pid_t before = host.Pid();
    const RequestOutcome failed = Call(host, c.word);
    EXPECT_EQ(failed.failure.kind, c.kind);
    EXPECT_EQ(failed.failure.code, c.code);
    EXPECT_EQ(failed.call.reply, c.reply);
    EXPECT_EQ(FailureMark(failed.failure), c.mark);
    // Exactly one line for each failure; the test has to stop here otherwise, since lines[0] is
    // read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("the request plug-in " + folder_.File("f.dll") + " of app f"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("while answering /{" + std::string(c.word) + "}"), std::string::npos) << lines[0];

    const RequestOutcome next = Call(host, "hello");
    EXPECT_FALSE(next.failure.Failed());
    EXPECT_EQ(next.call.reply, "{\"do\":\"hello\"}");
    EXPECT_NE(host.Pid(), before) << "a new host";
  }
}

TEST_F(PluginHostTest, AFailedPageCallEndsWithItsFailureAndTheNextPageRenders) {
  PluginHost host(loop_, HostSettings());
  host.SetTimeLimit(1);
  host.Start();
  ASSERT_TRUE(host.WaitReady(20s));
  struct Case {
    const char* app;
    CallFailure::Kind kind;
  };
  for (const Case& c : {Case{"segv", CallFailure::kCrashed}, Case{"exit", CallFailure::kExited},
                        Case{"loop", CallFailure::kTimedOut}}) {
    SCOPED_TRACE(c.app);
    EXPECT_EQ(Render(host, c.app).failure.kind, c.kind);
    const PageOutcome page = Render(host, "fine");
    EXPECT_FALSE(page.failure.Failed());
    EXPECT_EQ(page.text, "<p>page of fine</p>");
  }
}

TEST_F(PluginHostTest, CallsRunOneAtATimeInTheirOrderWhileTheLoopGoesOn) {
  PluginHost host(loop_, HostSettings());
  host.Start();
  ASSERT_TRUE(host.WaitReady(20s));
  std::vector<std::string> done;
  for (const char* word : {"nap", "one", "nap", "two"}) {
    host.CallRequest(Job(word), [&done](RequestOutcome outcome) {
      done.push_back(outcome.call.reply);
    });
  }
  // The loop's timers run while the host naps.
  int ticks = 0;
  platform::LoopTimer tick(loop_, 10, [&ticks] { ++ticks; });
  tick.Start();
  ASSERT_TRUE(test::RunLoopUntil(loop_, [&] { return done.size() == 4; }, 20s));
  EXPECT_EQ(done, (std::vector<std::string>{"rested", "{\"do\":\"one\"}", "rested", "{\"do\":\"two\"}"}));
  // Had the naps blocked the loop, the timer could have run only between them and the count would
  // stay far below 10.
  EXPECT_GE(ticks, 10) << "two naps of 200 ms each";
}

TEST_F(PluginHostTest, CallsSentAheadOfACrashGoToTheNextHostInTheirOrder) {
  // The host is sent calls ahead of their turn; when one of them crashes it,
  // the ones behind it have not begun and are answered by the next host.
  PluginHost host(loop_, HostSettings());
  host.Start();
  ASSERT_TRUE(host.WaitReady(20s));
  std::vector<std::string> done;
  // All six are queued before the loop runs, with calls waiting behind each crash. The full list
  // is compared below, so a call lost, repeated or answered out of turn fails the test.
  for (const char* word : {"one", "segv", "two", "abort", "three", "four"}) {
    host.CallRequest(Job(word), [&done](RequestOutcome outcome) {
      done.push_back(outcome.failure.Failed() ? FailureMark(outcome.failure)
                                              : outcome.call.reply);
    });
  }
  ASSERT_TRUE(test::RunLoopUntil(loop_, [&] { return done.size() == 6; }, 20s));
  EXPECT_EQ(done, (std::vector<std::string>{"{\"do\":\"one\"}", "(crashed: SIGSEGV)", "{\"do\":\"two\"}",
                                            "(crashed: SIGABRT)", "{\"do\":\"three\"}", "{\"do\":\"four\"}"}));
}

TEST_F(PluginHostTest, TheHostHoldsNoSocketButItsOwn) {
  // A socket of the test process, which a careless start would hand down.
  const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  // Opened without SOCK_CLOEXEC and before Start, the descriptor would stay open across fork and
  // exec unless the start closes it.
  ASSERT_GE(listening, 0);
  PluginHost host(loop_, HostSettings());
  host.Start();
  ASSERT_TRUE(host.WaitReady(20s));
  Call(host, "hello");  // the database and a plug-in have been used
  std::vector<std::string> sockets;
  const std::string fds = "/proc/" + std::to_string(host.Pid()) + "/fd";
  // On Linux this folder holds one link for each open descriptor, named by its number; the link of
  // a socket reads socket:[inode].
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    // A descriptor may close between the listing and the read; with an error code that gives an
    // empty target instead of an exception.
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:")) sockets.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(sockets, std::vector<std::string>{"3"});
  ::close(listening);
}

TEST_F(PluginHostTest, AHostThatCannotStartFailsTheCallsAtOnce) {
  PluginHost host(loop_, HostSettings("another build"));
  std::vector<std::string> lines;
  host.OnFailure = [&](const std::string& line) { lines.push_back(line); };
  host.Start();
  EXPECT_FALSE(host.WaitReady(20s));
  const RequestOutcome outcome = Call(host, "hello");
  EXPECT_EQ(outcome.failure.kind, CallFailure::kUnavailable);
  EXPECT_EQ(FailureMark(outcome.failure), "(not run: the plug-in host ended during its start (exit status 2))");
  // The start reports its failure once; the call refused afterwards adds no second line.
  EXPECT_EQ(lines, std::vector<std::string>{"the plug-in host ended during its start (exit status 2)"});
}

TEST_F(PluginHostTest, StoppingGivesARunningCallItsGraceThenEndsTheHost) {
  PluginHost host(loop_, HostSettings());
  // With 0 the looping call is still running when Stop comes, so it is Stop that has to end it.
  host.SetTimeLimit(0);
  host.Start();
  ASSERT_TRUE(host.WaitReady(20s));
  bool completed = false;
  host.CallRequest(Job("loop"), [&completed](RequestOutcome) { completed = true; });
  test::RunLoopFor(loop_, 100ms);
  const pid_t pid = host.Pid();
  const auto start = std::chrono::steady_clock::now();
  host.Stop(500ms);
  const auto took = std::chrono::steady_clock::now() - start;
  // The looping call does not end by itself, so Stop waits its whole 500 ms; 400 leaves room for
  // coarse timers, and 5 s shows that the wait is bounded.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(completed) << "a dropped call does not complete";
  // Signal 0 sends nothing and only tests whether the process exists. A child that ended but was
  // not waited for still exists, so this also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the host is gone";
}

}  // namespace
}  // namespace orvel::apps
