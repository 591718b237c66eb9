// Plug-ins run in the plug-in host, a child process of the server, through
// the built program run headless. A plug-in that crashes, aborts, calls exit,
// throws from a static constructor or never returns costs its own call: the
// server answers it, keeps serving every other connection, names the failure
// once on stderr, and the next call gets a new host. The server itself maps
// no plug-in and no database library; a crash inside a transaction leaves
// the database as it was committed; Ctrl-C ends the program and its host
// while a call never ends; a database driver that crashes while the host
// starts costs the plug-in calls only; and a plug-in file rewritten in place
// under running calls never takes the server down.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/e2e/uri_component.h"
#include "tests/support/loopback_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_lines.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

// Every wait for the program has this bound: far beyond what any step takes
// (the longest by design is the 3 s grace a running call gets at the end).
constexpr auto kLimit = 10s;
// PluginTimeLimit where a case needs no limit of its own.
constexpr uint32_t kNoCaseLimit = 60;

const std::string kPluginDir = ORVEL_TEST_PLUGIN_DIR;

void CopyPlugin(const std::string& built, const TempDir& folder, const std::string& name) {
  std::filesystem::copy_file(kPluginDir + "/" + built, folder.File(name));
}

// main.ini with the port, the plug-ins' time limit and a database connection.
std::string Settings(uint16_t port, uint32_t time_limit, const std::string& connection) {
  return "[Main]\nPort=" + std::to_string(port) + "\nPluginTimeLimit=" + std::to_string(time_limit) +
         "\n[Database]\nConnectionString=" + connection + "\n";
}

std::string SqliteConnection(const TempDir& folder) { return "Driver=SQLite3;Database=" + folder.File("main.db"); }

std::string Request(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// The request path of a JSON request for `app`, as a page's script sends it,
// and as the log and the error lines show it.
std::string JsonText(const std::string& app, const std::string& word) {
  return R"({"search":"?)" + app + R"(","m":1)" + (word.empty() ? "" : R"(,"do":")" + word + "\"") + "}";
}
std::string JsonTarget(const std::string& app, const std::string& word = "") {
  return "/" + EncodeUriComponent(JsonText(app, word));
}
std::string JsonPath(const std::string& app, const std::string& word = "") { return "/" + JsonText(app, word); }

// The whole reply to a JSON request whose reply text is `body`.
std::string TextReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// What the echo plug-in (and the failing one, for a harmless request) sends
// back for JsonTarget(app) served from `folder`.
std::string EchoText(const TempDir& folder, const std::string& app) {
  return R"({"search":"?)" + app + R"(","m":1,"ovpath":")" + folder.Path() + R"(/","ovname":")" + app + "\"}";
}

std::string Get(uint16_t port, const std::string& target, std::chrono::milliseconds limit = kLimit) {
  LoopbackClient client(port);
  if (!client.Send(Request(target))) return "(not sent)";
  return client.ReadReply(limit);
}

