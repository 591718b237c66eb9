// Hostile requests against the built program, run headless on a temporary
// app folder: each is sent over loopback and the whole conversation is
// compared byte for byte with what must come back. Requests whose framing
// matters are also sent split at every byte, so that no way the bytes arrive
// changes the outcome. What the attacks aim at (a planted request answered,
// a header value echoed, the settings file served) must never show up.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

// The planted file: its content must never reach a client through an attack.
constexpr std::string_view kPlantedContent = "PLANTED-small.txt";
constexpr std::string_view kIndexContent = "<p>index</p>";
constexpr std::string_view kSecret = "hunter2";
// Every served file gets this time, so that replies can be compared whole.
constexpr time_t kFileTime = 1767225600;  // 1 January 2026 00:00:00 UTC
constexpr std::string_view kLastModified = "Last-Modified: Thu, 01 Jan 2026 00:00:00 GMT\r\n";

void WriteFileAt(const std::string& path, std::string_view content) {
  WriteFile(path, content);
  const timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string Settings(const TempDir& folder, uint16_t port) {
  return "[Main]\nPort=" + std::to_string(port) + "\n[Database]\nConnectionString=Driver=SQLite3;Database=" +
         folder.File("outside.db") + ";PWD=" + std::string(kSecret) + "\n";
}

// Replies, whole.
std::string IndexReply(bool closing) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 12\r\nAccept-Ranges: bytes\r\n" +
         std::string(kLastModified) + (closing ? "Connection: Close\r\n" : "") + "\r\n" + std::string(kIndexContent);
}
const std::string kBadRequestPage =
    "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD><BODY><H1>400 Bad Request</H1>The request could not be "
    "understood by the server due to malformed syntax.<P></BODY></HTML>\r\n";
const std::string kBadRequest11 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 172\r\nConnection: Close\r\n\r\n" +
    kBadRequestPage;
const std::string kNotImplemented11 =
    "HTTP/1.1 501 Unimplemented\r\nContent-Type: text/plain\r\nContent-Length: 17\r\nConnection: Close\r\n\r\n"
    "501 Unimplemented";
std::string NotFound(std::string_view path, bool with_body = true) {
  const std::string body = "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>404 Not Found</H1>The requested URL " +
                           std::string(path) + " was not found on this server.<P></BODY></HTML>\r\n";
  return "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + (with_body ? body : "");
}

// A request planted in a body: framed as a body it is dropped; read as a
// request it would be answered with the planted file.
const std::string kPlanted = "GET /small.txt HTTP/1.1\r\nX-Hide: ";
const std::string kPlantedLength = std::to_string(kPlanted.size());
// The request that ends a conversation the program keeps open.
const std::string kLast = "GET /index.htm HTTP/1.1\r\nConnection: close\r\n\r\n";

// The program serving `app` (a folder inside `folder`) on a free port.
class HostileRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(app_);
    port_ = FreeLoopbackPort();
    WriteFile(app_ + "/main.ini", Settings(folder_, port_));
    WriteFileAt(app_ + "/index.htm", kIndexContent);
    WriteFileAt(app_ + "/small.txt", kPlantedContent);
    server_.emplace(ORVEL_SERVER_EXE, std::vector<std::string>{"--headless", "--quiet", "--app-folder", app_});
    ASSERT_TRUE(server_->WaitListening(port_)) << server_->Stderr();
    // The port accepts as soon as the program listens; a reply comes only
    // once it has written its settings back.
    ASSERT_EQ(Exchange(kLast), IndexReply(true));
    // The settings file under other names, made once the program has written
    // its settings back: a hard link and a symbolic link.
    ASSERT_EQ(::link((app_ + "/main.ini").c_str(), (app_ + "/hard.txt").c_str()), 0);
    ASSERT_EQ(::symlink("main.ini", (app_ + "/soft.txt").c_str()), 0);
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Stop(SIGTERM), 0) << server_->Stderr();
    }
  }

  // Sends `request` in two pieces split at `split` (all at once for 0) and
  // returns everything the program sends until it closes.
  std::string Exchange(const std::string& request, size_t split = 0) const {
    LoopbackClient client(port_);
    if (split == 0) {
      client.Send(request);
    } else {
      client.Send(std::string_view(request).substr(0, split));
      std::this_thread::sleep_for(200us);
      client.Send(std::string_view(request).substr(split));
    }
    return client.ReadUntilClosed(5s);
  }

  TempDir folder_;
  std::string app_ = folder_.File("app");
  uint16_t port_ = 0;
  std::optional<ServerProcess> server_;
};

