// A served file that changes while its reply is under way, through the built
// program run headless. A reply sends from the descriptor it opened, so a
// file replaced by renaming a new one over it, or deleted, still goes out
// whole with the old bytes; a file cut short in place ends the connection
// where its data end, since the announced length can no longer be sent.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include <filesystem>

#include "tests/support/loopback_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

// Far more than the socket buffers between the program and the client hold
// (the program asks for at most 1.6 MB of send buffer, the client's receive
// buffer is cut to kClientReceiveBuffer), so most of the file is still
// unsent when it changes.
constexpr size_t kOldSize = 32 * 1024 * 1024;
// Another size, so that a reply of the wrong file shows in its length too.
constexpr size_t kNewSize = 3 * 1024 * 1024 + 5;
// The bytes of the body read before the file changes.
constexpr size_t kFirstBytes = 4096;
// Where the file is cut in place: beyond all that can be in flight.
constexpr size_t kCutSize = kOldSize / 2;
constexpr int kClientReceiveBuffer = 64 * 1024;
// The longest wait for the rest of a reply; 32 MiB on loopback take far less.
constexpr auto kBodyLimit = 60s;

// The files' modification times and their HTTP dates.
constexpr time_t kOldTime = 1000000000;
constexpr std::string_view kOldDate = "Sun, 09 Sep 2001 01:46:40 GMT";
constexpr time_t kNewTime = 1100000000;
constexpr std::string_view kNewDate = "Tue, 09 Nov 2004 11:33:20 GMT";

// Bytes in which every 8-byte word differs from every other one of the same
// seed and from those of other seeds, so that a piece out of place, repeated
// or from the other file shows.
std::string Pattern(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    uint64_t word = ((i / 8) + (seed << 40)) * 0x9E3779B97F4A7C15u;
    bytes[i] = static_cast<char>(word >> (8 * (i % 8)));
  }
  return bytes;
}

// The first position where the texts differ (within the shorter one), or
// npos: large bodies are compared without printing them.
size_t FirstDifference(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return i;
  }
  return std::string::npos;
}