// True when `reply` is a 200 whose body is the file content `content`.
bool IsFile(const std::string& reply, const std::string& content) {
  return reply.starts_with("HTTP/1.1 200 OK\r\n") && reply.ends_with("\r\n\r\n" + content);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
  for (const auto deadline = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The Response column of the last request log row for `path`, once printed.
std::optional<std::string> LoggedResponse(const std::string& log, const std::string& path) {
  std::optional<std::string> response;
  for (const std::string& line : SplitLines(log)) {
    const std::vector<std::string> columns = SplitColumns(line);
    if (columns.size() == 3 && columns[1] == path) response = columns[2];
  }
  return response;
}

// The process id the start line names for the plug-in host, once printed.
std::optional<pid_t> StartLineHost(const std::string& log) {
  constexpr std::string_view kMark = "plug-ins in process ";
  for (const std::string& line : SplitLines(log)) {
    const size_t at = line.find(kMark);
    if (at != std::string::npos) return static_cast<pid_t>(std::stol(line.substr(at + kMark.size())));
  }
  return std::nullopt;
}

// A process's state letter and parent from /proc/<pid>/stat; the name
// between the parentheses may hold anything, so the fields are read after
// the last ')'.
struct ProcessStat {
  char state = '?';
  pid_t parent = 0;
};
std::optional<ProcessStat> StatOf(pid_t pid) {
  std::string text;
  try {
    text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const size_t end = text.rfind(')');
  if (end == std::string::npos || end + 4 >= text.size()) return std::nullopt;
  return ProcessStat{text[end + 2], static_cast<pid_t>(std::stol(text.substr(end + 4)))};
}

bool Alive(pid_t pid) {
  const std::optional<ProcessStat> stat = StatOf(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

// The living children of `parent` (a host that has ended and waits to be
// reaped does not count).
std::vector<pid_t> LivingChildren(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(c) != 0; })) continue;
    const auto pid = static_cast<pid_t>(std::stol(std::string(name)));
    const std::optional<ProcessStat> stat = StatOf(pid);
    if (stat && stat->parent == parent && Alive(pid)) children.push_back(pid);
  }
  ::closedir(proc);
  return children;
}

// The files a process maps, one per line of /proc/<pid>/maps that names one.
std::vector<std::string> MappedFiles(pid_t pid) {
  std::vector<std::string> files;
  for (const std::string& line : SplitLines(ReadFile("/proc/" + std::to_string(pid) + "/maps"))) {
    const size_t slash = line.find('/');
    if (slash != std::string::npos) files.push_back(line.substr(slash));
  }
  return files;
}

std::string Lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// True when some file's path holds `part` (lower case), in any letter case.
bool AnyNames(const std::vector<std::string>& files, std::string_view part) {
  return std::ranges::any_of(files, [&](const std::string& f) { return Lowered(f).find(part) != std::string::npos; });
}

// An app folder with a.txt in it, and the program serving it headless.
struct Site {
  TempDir folder;
  uint16_t port = FreeLoopbackPort();
  std::optional<ServerProcess> server;

  Site() { WriteFile(folder.File("a.txt"), "a file"); }

  void Start(uint32_t time_limit, const std::string& connection = "") {
    WriteFile(folder.File("main.ini"),
              Settings(port, time_limit, connection.empty() ? SqliteConnection(folder) : connection));
    server.emplace(ORVEL_SERVER_EXE, std::vector<std::string>{"--headless", "--app-folder", folder.Path()});
    ASSERT_TRUE(server->WaitListening(port)) << server->Stderr();
  }
  pid_t Pid() const { return server->Pid(); }
  std::string Out() const { return server->Stdout(); }
  std::string Err() const { return server->Stderr(); }
  bool FileAnswered() const { return IsFile(Get(port, "/a.txt"), "a file"); }
  // The Response column of `path`'s row, waiting for the row to be printed.
  std::string Logged(const std::string& path) const {
    std::optional<std::string> response;
    WaitFor([&] { return (response = LoggedResponse(Out(), path)).has_value(); });
    return response.value_or("(no row for " + path + ")");
  }
  // The host the start line names.
  pid_t StartHost() const {
    std::optional<pid_t> host;
    WaitFor([&] { return (host = StartLineHost(Out())).has_value(); });
    return host.value_or(-1);
  }
  // The one living plug-in host, or -1 when there is none or more than one.
  pid_t Host() const {
    const std::vector<pid_t> children = LivingChildren(Pid());
    return children.size() == 1 ? children[0] : -1;
  }
};

// "orvel-server: <what> <when>; the next call gets a new plug-in host."
std::string FailureLine(const std::string& what, const std::string& when) {
  return "orvel-server: " + what + " " + when + "; the next call gets a new plug-in host.\n";
}

// ------------------------------------------------------------ request plug-ins

struct RequestFailureCase {
  const char* label;
  const char* built;      // copied into the app folder as f.dll
  const char* word;       // what the failing plug-in is asked to do
  uint32_t time_limit;    // PluginTimeLimit
  std::string body;       // the reply's body
  std::string mark;       // the log row's Response
  std::string what;       // how the stderr line says it ended
  const char* host_said;  // what the host printed itself before it ended, or ""
};

// Each way a request plug-in can take its process down or hold it costs that
// request only: it is answered 200 (with what the plug-in had stored where
// that can still be had), its row and one stderr line say what happened,
// files are answered on another connection while the call runs and after it,
// and the next call, on the same connection, gets a new host.
TEST(PluginIsolationE2eTest, AFailingRequestPluginCostsItsOwnRequestAndTheNextCallGetsANewHost) {
  const RequestFailureCase cases[] = {
      {"a write through a null pointer", "test_failing.dll", "segv", kNoCaseLimit, "", "(crashed: SIGSEGV)",
       "crashed (SIGSEGV)", ""},
      {"a bus error", "test_failing.dll", "bus", kNoCaseLimit, "", "(crashed: SIGBUS)", "crashed (SIGBUS)", ""},
      {"abort", "test_failing.dll", "abort", kNoCaseLimit, "", "(crashed: SIGABRT)", "crashed (SIGABRT)", ""},
      // The reply stored before exit reaches the client.
      {"exit after storing a reply", "test_failing.dll", "exit", kNoCaseLimit, "last words",
       "(ended with exit status 3) last words", "ended its process (exit status 3)", ""},
      {"a call that never returns", "test_failing.dll", "loop", 1, "", "(stopped after 1 s)",
       "ran longer than 1 s and was stopped", ""},
      // The C++ runtime says why on stderr, then aborts the host.
      {"an exception from a static constructor", "test_throwing_static.dll", "hi", kNoCaseLimit, "",
       "(crashed: SIGABRT)", "crashed (SIGABRT)", "static constructor failed"},
  };
  for (const RequestFailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    Site site;
    CopyPlugin(c.built, site.folder, "f.dll");
    CopyPlugin("test_echo.dll", site.folder, "echo.dll");
    ASSERT_NO_FATAL_FAILURE(site.Start(c.time_limit));
    const pid_t first_host = site.StartHost();
    ASSERT_GT(first_host, 0) << site.Out();
    EXPECT_EQ(site.Host(), first_host) << "the start line names the server's child";

    LoopbackClient caller(site.port);
    ASSERT_TRUE(caller.Send(Request(JsonTarget("f", c.word))));
    // Sent while the call runs (or has just ended); the case of a call with
    // no time limit below shows that it is answered before the call ends.
    EXPECT_TRUE(site.FileAnswered()) << "during the call";
    EXPECT_EQ(caller.ReadReply(kLimit), TextReply(c.body));
    EXPECT_TRUE(site.FileAnswered()) << "after the call";

    ASSERT_TRUE(caller.Send(Request(JsonTarget("echo"))));
    EXPECT_EQ(caller.ReadReply(kLimit), TextReply(EchoText(site.folder, "echo"))) << "the next call";
    const pid_t second_host = site.Host();
    EXPECT_GT(second_host, 0);
    EXPECT_NE(second_host, first_host) << "a new host answered";
    EXPECT_FALSE(Alive(first_host));

    EXPECT_EQ(site.Logged(JsonPath("f", c.word)), c.mark);
    EXPECT_EQ(site.Logged(JsonPath("echo")), EchoText(site.folder, "echo"));
    EXPECT_EQ(site.server->Stop(SIGTERM), 0) << "the server itself never stopped";

    const std::string line = FailureLine("the request plug-in " + site.folder.File("f.dll") + " of app f " + c.what,
                                         "while answering " + JsonPath("f", c.word));
    const std::string errors = site.Err();
    if (*c.host_said == '\0') {
      EXPECT_EQ(errors, line);
    } else {
      EXPECT_TRUE(errors.ends_with(line)) << errors;
      EXPECT_NE(errors.find(c.host_said), std::string::npos) << errors;
    }
  }
}

// ------------------------------------------------------------ page plug-ins

struct PageFailureCase {
  const char* app;      // the app name, which the failing page plug-in takes as what to do
  uint32_t time_limit;  // PluginTimeLimit
  std::string what;     // how the stderr line says it ended
};

// A page plug-in that fails ends the catalogue build at its app: the page of
// the app before it is written, its own and those after it are not, one line
// on stderr says why, and the program starts and serves files and JSON
// requests all the same.
TEST(PluginIsolationE2eTest, AFailingPagePluginEndsTheCatalogueAtItsAppAndTheProgramServes) {
  const PageFailureCase cases[] = {
      {"segv", kNoCaseLimit, "crashed (SIGSEGV)"},
      {"abort", kNoCaseLimit, "crashed (SIGABRT)"},
      {"exit", kNoCaseLimit, "ended its process (exit status 3)"},
      {"loop", 1, "ran longer than 1 s and was stopped"},
  };
  for (const PageFailureCase& c : cases) {
    SCOPED_TRACE(c.app);
    const std::string app = c.app;
    Site site;
    // Rendered in the order of their names: aaa, the failing app, zzz.
    for (const std::string& name : {std::string("aaa"), app, std::string("zzz")})
      CopyPlugin("test_failing.qrl", site.folder, name + ".qrl");
    CopyPlugin("test_echo.dll", site.folder, "echo.dll");
    ASSERT_NO_FATAL_FAILURE(site.Start(c.time_limit));

    const std::string line =
        FailureLine("the page plug-in " + site.folder.File(app + ".qrl") + " of app " + app + " " + c.what,
                    "while rendering its page");
    EXPECT_TRUE(WaitFor([&] { return site.Err() == line; })) << site.Err();
    const std::string address = "http://127.0.0.1:" + std::to_string(site.port) + "/";
    EXPECT_TRUE(WaitFor([&] { return site.Out().find("app aaa: " + address + "aaa.html\n") != std::string::npos; }))
        << site.Out();

    EXPECT_TRUE(site.FileAnswered());
    EXPECT_EQ(Get(site.port, JsonTarget("echo")), TextReply(EchoText(site.folder, "echo")));
    EXPECT_EQ(ReadFile(site.folder.File("aaa.html")), "<p>page of aaa</p>\r\n");
    EXPECT_FALSE(FileExists(site.folder.File(app + ".html")));
    EXPECT_FALSE(FileExists(site.folder.File("zzz.html")));
    EXPECT_EQ(site.server->Stop(SIGTERM), 0);
    EXPECT_EQ(site.Err(), line);
    EXPECT_EQ(site.Out().find("app " + app + ":"), std::string::npos) << site.Out();
    EXPECT_EQ(site.Out().find("app zzz:"), std::string::npos) << site.Out();
  }
}

// ------------------------------------------------------------ what the server maps

// After pages were rendered and a JSON request answered, the server has
// mapped no plug-in and no database library: its host has them.
TEST(PluginIsolationE2eTest, TheServerMapsNoPluginAndNoDatabaseLibraryAndItsHostDoes) {
  Site site;
  CopyPlugin("test_failing.qrl", site.folder, "aaa.qrl");
  CopyPlugin("test_echo.dll", site.folder, "echo.dll");
  ASSERT_NO_FATAL_FAILURE(site.Start(kNoCaseLimit));
  ASSERT_TRUE(WaitFor([&] { return site.Out().find("app aaa: ") != std::string::npos; })) << site.Out();
  ASSERT_EQ(ReadFile(site.folder.File("aaa.html")), "<p>page of aaa</p>\r\n");
  ASSERT_EQ(Get(site.port, JsonTarget("echo")), TextReply(EchoText(site.folder, "echo")));

  const std::vector<std::string> server_files = MappedFiles(site.Pid());
  EXPECT_TRUE(AnyNames(server_files, "/orvel-server")) << "the server's own maps were read";
  for (std::string file : server_files) {
    SCOPED_TRACE(file);
    if (file.ends_with(" (deleted)")) file.resize(file.size() - std::string_view(" (deleted)").size());
    EXPECT_FALSE(file.ends_with(".dll") || file.ends_with(".qrl"));
    EXPECT_EQ(Lowered(file).find("odbc"), std::string::npos);
    EXPECT_EQ(Lowered(file).find("sqlite"), std::string::npos);
  }

  const pid_t host = site.Host();
  ASSERT_GT(host, 0);
  const std::vector<std::string> host_files = MappedFiles(host);
  EXPECT_TRUE(AnyNames(host_files, "/libodbc"));
  // The connection is open: the driver's database library is there too.
  EXPECT_TRUE(AnyNames(host_files, "sqlite"));
  EXPECT_EQ(site.server->Stop(SIGTERM), 0);
  EXPECT_EQ(site.Err(), "");
}

// ------------------------------------------------------------ transactions

// A host that crashes between an INSERT and its COMMIT leaves the database
// with every row committed before and none of its own: the next host's
// connection finds the database as it was committed.
TEST(PluginIsolationE2eTest, ACrashBetweenInsertAndCommitKeepsEveryCommittedRowAndNoneOfItsOwn) {
  Site site;
  CopyPlugin("test_transaction.dll", site.folder, "t.dll");
  ASSERT_NO_FATAL_FAILURE(site.Start(kNoCaseLimit));
  struct Step {
    const char* word;
    const char* body;
  };
  const Step steps[] = {
      {"add", "added"}, {"add", "added"}, {"add-crash", ""}, {"count", "2"}, {"add", "added"}, {"count", "3"},
  };
  LoopbackClient client(site.port);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.word);
    ASSERT_TRUE(client.Send(Request(JsonTarget("t", step.word))));
    EXPECT_EQ(client.ReadReply(kLimit), TextReply(step.body));
  }
  EXPECT_EQ(site.Logged(JsonPath("t", "add-crash")), "(crashed: SIGSEGV)");
  EXPECT_EQ(site.server->Stop(SIGTERM), 0);
  EXPECT_EQ(site.Err(), FailureLine("the request plug-in " + site.folder.File("t.dll") + " of app t crashed (SIGSEGV)",
                                    "while answering " + JsonPath("t", "add-crash")));
}