struct HostileCase {
  const char* label;
  std::string request;
  std::string reply;      // everything the program sends until it closes
  bool split_every_byte;  // also sent split at each byte
};

std::vector<HostileCase> FramingCases() {
  const std::string get = "GET /index.htm HTTP/1.1\r\n";
  return {
      {"a body on GET is read and dropped",
       get + "Content-Length: " + kPlantedLength + "\r\n\r\n" + kPlanted + kLast,
       IndexReply(false) + IndexReply(true), true},
      {"a body on HEAD is read and dropped",
       "HEAD /index.htm HTTP/1.1\r\nContent-Length: " + kPlantedLength + "\r\n\r\n" + kPlanted + kLast,
       IndexReply(false).substr(0, IndexReply(false).size() - kIndexContent.size()) + IndexReply(true), true},
      {"a body on POST is read and dropped",
       "POST /index.htm HTTP/1.1\r\nContent-Length: " + kPlantedLength + "\r\n\r\n" + kPlanted + kLast,
       NotFound("/index.htm") + IndexReply(true), true},
      {"differing Content-Length lines", get + "Content-Length: 0\r\nContent-Length: " + kPlantedLength +
                                             "\r\n\r\n" + kPlanted + kLast,
       kBadRequest11, true},
      {"Content-Length with Transfer-Encoding", get + "Content-Length: " + kPlantedLength +
                                                    "\r\nTransfer-Encoding: chunked\r\n\r\n" + kPlanted + kLast,
       kNotImplemented11, true},
      {"Transfer-Encoding alone", get + "Transfer-Encoding: chunked\r\n\r\n22\r\n" + kPlanted + "\r\n0\r\n\r\n",
       kNotImplemented11, true},
      {"Transfer-Encoding on HTTP/1.0",
       "GET /index.htm HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + kPlanted + kLast,
       "HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 172\r\n\r\n" + kBadRequestPage, true},
      {"Content-Length 0x24", get + "Content-Length: 0x24\r\n\r\n" + kPlanted + kLast, kBadRequest11, true},
      {"Content-Length $24", get + "Content-Length: $24\r\n\r\n" + kPlanted + kLast, kBadRequest11, false},
      {"Content-Length +36", get + "Content-Length: +" + kPlantedLength + "\r\n\r\n" + kPlanted + kLast,
       kBadRequest11, false},
      {"Content-Length -0", get + "Content-Length: -0\r\n\r\n" + kPlanted + kLast, kBadRequest11, false},
      {"the tail of an over-long header line is no header",
       "GET /small.txt HTTP/1.1\r\nX-Pad: " + std::string(65530, 'p') + "Range: bytes=0-4\r\n\r\n" + kLast,
       kBadRequest11, false},
      {"the tail of an over-long request line is no request",
       "GET /" + std::string(65536, 'a') + "GET /small.txt HTTP/1.1\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 172\r\nConnection: Close\r\n\r\n" +
           kBadRequestPage,
       false},
  };
}

TEST_F(HostileRequestsTest, FramingThatAFrontEndCouldReadDifferentlyIsNeverActedOn) {
  for (const HostileCase& c : FramingCases()) {
    SCOPED_TRACE(c.label);
    const std::string whole = Exchange(c.request);
    EXPECT_EQ(whole, c.reply);
    EXPECT_EQ(whole.find(kPlantedContent), std::string::npos);
    if (!c.split_every_byte) continue;
    int differing = 0;
    for (size_t split = 1; split < c.request.size(); ++split) {
      const std::string reply = Exchange(c.request, split);
      if (reply != c.reply && ++differing <= 3) ADD_FAILURE() << "split at " << split << ":\n" << reply;
    }
    EXPECT_EQ(differing, 0);
  }
}

TEST_F(HostileRequestsTest, OnlyAWellFormedVersionIsEchoed) {
  const std::string injected[] = {"HTTP/1.1\rSet-Cookie:a=b", "HTTP/1.1<script>alert(1)</script>",
                                  "HTTP/1.1\x1b]0;owned\x07", "HTTP/1.1\x1b[2J"};
  for (const std::string& version : injected) {
    SCOPED_TRACE(version);
    const std::string reply = Exchange("GET /index.htm " + version + "\r\n\r\n" + kLast);
    EXPECT_EQ(reply, IndexReply(false) + IndexReply(true));
  }
}

