// What real deployments do to a served folder and its connections, through
// the built program run headless: a release switched by a link, a folder
// renamed into place, files changed through names outside the folder, the
// settings file copied or linked, descriptors running out, and clients that
// keep sending after their last request. Nothing stale, nothing secret and
// no reply cut short by a reset may come out of any of them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kSecret = "PWD=hunter2";

std::string SecretSettings(uint16_t port, const std::string& database) {
  return TestSettings(port, database + ";" + std::string(kSecret));
}

// The status code and body of one GET over a new connection.
struct Reply {
  std::string status;
  std::string body;
};
Reply Get(uint16_t port, std::string_view path) {
  LoopbackClient client(port);
  if (!client.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return {"(send)", ""};
  const std::string reply = client.ReadReply();
  const size_t body = reply.find("\r\n\r\n");
  if (reply.size() < 12 || body == std::string::npos) return {"(none)", reply};
  return {reply.substr(9, 3), reply.substr(body + 4)};
}

void Symlink(const std::string& target, const std::string& link) { fs::create_symlink(target, link); }

void Rename(const std::string& from, const std::string& to) {
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

// ------------------------------------------------------------ freshness

struct DeploymentCase {
  const char* label;
  // Lays out the case under `root` (with the settings text to use) and
  // returns the folder the program serves.
  std::function<std::string(const std::string& root, const std::string& settings)> setup;
  // Requested (twice each) before the change, so that they are kept.
  std::vector<std::string> warm;
  std::function<void(const std::string& root)> change;
  // Every path and what it must answer afterwards: a body, or "404".
  std::map<std::string, std::string> after;
};

std::vector<DeploymentCase> DeploymentCases() {
  const std::string own_pid = std::to_string(::getpid());
  return {
      {"a release switched by renaming a new link over the old one",
       [](const std::string& r, const std::string& settings) {
         for (const char* v : {"v1", "v2"}) {
           fs::create_directories(r + "/releases/" + v);
           WriteFile(r + "/releases/" + v + "/main.ini", settings);
           WriteFile(r + "/releases/" + v + "/small.txt", v);
           WriteFile(r + "/releases/" + v + "/later.txt", std::string(v) + " later");
         }
         Symlink("releases/v1", r + "/current");
         return r + "/current";
       },
       {"/small.txt", "/main.ini"},
       [](const std::string& r) {
         Symlink("releases/v2", r + "/current.new");
         Rename(r + "/current.new", r + "/current");
       },
       {{"/small.txt", "v2"}, {"/later.txt", "v2 later"}, {"/main.ini", "404"}}},
      {"the served folder renamed away and a new one renamed into its place",
       [](const std::string& r, const std::string& settings) {
         for (const char* v : {"site", "site.new"}) {
           fs::create_directories(r + "/" + v);
           WriteFile(r + "/" + v + "/main.ini", settings);
           WriteFile(r + "/" + v + "/small.txt", v);
         }
         return r + "/site";
       },
       {"/small.txt", "/main.ini"},
       [](const std::string& r) {
         Rename(r + "/site", r + "/site.old");
         Rename(r + "/site.new", r + "/site");
       },
       {{"/small.txt", "site.new"}, {"/main.ini", "404"}}},
      {"a file given a name outside the folder and rewritten through it",
       [](const std::string& r, const std::string& settings) {
         fs::create_directories(r + "/app");
         fs::create_directories(r + "/out");
         WriteFile(r + "/app/main.ini", settings);
         WriteFile(r + "/app/h.txt", "old");
         return r + "/app";
       },
       {"/h.txt"},
       [](const std::string& r) {
         ASSERT_EQ(::link((r + "/app/h.txt").c_str(), (r + "/out/h.txt").c_str()), 0);
         WriteFile(r + "/out/h.txt", "new");
       },
       {{"/h.txt", "new"}}},
      {"a path through a link that leaves the folder, its target switched",
       [](const std::string& r, const std::string& settings) {
         for (const char* v : {"app", "out", "A", "B"}) fs::create_directories(r + "/" + v);
         WriteFile(r + "/app/main.ini", settings);
         WriteFile(r + "/A/f.txt", "one");
         WriteFile(r + "/B/f.txt", "two");
         Symlink(r + "/A", r + "/out/cur");
         Symlink(r + "/out/cur", r + "/app/l2");
         return r + "/app";
       },
       {"/l2/f.txt"},
       [](const std::string& r) {
         Symlink(r + "/B", r + "/out/cur.new");
         Rename(r + "/out/cur.new", r + "/out/cur");
       },
       {{"/l2/f.txt", "two"}}},
      {"the settings file linked under another name before the first start",
       [](const std::string& r, const std::string& settings) {
         fs::create_directories(r + "/app/conf");
         // No AutoHide line: the start's write-back has something to change.
         WriteFile(r + "/app/main.ini", settings);
         EXPECT_EQ(::link((r + "/app/main.ini").c_str(), (r + "/app/conf/site.ini").c_str()), 0);
         return r + "/app";
       },
       {},
       [](const std::string&) {},
       {{"/conf/site.ini", "404"}, {"/main.ini", "404"}}},
      {"a copy left by a settings write that was cut short",
       [own_pid](const std::string& r, const std::string& settings) {
         fs::create_directories(r + "/app/sub");
         WriteFile(r + "/app/main.ini", settings);
         // Named for a process that is alive (this one), so it stays.
         WriteFile(r + "/app/.main.ini.tmp" + own_pid + "-0", settings);
         WriteFile(r + "/app/sub/.main.ini.tmp" + own_pid + "-3", settings);
         return r + "/app";
       },
       {},
       [](const std::string&) {},
       {{"/.main.ini.tmp" + own_pid + "-0", "404"}, {"/sub/.main.ini.tmp" + own_pid + "-3", "404"}}},
      {"a copy left by a settings write through a link to the settings file",
       [own_pid](const std::string& r, const std::string& settings) {
         fs::create_directories(r + "/app/conf");
         WriteFile(r + "/app/conf/site.ini", settings);
         Symlink("conf/site.ini", r + "/app/main.ini");
         WriteFile(r + "/app/conf/.site.ini.tmp" + own_pid + "-1", settings);
         return r + "/app";
       },
       {},
       [](const std::string&) {},
       {{"/conf/.site.ini.tmp" + own_pid + "-1", "404"}, {"/conf/site.ini", "404"}}},
  };
}

TEST(DeploymentE2eTest, NothingStaleAndNothingSecretIsServedAfterADeployment) {
  for (const DeploymentCase& c : DeploymentCases()) {
    SCOPED_TRACE(c.label);
    TempDir root;
    const uint16_t port = FreeLoopbackPort();
    const std::string served = c.setup(root.Path(), SecretSettings(port, root.File("main.db")));
    ServerProcess server(ORVEL_SERVER_EXE, {"--headless", "--quiet", "--app-folder", served});
    ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
    for (const std::string& path : c.warm)
      for (int i = 0; i < 2; ++i) Get(port, path);
    c.change(root.Path());
    for (const auto& [path, expected] : c.after) {
      const Reply reply = Get(port, path);
      if (expected == "404") {
        EXPECT_EQ(reply.status, "404") << path << ": " << reply.body;
        EXPECT_EQ(reply.body.find(kSecret), std::string::npos) << path;
      } else {
        EXPECT_EQ(reply.status, "200") << path;
        EXPECT_EQ(reply.body, expected) << path;
      }
    }
  }
}

// ------------------------------------------------------------ descriptors

TEST(DeploymentE2eTest, FilesThatCannotBeOpenedForLackOfDescriptorsAreNeverNotFound) {
  // More clients than the program has descriptors, each asking for another
  // file and reading nothing: some files cannot be opened, which is a
  // passing state (503), never "not found".
  constexpr int kFiles = 400;
  TempDir folder;
  const uint16_t port = FreeLoopbackPort();
  WriteTestSettings(folder, port);
  for (int i = 0; i < kFiles; ++i) WriteFile(folder.File("f" + std::to_string(i) + ".bin"), std::string(65536, 'x'));
  ServerProcessOptions options;
  options.descriptor_limit = rlimit{300, 300};
  ServerProcess server(ORVEL_SERVER_EXE, {"--headless", "--quiet", "--app-folder", folder.Path()}, options);
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
  std::vector<LoopbackClient> clients;
  for (int i = 0; i < kFiles; ++i) {
    clients.emplace_back(port);
    clients.back().Send("GET /f" + std::to_string(i) + ".bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  std::map<std::string, int> statuses;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (LoopbackClient& client : clients) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const std::string line = client.ReadUntil("\r\n", std::max(left, 1ms));
    ++statuses[line.size() >= 12 ? line.substr(9, 3) : "(no reply yet)"];
  }
  EXPECT_EQ(statuses.count("404"), 0u) << ::testing::PrintToString(statuses);
  for (const auto& [status, count] : statuses)
    EXPECT_TRUE(status == "200" || status == "503" || status == "(no reply yet)") << status << " x " << count;
  EXPECT_GT(statuses["200"], 0);
}

// ------------------------------------------------------------ resets

// A socket whose receive buffer is set before it connects, so the window it
// offers stays small and most of a large reply waits in the server's send
// buffer.
int SmallWindowSocket(uint16_t port, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How one conversation ended: the bytes read, and whether a reset or a
// time-out ended it instead of the server's end of stream.
struct Ending {
  size_t bytes = 0;
  bool reset = false;
  bool timed_out = false;
};

// Sends `request`, then `more` after `delay`, then reads slowly until the
// server ends the stream.
Ending SlowReader(uint16_t port, std::string_view request, std::string_view more, std::chrono::milliseconds delay) {
  Ending ending;
  const int fd = SmallWindowSocket(port, 16384);
  if (fd < 0) return {0, true, false};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const auto more_at = std::chrono::steady_clock::now() + delay;
  char buffer[4096];
  // Nothing is read until the bytes after the request have gone out, so the
  // server has handed all the reply it can to its socket by then.
  std::this_thread::sleep_until(more_at);
  ::send(fd, more.data(), more.size(), MSG_NOSIGNAL);
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ending.reset = errno == ECONNRESET;
      ending.timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
      break;
    }
    ending.bytes += static_cast<size_t>(got);
    std::this_thread::sleep_for(500us);
  }
  ::close(fd);
  return ending;
}

// Sends `head`, then streams `body_size` bytes while a thread reads the
// reply, then ends its stream; returns the reply and whether a reset came.
struct Refused {
  std::string reply;
  bool reset = false;
};
Refused StreamingClient(uint16_t port, std::string_view head, size_t body_size) {
  Refused refused;
  const int fd = SmallWindowSocket(port, 1 << 20);
  if (fd < 0) return {"", true};
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        refused.reply.append(buffer, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      refused.reset = got < 0;
      return;
    }
  });
  const std::string chunk(65536, 'b');
  for (size_t sent = 0; sent < body_size; sent += chunk.size()) {
    if (::send(fd, chunk.data(), std::min(chunk.size(), body_size - sent), MSG_NOSIGNAL) < 0) break;
    std::this_thread::sleep_for(1ms);
  }
  ::shutdown(fd, SHUT_WR);
  reader.join();
  ::close(fd);
  return refused;
}

