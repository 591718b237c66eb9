// Whole exchanges of document serving over loopback, compared byte for byte:
// default documents, the root check, decoded names, file replies, HEAD, POST,
// special files, large files, byte ranges and content types.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/server/server_fixture.h"
#include "tests/support/ordinary_user.h"

namespace orvel::server {
namespace {

using namespace std::chrono_literals;
using test::WriteFile;

// Every served file gets this last-write time, so Last-Modified is exact.
constexpr time_t kFileTime = 1700000000;
constexpr std::string_view kFileDate = "Tue, 14 Nov 2023 22:13:20";

// Bytes that differ from their neighbours and do not repeat at block sizes,
// so a misplaced or repeated slice shows.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

std::string OkReply(std::string_view type, std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nAccept-Ranges: bytes\r\nLast-Modified: " + std::string(kFileDate) +
         " GMT\r\n\r\n" + std::string(body);
}

std::string ErrorPage(std::string_view status, std::string_view sentence) {
  const std::string body = "<HTML><HEAD><TITLE>" + std::string(status) + "</TITLE></HEAD><BODY><H1>" +
                           std::string(status) + "</H1>" + std::string(sentence) + "<P></BODY></HTML>\r\n";
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The paths used here hold nothing that HTML escaping changes.
std::string NotFound(std::string_view path) {
  return ErrorPage("404 Not Found", "The requested URL " + std::string(path) + " was not found on this server.");
}
std::string Forbidden(std::string_view path) {
  return ErrorPage("403 Forbidden", "The requested URL " + std::string(path) + " is Forbidden on this server.");
}
std::string HeaderOf(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 4); }

// The boundary of every multipart reply, and one part of such a reply.
const std::string kBoundary = "[lka9uw3et5vxybtp87ghq23dpu7djv84nhls9p]";
std::string BinaryPart(const std::string& content, size_t from, size_t size) {
  return "--" + kBoundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
         std::to_string(from) + "-" + std::to_string(from + size - 1) + "/" + std::to_string(content.size()) +
         "\r\n\r\n" + content.substr(from, size) + "\r\n";
}
// A 206 reply of the parts given.
std::string Multipart(const std::string& parts) {
  const std::string body = parts + "--" + kBoundary + "--\r\n\r\n";
  return "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=" + kBoundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nLast-Modified: " + std::string(kFileDate) +
         " GMT\r\n\r\n" + body;
}

// The document root is <temp>/app; <temp> also holds a secret beside it and
// sibling folders whose names resemble the root's.
class DocumentServingTest : public ServerThreadFixture {
 protected:
  DocumentServingTest() : app_(root.File("app")) {
    std::filesystem::create_directories(app_ + "/sub");
    std::filesystem::create_directories(app_ + "/empty");
    std::filesystem::create_directories(root.File("app2"));
    std::filesystem::create_directories(root.File("APP"));
    WriteFile(root.File("secret.txt"), "TOP SECRET");
    WriteFile(root.File("app2/secret.txt"), "TOP SECRET");
    WriteFile(root.File("APP/secret.txt"), "TOP SECRET");
    server.SetDocDir(app_ + "/");
    // The system's table comes from a fixture, so no test depends on the
    // machine's /etc/mime.types.
    WriteFile(root.File("mime.types"),
              "# comment lines are skipped\n"
              "image/svg+xml svg svgz\n"
              "text/x-system-html htm html\n");
    mime_types.SetOSTypesFile(root.File("mime.types"));
  }