TEST_F(HostileRequestsTest, TheSettingsFileIsServedUnderNoName) {
  const std::string targets[] = {"/main.ini", "/hard.txt", "/soft.txt", "//main.ini", "/x/../soft.txt"};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const std::string path = target == "/x/../soft.txt" ? "/x/../soft.txt" : target;
    EXPECT_EQ(Exchange("GET " + target + " HTTP/1.1\r\n\r\n" + kLast), NotFound(path) + IndexReply(true));
    EXPECT_EQ(Exchange("HEAD " + target + " HTTP/1.1\r\n\r\n" + kLast), NotFound(path, false) + IndexReply(true));
    // Ranges take the same road.
    const std::string ranged = Exchange("GET " + target + " HTTP/1.1\r\nRange: bytes=0-4\r\n\r\n" + kLast);
    EXPECT_EQ(ranged.find(kSecret), std::string::npos);
    EXPECT_EQ(ranged.find("[Main]"), std::string::npos);
  }
  // An ordinary file is still served.
  EXPECT_EQ(Exchange(kLast), IndexReply(true));
}

TEST_F(HostileRequestsTest, ManyRangesKeepTheirRefusal) {
  std::string many = "bytes=100-200";  // beyond the 12-byte file
  for (int i = 0; i < 120; ++i) many += ",0-0";
  const std::string body =
      "<HTML><HEAD><TITLE>416 Requested range not satisfiable</TITLE></HEAD><BODY><H1>416 Requested range not "
      "satisfiable</H1><P></BODY></HTML>\r\n";
  EXPECT_EQ(Exchange("GET /index.htm HTTP/1.1\r\nRange: " + many + "\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 416 Requested range not satisfiable\r\nContent-Type: text/html\r\nContent-Length: 138\r\n"
            "Connection: Close\r\n\r\n" + body);
}

// The real settings file kept in a subfolder, with main.ini a link to it:
// neither name serves it, also after the program has written its settings
// back.
TEST(HostileSettingsLinkTest, ASettingsFileKeptElsewhereInTheFolderIsNotServed) {
  TempDir folder;
  const std::string app = folder.File("app");
  std::filesystem::create_directories(app + "/conf");
  const uint16_t port = FreeLoopbackPort();
  WriteFile(app + "/conf/real.ini", Settings(folder, port));
  ASSERT_EQ(::symlink("conf/real.ini", (app + "/main.ini").c_str()), 0);
  ServerProcess server(ORVEL_SERVER_EXE, {"--headless", "--quiet", "--app-folder", app});
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
  for (const std::string target : {"/conf/real.ini", "/main.ini"}) {
    LoopbackClient client(port);
    client.Send("GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    const std::string reply = client.ReadUntilClosed();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 Not Found\r\n")) << target << ":\n" << reply;
    EXPECT_EQ(reply.find(kSecret), std::string::npos) << target;
  }
  // The link is still a link, and the file it names holds the settings.
  struct stat link_status {};
  ASSERT_EQ(::lstat((app + "/main.ini").c_str(), &link_status), 0);
  EXPECT_TRUE(S_ISLNK(link_status.st_mode));
  EXPECT_NE(ReadFile(app + "/conf/real.ini").find("Port=" + std::to_string(port)), std::string::npos);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// A folder whose name begins with two dots is a folder like any other: the
// program serves it, not the folder its name would climb to as a request path.
TEST(HostileAppFolderTest, AFolderNameBeginningWithTwoDotsIsServedAsItStands) {
  TempDir folder;
  const std::string app = folder.File("a/b/..c/app");
  std::filesystem::create_directories(app);
  std::filesystem::create_directories(folder.File("ac/app"));
  WriteFile(app + "/index.htm", "right");
  WriteFile(folder.File("ac/app/index.htm"), "wrong");
  const uint16_t port = FreeLoopbackPort();
  WriteFile(app + "/main.ini", Settings(folder, port));
  ServerProcess server(ORVEL_SERVER_EXE, {"--headless", "--quiet", "--app-folder", app});
  ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
  LoopbackClient client(port);
  client.Send("GET /index.htm HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string reply = client.ReadUntilClosed();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nright")) << reply;
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace orvel::test