// ------------------------------------------------------------ a call that never ends

// With no time limit a call that never returns holds the host for good:
// files are still answered, and Ctrl-C (SIGINT to the server alone: the host
// is in a process group of its own, so a terminal's Ctrl-C never reaches it)
// ends the program with status 0 after the running call's grace of 3 s, and
// the host with it.
TEST(PluginIsolationE2eTest, FilesAreServedWhileACallNeverEndsAndCtrlCEndsTheProgramAndItsHost) {
  Site site;
  CopyPlugin("test_failing.dll", site.folder, "f.dll");
  ASSERT_NO_FATAL_FAILURE(site.Start(0));
  const pid_t host = site.StartHost();
  ASSERT_GT(host, 0) << site.Out();
  EXPECT_EQ(::getpgid(host), host) << "the host leads a process group of its own";
  EXPECT_NE(::getpgid(host), ::getpgid(site.Pid()));

  LoopbackClient caller(site.port);
  ASSERT_TRUE(caller.Send(Request(JsonTarget("f", "loop"))));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(site.FileAnswered()) << "file request " << i;
  // The call never ends, so its reply cannot have come.
  pollfd readable{caller.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&readable, 1, 0), 0) << "the looping call was answered";
  EXPECT_TRUE(Alive(host));

  // Stop waits at most kLimit for the exit, else it kills and says nullopt.
  EXPECT_EQ(site.server->Stop(SIGINT, kLimit), 0);
  EXPECT_TRUE(WaitFor([&] { return !Alive(host); })) << "the host is gone";
  EXPECT_TRUE(caller.WaitClosed(kLimit));
  EXPECT_EQ(LoggedResponse(site.Out(), JsonPath("f", "loop")), std::nullopt) << "no row for a call never answered";
}