TEST(DeploymentE2eTest, NoResetCutsAReplyOfAConnectionThatEnds) {
  constexpr size_t kBig = 1 << 20;
  constexpr int kRuns = 5;
  TempDir folder;
  const uint16_t port = FreeLoopbackPort();
  WriteTestSettings(folder, port);
  WriteFile(folder.File("big1m.bin"), std::string(kBig, 'z'));
  ServerProcess server(ORVEL_SERVER_EXE, {"--headless", "--quiet", "--app-folder", folder.Path()});
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();

  // A large download that is the client's last request, read slowly, with
  // bytes sent after it: all of it arrives, then the end of the stream.
  struct Download {
    const char* label;
    std::string request;
    std::string more;
  };
  const Download downloads[] = {
      {"Connection: close, a blank line after", "GET /big1m.bin HTTP/1.1\r\nConnection: close\r\n\r\n", "\r\n"},
      {"HTTP/1.0, a blank line after", "GET /big1m.bin HTTP/1.0\r\n\r\n", "\r\n"},
      {"Connection: close, a request after", "GET /big1m.bin HTTP/1.1\r\nConnection: close\r\n\r\n",
       "GET /big1m.bin HTTP/1.1\r\n\r\n"},
  };
  for (const Download& d : downloads) {
    SCOPED_TRACE(d.label);
    int cut = 0;
    for (int run = 0; run < kRuns; ++run) {
      const Ending ending = SlowReader(port, d.request, d.more, 300ms);
      if (ending.reset || ending.timed_out || ending.bytes < kBig) ++cut;
    }
    EXPECT_EQ(cut, 0) << "of " << kRuns << " downloads";
  }

  // Refusals while the client is still sending: the reply arrives whole and
  // the connection ends without a reset.
  struct Refusal {
    const char* label;
    std::string head;
    std::string status_line;
  };
  const Refusal refusals[] = {
      {"an unknown method with a body", "PUT /x HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n",
       "HTTP/1.1 501 Unimplemented\r\n"},
      {"a POST without a length, data following", "POST /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"a body too long to frame", "PUT /x HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.label);
    int cut = 0;
    for (int run = 0; run < kRuns; ++run) {
      const Refused refused = StreamingClient(port, r.head, 2u << 20);
      if (refused.reset || !refused.reply.starts_with(r.status_line)) ++cut;
    }
    EXPECT_EQ(cut, 0) << "of " << kRuns << " refusals";
  }
}

}  // namespace
}  // namespace orvel::test