  // Writes a file under the root and gives it kFileTime.
  void Put(const std::string& name, std::string_view content) {
    const std::string path = app_ + "/" + name;
    WriteFile(path, content);
    const timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  // One request on a new connection; its reply.
  std::string Exchange(const std::string& request, std::chrono::milliseconds limit = 5s) {
    auto client = Client();
    client.Send(request);
    return client.ReadReply(limit);
  }
  std::string Get(std::string_view path, std::string_view headers = "") {
    return Exchange("GET " + std::string(path) + " HTTP/1.1\r\n" + std::string(headers) + "\r\n");
  }

  std::string app_;
};

TEST_F(DocumentServingTest, FoldersAreAnsweredWithTheirDefaultDocument) {
  Put("index.htm", "<p>root</p>");
  Put("sub/index.htm", "<p>sub</p>");
  Run();
  struct Case {
    std::string_view path;
    std::string expected;
  };
  const Case cases[] = {
      {"/", OkReply("text/html", "<p>root</p>")},
      {"/sub", OkReply("text/html", "<p>sub</p>")},
      {"/sub/", OkReply("text/html", "<p>sub</p>")},
      // A folder without one is not found either way, never listed.
      {"/empty", NotFound("/empty")},
      {"/empty/", NotFound("/empty/")},
  };
  for (const Case& c : cases) EXPECT_EQ(Get(c.path), c.expected) << c.path;
}

TEST_F(DocumentServingTest, RootWithoutDefaultDocumentIsNotFound) {
  Run();
  EXPECT_EQ(Get("/"), NotFound("/"));
}

TEST_F(DocumentServingTest, EveryWayOfClimbingOutOfTheRootIsForbidden) {
  Put("sub/page.txt", "inside");
  Run();
  const std::string_view paths[] = {
      "/../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/..%2Fsecret.txt",
      "/..%5Csecret.txt",
      "/..\\secret.txt",
      "/sub/../../secret.txt",
      "/sub/..\\..\\secret.txt",
      // A sibling whose name begins with the root's name is outside it.
      "/../app2/secret.txt",
      // File names are case-sensitive: "APP" is another folder, not the root.
      "/../APP/secret.txt",
  };
  for (std::string_view path : paths) EXPECT_EQ(Get(path), Forbidden(path)) << path;
  // Climbing within the root is fine.
  EXPECT_EQ(Get("/sub/../sub/page.txt"), OkReply("text/plain", "inside"));
}

TEST_F(DocumentServingTest, EncodedNamesAreDecoded) {
  Put("with blank.txt", "blank");
  Put("\xC3\xA9t\xC3\xA9.txt", "summer");
  Run();
  EXPECT_EQ(Get("/with%20blank.txt"), OkReply("text/plain", "blank"));
  EXPECT_EQ(Get("/with+blank.txt"), OkReply("text/plain", "blank"));
  EXPECT_EQ(Get("/%C3%A9t%C3%A9.txt"), OkReply("text/plain", "summer"));
}

TEST_F(DocumentServingTest, ConditionalHeadersAreIgnored) {
  Put("page.html", "<p>page</p>");
  Run();
  EXPECT_EQ(Get("/page.html", "If-Modified-Since: " + std::string(kFileDate) + " GMT\r\n"),
            OkReply("text/html", "<p>page</p>"));
}

TEST_F(DocumentServingTest, HeadSendsTheHeaderOnly) {
  Put("page.html", "<p>page</p>");
  Run();
  auto client = Client();
  // The GET after both HEADs would be read as part of a body that leaked.
  client.Send("HEAD /page.html HTTP/1.1\r\n\r\nHEAD /missing HTTP/1.1\r\n\r\nGET /page.html HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), HeaderOf(OkReply("text/html", "<p>page</p>")));
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), HeaderOf(NotFound("/missing")));
  EXPECT_EQ(client.ReadReply(), OkReply("text/html", "<p>page</p>"));
}

// HEAD opens the file while mapping, as GET does, and answers from that one
// open: a file that exists but cannot be read is not found, for both.
TEST_F(DocumentServingTest, AFileThatCannotBeOpenedIsNotFoundForHeadAndGet) {
  Put("locked.html", "<p>locked</p>");
  ASSERT_EQ(::chmod((app_ + "/locked.html").c_str(), 0), 0);
  const test::AsOrdinaryUser ordinary(root.Path());
  Run();
  auto client = Client();
  client.Send("HEAD /locked.html HTTP/1.1\r\n\r\nGET /locked.html HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), HeaderOf(NotFound("/locked.html")));
  EXPECT_EQ(client.ReadReply(), NotFound("/locked.html"));
}

TEST_F(DocumentServingTest, PostIsRefusedAndItsBodyDropped) {
  Put("page.html", "<p>page</p>");
  Run();
  auto client = Client();
  client.Send("POST /page.html HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1");
  EXPECT_EQ(client.ReadReply(), NotFound("/page.html"));
  client.Send("POST /../secret.txt HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1GET /page.html HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.ReadReply(), Forbidden("/../secret.txt"));
  EXPECT_EQ(client.ReadReply(), OkReply("text/html", "<p>page</p>"));

  auto unsized = Client();
  unsized.Send("POST /page.html HTTP/1.1\r\n\r\n");
  const std::string bad_request =
      "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD><BODY><H1>400 Bad Request</H1>The request could not be "
      "understood by the server due to malformed syntax.<P></BODY></HTML>\r\n";
  EXPECT_EQ(unsized.ReadUntilClosed(),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 172\r\nConnection: Close\r\n\r\n" +
                bad_request);
}

TEST_F(DocumentServingTest, FifoIsNotFoundAndDoesNotBlock) {
  Put("page.html", "<p>page</p>");
  ASSERT_EQ(::mkfifo((app_ + "/pipe.txt").c_str(), 0600), 0);
  std::filesystem::create_directories(app_ + "/piped");
  ASSERT_EQ(::mkfifo((app_ + "/piped/index.htm").c_str(), 0600), 0);
  Run();
  auto client = Client();
  client.Send("GET /pipe.txt HTTP/1.1\r\n\r\nHEAD /pipe.txt HTTP/1.1\r\n\r\nGET /piped/ HTTP/1.1\r\n\r\n"
              "GET /page.html HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.ReadReply(), NotFound("/pipe.txt"));
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), HeaderOf(NotFound("/pipe.txt")));
  EXPECT_EQ(client.ReadReply(), NotFound("/piped/"));
  EXPECT_EQ(client.ReadReply(), OkReply("text/html", "<p>page</p>"));
}

TEST_F(DocumentServingTest, LargeFileArrivesWhole) {
  // Two full blocks of the largest size and one byte more.
  const std::string content = Pattern(2 * 819200 + 1);
  Put("large.bin", content);
  Run();
  const std::string reply = Get("/large.bin");
  const std::string expected = OkReply("application/octet-stream", content);
  EXPECT_EQ(HeaderOf(reply), HeaderOf(expected));
  EXPECT_TRUE(reply == expected) << "body differs; " << reply.size() << " bytes arrived";
}

// Bytes read in small steps with pauses through a small receive buffer, so
// the server's socket fills again and again while a reply goes out.
std::string ReadSlowly(test::LoopbackClient& client, size_t size) {
  constexpr size_t kStep = 64 * 1024;
  std::string bytes;
  while (bytes.size() < size) {
    const std::string piece = client.ReadExactly(std::min(kStep, size - bytes.size()));
    if (piece.empty()) break;
    bytes += piece;
    std::this_thread::sleep_for(1ms);
  }
  return bytes;
}

// Large file replies leave as file spans that the socket drains at the
// reader's pace: whole files and ranges of them, one after another on one
// connection, read fast or slowly, and the last one ending the connection.
TEST_F(DocumentServingTest, LargeFileRepliesArriveWholeAtTheReadersPace) {
  // Larger than two blocks of the largest size, so block ends fall inside
  // the file spans.
  const std::string content = Pattern(2 * 819200 + 4099);
  Put("large.bin", content);
  const std::string whole = OkReply("application/octet-stream", content);
  const size_t from = 1000, to = 1640000;  // a range across both block ends
  const std::string one_range = "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n"
                                "Content-Length: " + std::to_string(to - from + 1) + "\r\nContent-Range: bytes " +
                                std::to_string(from) + "-" + std::to_string(to) + "/" +
                                std::to_string(content.size()) + "\r\nLast-Modified: " + std::string(kFileDate) +
                                " GMT\r\n\r\n" + content.substr(from, to - from + 1);
  const std::string two_ranges = Multipart(BinaryPart(content, 10, 900000) + BinaryPart(content, 5, 3) +
                                           BinaryPart(content, 950000, content.size() - 950000));
  std::string closing = whole;
  closing.insert(HeaderOf(whole).size() - 2, "Connection: Close\r\n");
  struct Case {
    std::string label;
    std::string headers;
    std::string expected;
  };
  const Case cases[] = {
      {"whole file", "", whole},
      {"one range", "Range: bytes=" + std::to_string(from) + "-" + std::to_string(to) + "\r\n", one_range},
      {"large and small ranges", "Range: bytes=10-900009,5-7,950000-\r\n", two_ranges},
      {"whole file, then the end of the stream", "Connection: close\r\n", closing},
  };
  Run();
  for (const bool slow : {false, true}) {
    auto client = Client();
    if (slow) {
      const int size = 64 * 1024;
      ASSERT_EQ(::setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
    }
    // Every request is sent at once; the replies follow one another.
    std::string requests;
    for (const Case& c : cases) requests += "GET /large.bin HTTP/1.1\r\n" + c.headers + "\r\n";
    ASSERT_TRUE(client.Send(requests));
    for (const Case& c : cases) {
      const std::string label = c.label + (slow ? ", slow reader" : ", fast reader");
      const std::string reply = slow ? ReadSlowly(client, c.expected.size()) : client.ReadExactly(c.expected.size(), 10s);
      EXPECT_EQ(HeaderOf(reply), HeaderOf(c.expected)) << label;
      EXPECT_TRUE(reply == c.expected) << label << ": body differs; " << reply.size() << " bytes arrived";
    }
    EXPECT_EQ(client.ReadUntilClosed(), "") << "nothing follows the reply that ends the connection";
  }
}

// Ranges over a 1000-byte text file.
class RangeTest : public DocumentServingTest {
 protected:
  RangeTest() : content_(Pattern(1000)) { Put("r.txt", content_); }

  std::string Partial(std::string_view content_range, std::string_view body) const {
    return "HTTP/1.1 206 Partial Content\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nContent-Range: bytes " + std::string(content_range) +
           "\r\nLast-Modified: " + std::string(kFileDate) + " GMT\r\n\r\n" + std::string(body);
  }
  std::string Bytes(size_t from, size_t to_exclusive) const { return content_.substr(from, to_exclusive - from); }

  std::string content_;
};

TEST_F(RangeTest, RepliesFollowTheRangeHeader) {
  const std::string boundary = "[lka9uw3et5vxybtp87ghq23dpu7djv84nhls9p]";
  const std::string multipart_body =
      "--" + boundary + "\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-9/1000\r\n\r\n" + Bytes(0, 10) +
      "\r\n--" + boundary + "\r\nContent-Type: text/plain\r\nContent-Range: bytes 20-29/1000\r\n\r\n" +
      Bytes(20, 30) + "\r\n--" + boundary + "--\r\n\r\n";
  const std::string multipart = "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=" +
                                boundary + "\r\nContent-Length: " + std::to_string(multipart_body.size()) +
                                "\r\nLast-Modified: " + std::string(kFileDate) + " GMT\r\n\r\n" + multipart_body;
  const std::string unsatisfiable =
      "HTTP/1.1 416 Requested range not satisfiable\r\nContent-Type: text/html\r\nContent-Length: 138\r\n\r\n"
      "<HTML><HEAD><TITLE>416 Requested range not satisfiable</TITLE></HEAD><BODY>"
      "<H1>416 Requested range not satisfiable</H1><P></BODY></HTML>\r\n";
  const std::string whole = OkReply("text/plain", content_);
  struct Case {
    std::string_view range;
    std::string expected;
  };
  const Case cases[] = {
      {"bytes=0-99", Partial("0-99/1000", Bytes(0, 100))},
      {"bytes=900-", Partial("900-999/1000", Bytes(900, 1000))},
      {"bytes=-100", Partial("900-999/1000", Bytes(900, 1000))},
      {"bytes=0-5000", Partial("0-999/1000", content_)},
      {"bytes=1000-1100", unsatisfiable},
      {"bytes=500-100", unsatisfiable},
      {"bytes=-2000", whole},
      {"bytes=0-9,20-29", multipart},
      // One unsatisfiable range refuses the lot.
      {"bytes=0-9, 5000-6000", unsatisfiable},
      {"bytes=abc", whole},
      // Ranges that add up to more than the file are ignored.
      {"bytes=0-,0-", whole},
  };
  Run();
  for (const Case& c : cases) EXPECT_EQ(Get("/r.txt", "Range: " + std::string(c.range) + "\r\n"), c.expected) << c.range;
}

TEST_F(RangeTest, HeadWithARangeGetsThePartialHeaderOnly) {
  Run();
  auto client = Client();
  client.Send("HEAD /r.txt HTTP/1.1\r\nRange: bytes=0-99\r\n\r\nGET /r.txt HTTP/1.1\r\nRange: bytes=-10\r\n\r\n");
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), HeaderOf(Partial("0-99/1000", Bytes(0, 100))));
  EXPECT_EQ(client.ReadReply(), Partial("990-999/1000", Bytes(990, 1000)));
}

TEST_F(DocumentServingTest, FilePiecesAroundTheCopyLimitArriveInPlace) {
  // Pieces up to the limit are copied into the send queue, larger ones go out
  // with sendfile; a reply may mix both, and the bytes must keep their order.
  constexpr size_t kLimit = HttpConnection::kCopiedFilePiece;
  const std::string content = Pattern(3 * kLimit);
  Put("file.bin", content);
  auto part = [&](size_t from, size_t size) { return BinaryPart(content, from, size); };
  auto multipart = Multipart;
  struct Case {
    std::string label;
    std::string name;
    std::string range;
    std::string expected;
  };
  std::vector<Case> cases;
  for (size_t size : {size_t{0}, kLimit - 1, kLimit, kLimit + 1}) {
    const std::string name = "f" + std::to_string(size) + ".bin";
    Put(name, content.substr(0, size));
    cases.push_back({"whole file of " + std::to_string(size) + " bytes", name, "",
                     OkReply("application/octet-stream", content.substr(0, size))});
  }
  cases.push_back({"copied part, then sendfile part", "file.bin",
                   "bytes=5-14,100-" + std::to_string(100 + kLimit),
                   multipart(part(5, 10) + part(100, kLimit + 1))});
  cases.push_back({"sendfile part, then copied parts", "file.bin",
                   "bytes=0-" + std::to_string(kLimit) + ",20000-" + std::to_string(20000 + kLimit - 1) + ",-1",
                   multipart(part(0, kLimit + 1) + part(20000, kLimit) + part(3 * kLimit - 1, 1))});
  Run();
  auto client = Client();
  for (const Case& c : cases) {
    client.Send("GET /" + c.name + " HTTP/1.1\r\n" + (c.range.empty() ? "" : "Range: " + c.range + "\r\n") + "\r\n");
    const std::string reply = client.ReadReply();
    EXPECT_EQ(HeaderOf(reply), HeaderOf(c.expected)) << c.label;
    EXPECT_TRUE(reply == c.expected) << c.label << ": body differs; " << reply.size() << " bytes arrived";
  }
}

TEST_F(DocumentServingTest, ContentTypesComeFromTheDefaultRowsUntilOneMisses) {
  Put("index.HTM", "<p>upper</p>");
  Put("picture.svg", "<svg/>");
  Put("data.unknown", "?");
  Run();
  // Extensions compare in lower case.
  EXPECT_EQ(Get("/index.HTM"), OkReply("text/html", "<p>upper</p>"));
  // ".svg" is not a default row: the system's table replaces the rows...
  EXPECT_EQ(Get("/picture.svg"), OkReply("image/svg+xml", "<svg/>"));
  // ...and answers every later lookup, ".htm" included.
  EXPECT_EQ(Get("/index.HTM"), OkReply("text/x-system-html", "<p>upper</p>"));
  EXPECT_EQ(Get("/data.unknown"), OkReply("application/octet-stream", "?"));
}

}  // namespace
}  // namespace orvel::server