// ------------------------------------------------------------ a host that cannot start

// A database driver that crashes while the host opens its connection: the
// host cannot start, which one line says, once while later tries (made at
// the first call after a back-off of at least 1 s) end the same way. Files
// are served; a JSON request is answered 200 with an empty body and its row
// says why it was not run.
TEST(PluginIsolationE2eTest, ADatabaseDriverThatCrashesAtStartCostsThePluginCallsOnly) {
  Site site;
  CopyPlugin("test_echo.dll", site.folder, "echo.dll");
  ASSERT_NO_FATAL_FAILURE(site.Start(kNoCaseLimit, std::string("Driver=") + ORVEL_CRASHING_DRIVER));
  const std::string line = "orvel-server: the plug-in host ended during its start (SIGSEGV).";
  EXPECT_TRUE(WaitFor([&] { return site.Err().starts_with(line + "\n"); })) << site.Err();

  EXPECT_TRUE(site.FileAnswered());
  EXPECT_EQ(Get(site.port, JsonTarget("echo")), TextReply(""));
  EXPECT_EQ(site.Logged(JsonPath("echo")), "(not run: the plug-in host ended during its start (SIGSEGV))");
  EXPECT_TRUE(site.FileAnswered());
  EXPECT_EQ(site.server->Stop(SIGTERM), 0);

  // Said once, however often the host was tried.
  EXPECT_EQ(site.Err(), line + "\n");
}