void WriteFileWithTime(const std::string& path, const std::string& bytes, time_t time) {
  WriteFile(path, bytes);
  const timespec times[2] = {{time, 0}, {time, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The value of a header line in a header block, or "(none)".
std::string HeaderValue(const std::string& head, const std::string& name) {
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "(none)";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

enum class Change { RenameNewFileOver, Delete, CutInPlace };

struct ChangeCase {
  const char* label;
  Change change;
  // What the interrupted reply's body must be: the old file, or its first
  // kCutSize bytes followed by the end of the connection.
  size_t body_size;
  // The status of a new request afterwards.
  std::string_view status_after;
};

TEST(FileChangeE2eTest, AReplyUnderWaySendsTheFileAsItWasOpened) {
  const ChangeCase cases[] = {
      {"a new file renamed over it", Change::RenameNewFileOver, kOldSize, "200"},
      {"deleted", Change::Delete, kOldSize, "404"},
      {"cut short in place", Change::CutInPlace, kCutSize, "200"},
  };
  const std::string old_bytes = Pattern(kOldSize, 1);
  const std::string new_bytes = Pattern(kNewSize, 2);
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir folder;
    const uint16_t port = FreeLoopbackPort();
    WriteTestSettings(folder, port);
    const std::string path = folder.File("big.bin");
    WriteFileWithTime(path, old_bytes, kOldTime);
    ServerProcess server(ORVEL_SERVER_EXE, {"--headless", "--quiet", "--app-folder", folder.Path()});
    ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();

    LoopbackClient client(port);
    ASSERT_TRUE(client.Connected());
    ::setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &kClientReceiveBuffer, sizeof kClientReceiveBuffer);
    ASSERT_TRUE(client.Send("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string head = client.ReadUntil("\r\n\r\n");
    ASSERT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK") << head;
    EXPECT_EQ(HeaderValue(head, "Content-Length"), std::to_string(kOldSize)) << head;
    EXPECT_EQ(HeaderValue(head, "Last-Modified"), kOldDate) << head;
    std::string body = client.ReadExactly(kFirstBytes);
    ASSERT_EQ(body.size(), kFirstBytes);

    switch (c.change) {
      case Change::RenameNewFileOver:
        WriteFileWithTime(folder.File("big.bin.new"), new_bytes, kNewTime);
        ASSERT_EQ(::rename(folder.File("big.bin.new").c_str(), path.c_str()), 0);
        break;
      case Change::Delete:
        ASSERT_EQ(::unlink(path.c_str()), 0);
        break;
      case Change::CutInPlace:
        ASSERT_EQ(::truncate(path.c_str(), kCutSize), 0);
        break;
    }

    body += client.ReadExactly(kOldSize - kFirstBytes, kBodyLimit);
    EXPECT_EQ(body.size(), c.body_size);
    EXPECT_EQ(FirstDifference(body, old_bytes), std::string::npos);
    if (c.change == Change::CutInPlace) {
      // The reply cannot be completed: the connection ends instead of
      // waiting for bytes that will never come.
      EXPECT_TRUE(client.WaitClosed(0ms));
    }

    // A new request gets the file as it is now.
    LoopbackClient after(port);
    ASSERT_TRUE(after.Send("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string reply = after.ReadReply(kBodyLimit);
    const size_t body_start = reply.find("\r\n\r\n") + 4;
    const std::string after_head = reply.substr(0, body_start);
    ASSERT_EQ(after_head.substr(9, 3), c.status_after) << after_head;
    if (c.change == Change::RenameNewFileOver) {
      EXPECT_EQ(HeaderValue(after_head, "Last-Modified"), kNewDate) << after_head;
      const std::string after_body = reply.substr(body_start);
      EXPECT_EQ(after_body.size(), kNewSize);
      EXPECT_EQ(FirstDifference(after_body, new_bytes), std::string::npos);
    } else if (c.change == Change::CutInPlace) {
      EXPECT_EQ(HeaderValue(after_head, "Content-Length"), std::to_string(kCutSize)) << after_head;
    }

    EXPECT_EQ(server.Stop(SIGTERM), 0);
    EXPECT_EQ(server.Stderr(), "");
  }
}

// The program keeps files it served; its own writes reach the folder as
// anyone's do. A page changed by hand is served as changed, and once a
// refresh has rendered it again, the very next request gets the page as
// rendered, on a connection that served the changed one and on a new one.
TEST(FileChangeE2eTest, APageRenderedAgainIsServedRightAfterTheRefresh) {
  TempDir folder;
  const uint16_t port = FreeLoopbackPort();
  WriteTestSettings(folder, port);
  std::filesystem::copy_file(std::string(ORVEL_TEST_PLUGIN_DIR) + "/test_pages.qrl", folder.File("first.qrl"));
  ServerProcess server(ORVEL_SERVER_EXE, {"--headless", "--app-folder", folder.Path()},
                       ServerProcessOptions{.stdout_to_pipe = true, .descriptor_limit = {}, .environment = {}});
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
  const std::string page = "folder=" + folder.Path() + "/;name=first;reserved=empty\r\n";
  const std::string request = "GET /first.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  LoopbackClient kept(port);
  ASSERT_TRUE(kept.Send(request));
  ASSERT_TRUE(kept.ReadReply().ends_with("\r\n\r\n" + page));

  WriteFile(folder.File("first.html"), "changed by hand");
  ASSERT_TRUE(kept.Send(request));
  ASSERT_TRUE(kept.ReadReply().ends_with("\r\n\r\nchanged by hand"));

  ASSERT_EQ(::kill(server.Pid(), SIGHUP), 0);
  ASSERT_TRUE(server.ReadStdoutPipeUntil(" again\n")) << server.Stdout();
  ASSERT_TRUE(kept.Send(request));
  EXPECT_TRUE(kept.ReadReply().ends_with("\r\n\r\n" + page));
  LoopbackClient fresh(port);
  ASSERT_TRUE(fresh.Send(request));
  EXPECT_TRUE(fresh.ReadReply().ends_with("\r\n\r\n" + page));

  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(server.Stderr(), "");
}

}  // namespace
}  // namespace orvel::test