// ------------------------------------------------------------ a plug-in rewritten in place

// Writes `content` over the file at `path` in place, as cp does: opened with
// O_TRUNC and written in plain writes of 4 KiB, so that a host that loads or
// runs it meanwhile can meet it empty, cut short or changed under its
// mapping.
void OverwriteInPlace(const std::string& path, std::string_view content) {
  const platform::UniqueFd file(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  ASSERT_TRUE(file.Valid()) << path;
  for (size_t done = 0; done < content.size();) {
    const ssize_t wrote = ::write(file.Get(), content.data() + done, std::min<size_t>(content.size() - done, 4096));
    ASSERT_GT(wrote, 0) << path;
    done += static_cast<size_t>(wrote);
  }
}

// A request plug-in rewritten in place, alternately with two builds that
// answer the same request alike, while a client calls it in a loop: calls
// that meet a broken library may crash their host (SIGBUS, SIGSEGV), but
// every request is answered 200, files are answered throughout, the server
// never stops, and once the file stays whole it is answered as it says.
TEST(PluginIsolationE2eTest, APluginRewrittenInPlaceWhileCalledNeverTakesTheServerDown) {
  constexpr int kRewrites = 40;
  Site site;
  const std::string builds[] = {ReadFile(kPluginDir + "/test_echo.dll"), ReadFile(kPluginDir + "/test_failing.dll")};
  WriteFile(site.folder.File("f.dll"), builds[0]);
  // A broken library may run code that never returns: the limit ends it.
  ASSERT_NO_FATAL_FAILURE(site.Start(5));
  const std::string echo = TextReply(EchoText(site.folder, "f"));
  const std::string empty = TextReply("");

  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::string> unexpected;  // written by the caller thread until it is joined
  int echoed = 0;
  std::thread caller([&] {
    while (!stop) {
      const std::string reply = Get(site.port, JsonTarget("f"), 30s);
      if (reply == echo)
        ++echoed;
      else if (reply != empty)
        unexpected.push_back(reply);
      ++calls;
    }
  });
  for (int i = 0; i < kRewrites; ++i) {
    OverwriteInPlace(site.folder.File("f.dll"), builds[i % 2]);
    EXPECT_TRUE(site.FileAnswered()) << "rewrite " << i;
    // At least one call meets each build.
    const int before = calls;
    EXPECT_TRUE(WaitFor([&] { return calls > before; }, 60s)) << "rewrite " << i;
  }
  stop = true;
  caller.join();

  EXPECT_GE(calls, kRewrites);
  EXPECT_GE(echoed, 1);
  for (const std::string& reply : unexpected) ADD_FAILURE() << "reply: " << reply;
  EXPECT_EQ(Get(site.port, JsonTarget("f")), echo) << "the file stays whole now";
  EXPECT_TRUE(site.FileAnswered());
  EXPECT_EQ(site.server->Stop(SIGTERM), 0) << "the server never stopped";
  EXPECT_EQ(site.server->TermSignal(), std::nullopt);
}

}  // namespace
}  // namespace orvel::test
