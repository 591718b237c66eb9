// Whole exchanges with the server over loopback: keep-alive, request bodies,
// refusals, pipelining, limits.

#include "server/http_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/server_fixture.h"

namespace orvel::server {
namespace {

using namespace std::chrono_literals;
using test::WriteFile;

// Answers GET /text... with a short text reply of its own.
class ConnectionTest : public ServerThreadFixture {
 protected:
  // Sets up the document and the hook before a test calls Run(), so nothing changes them while the
  // loop is serving. Paths outside /text, such as /index.htm or /missing, fall through to the file
  // server, which answers from the root folder or with a 404.
  ConnectionTest() {
    WriteFile(root.File("index.htm"), "<p>index</p>");
    server.OnGetDocument = [this](HttpServer&, HttpConnection& client) {
      ++get_hooks;
      if (client.Path() == "/planted") ++planted_hooks;
      if (client.Path() == "/throw") throw std::runtime_error("hook failed");
      // A prefix test, so /text1 and /text2 get the same "hello" as /text.
      if (!client.Path().starts_with("/text")) return GetOutcome::kServeDocument;
      client.SendTextReply("", "", "", "hello");
      return GetOutcome::kAnswered;
    };
  }
  // Atomic because the hook increments them on the loop's thread while the test body reads them on
  // its own.
  std::atomic<int> get_hooks{0};
  std::atomic<int> planted_hooks{0};
  // Serials of connections whose reply comes later (loop thread only).
  std::vector<uint64_t> waiting;
};

// A hook that answers later, from the loop, as the plug-in relay does: the
// connection waits for its reply (its next request waits too), a client
// that has ended its stream still gets it, and a client that has gone is
// no longer found.
TEST_F(ConnectionTest, AReplyGivenLaterReachesItsConnectionInOrder) {
  // Answers from the loop about 100 ms after the hook has returned. It keeps serials rather than
  // pointers, because a connection can be gone by the time the timer fires; FindConnection then
  // gives null and the entry is skipped.
  platform::LoopTimer later(loop, 100, [this] {
    for (const uint64_t serial : waiting) {
      if (HttpConnection* client = server.FindConnection(serial); client != nullptr && client->AwaitingReply()) {
        client->SendTextReply("", "", "", "later");
      }
    }
    waiting.clear();
  });
  later.SetPeriodic(true);
  // Replaces the fixture's hook before Run(). It reports kAnswered without having sent anything,
  // which leaves the connection waiting until the timer sends the text.
  server.OnGetDocument = [this, &later](HttpServer&, HttpConnection& client) {
    if (client.Path() != "/later") return GetOutcome::kServeDocument;
    waiting.push_back(client.Serial());
    // Started by the first /later request, on the loop's thread. Being periodic, the timer then
    // keeps firing and finds an empty list between requests.
    if (!later.Enabled()) later.Start();
    return GetOutcome::kAnswered;
  };
  Run();
  const std::string later_reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nlater";
  {
    SCOPED_TRACE("pipelined behind a later reply");
    auto client = Client();
    // Both requests arrive in one piece, so the second is already there while the first is
    // unanswered. The index page coming first would mean the connection had read on without
    // waiting.
    ASSERT_TRUE(client.Send("GET /later HTTP/1.1\r\n\r\nGET /index.htm HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.ReadReply(), later_reply);
    EXPECT_TRUE(client.ReadReply().ends_with("\r\n\r\n<p>index</p>"));
  }
  {
    SCOPED_TRACE("the client ended its stream after the request");
    auto client = Client();
    ASSERT_TRUE(client.Send("GET /later HTTP/1.1\r\nConnection: close\r\n\r\n"));
    // Ends only the client's sending side; the late reply must still come through the other
    // direction, followed by the server's own end of stream.
    client.ShutdownSend();
    EXPECT_EQ(client.ReadUntilClosed(), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: Close\r\n"
                                        "Content-Length: 5\r\n\r\nlater");
  }
  {
    SCOPED_TRACE("the client went before its reply");
    auto gone = Client();
    ASSERT_TRUE(gone.Send("GET /later HTTP/1.1\r\n\r\n"));
    // Drops the connection while its serial is still waiting for the timer. The reply to the
    // second client shows that the callback passes over the missing connection and goes on
    // serving.
    gone.Reset();
    auto other = Client();
    ASSERT_TRUE(other.Send("GET /later HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(other.ReadReply(), later_reply);
  }
  // Stops the loop while the timer still exists: it is a local that the hook and the loop refer
  // to, and it goes out of scope here, before the fixture does.
  Halt();
}

// The count starts from 1000 requests per connection: the first reply leaves 999, the second 998.
// A request without the keep-alive header gets no Keep-Alive lines, yet under HTTP/1.1 it is
// answered on the same connection.
TEST_F(ConnectionTest, KeepAliveRepliesCountDownTheRequestsLeft) {
  Run();
  auto client = Client();
  const std::string request = "GET /text HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n";
  client.Send(request);
  EXPECT_EQ(client.ReadReply(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: Keep-Alive\r\n"
            "Keep-Alive: timeout=10, max=999\r\nContent-Length: 5\r\n\r\nhello");
  client.Send(request);
  EXPECT_EQ(client.ReadReply(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: Keep-Alive\r\n"
            "Keep-Alive: timeout=10, max=998\r\nContent-Length: 5\r\n\r\nhello");
  client.Send("GET /text HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.ReadReply(), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nhello");
}

TEST_F(ConnectionTest, Http10WithoutKeepAliveEndsTheStreamAfterTheReply) {
  Run();
  auto client = Client();
  client.Send("GET /text HTTP/1.0\r\n\r\n");
  // The reply carries no Connection header; the end of the stream alone tells the client that the
  // connection is over.
  EXPECT_EQ(client.ReadUntilClosed(), "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nhello");
}

TEST_F(ConnectionTest, Http10WithKeepAliveStaysOpen) {
  Run();
  auto client = Client();
  // The method and version are in lower case on purpose: they are accepted, and the reply still
  // spells its version HTTP/1.0.
  client.Send("get /text http/1.0\r\nConnection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(client.ReadReply(),
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: Keep-Alive\r\n"
            "Keep-Alive: timeout=10, max=999\r\nContent-Length: 5\r\n\r\nhello");
  // This request does not ask for keep-alive, so the test shows only that the connection survived
  // the first reply, not that it stays open after this one.
  client.Send("GET /text HTTP/1.0\r\n\r\n");
  EXPECT_NE(client.ReadReply().find("hello"), std::string::npos);
}

TEST_F(ConnectionTest, PostBodyIsDroppedAndTheNextRequestIsAnswered) {
  Run();
  auto client = Client();
  std::string body(5000, 'b');
  // The 404 must come after 3000 of the 5000 body bytes. The other 2000 then arrive joined to the
  // next request, so the server has to drop exactly that many before it reads a request line
  // again.
  client.Send("POST /form HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + body.substr(0, 3000));
  std::string first = client.ReadReply();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 404 Not Found\r\n")) << first;
  client.Send(body.substr(3000) + "GET /text HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(client.ReadReply().ends_with("\r\n\r\nhello"));
}

// Without a length there is no telling where the body ends and the next request begins, so the
// connection cannot be kept.
TEST_F(ConnectionTest, PostWithoutContentLengthIsRefusedAndClosed) {
  Run();
  auto client = Client();
  client.Send("POST /form HTTP/1.1\r\n\r\n");
  std::string reply = client.ReadUntilClosed();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 172\r\n"
                                "Connection: Close\r\n\r\n"))
      << reply;
}

TEST_F(ConnectionTest, UnknownMethodGets501AndTheConnectionCloses) {
  Run();
  auto client = Client();
  client.Send("OPTIONS / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.ReadUntilClosed(),
            "HTTP/1.1 501 Unimplemented\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n"
            "Connection: Close\r\n\r\n501 Unimplemented");
}

TEST_F(ConnectionTest, TheThousandthRequestClosesTheConnection) {
  Run();
  auto client = Client();
  std::string batch;
  // 999 requests use up all but the last one the connection allows; none of their replies may
  // announce a close.
  for (int i = 0; i < 999; ++i) batch += "GET /text HTTP/1.1\r\n\r\n";
  client.Send(batch);
  for (int i = 0; i < 999; ++i) {
    std::string reply = client.ReadReply();
    ASSERT_TRUE(reply.ends_with("hello")) << i << ": " << reply;
    ASSERT_EQ(reply.find("Connection: Close"), std::string::npos) << i;
  }
  // A request sent after the last one is dropped unanswered and unprocessed:
  // its reply could never be sent.
  client.Send("GET /text HTTP/1.1\r\n\r\nGET /text HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.ReadUntilClosed(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: Close\r\nContent-Length: 5\r\n\r\nhello");
  // The 1001st request would make this 1001 if it had reached the hook. Reading to the end of the
  // stream first makes the count final.
  EXPECT_EQ(get_hooks, 1000);
}

TEST_F(ConnectionTest, ALastReplyEndsTheConnectionWhenTheClientHasEndedItsStream) {
  // However the last reply comes about, the server only shuts down its
  // sending side and takes and drops whatever the client still sends, until
  // the client ends its stream: closing earlier would answer those bytes
  // with a reset, which can destroy the reply the client has not read yet.
  // Only a client that has already ended its stream is closed at once.
  std::atomic<int> disconnects{0};
  server.OnClientDisconnect = [&](HttpServer&, HttpConnection&, int) { ++disconnects; };
  // Waits up to five seconds for the loop to report the disconnect. It gives false on a timeout,
  // and also when more than one has been counted by then.
  auto disconnected = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (disconnects == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return disconnects == 1;
  };
  Run();
  const std::string hello10 = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nhello";
  const std::string hello11 =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: Close\r\nContent-Length: 5\r\n\r\nhello";
  const std::string missing = "HTTP/1.1 404 Not Found\r\n";
  struct Case {
    const char* label;
    std::string sent;
    std::string reply_start;
    // The client ends its stream right after sending.
    bool client_ends_first;
  };
  // Most rows send everything and leave the stream open; the last ends it first. The row with a
  // body announces 10 bytes and sends 5, so the "67890" sent later completes it, while in the
  // other rows those bytes are surplus.
  const Case cases[] = {
      {"Connection: close", "GET /text HTTP/1.1\r\nConnection: close\r\n\r\n", hello11, false},
      {"HTTP/1.0", "GET /text HTTP/1.0\r\n\r\n", hello10, false},
      {"an error page", "GET /missing HTTP/1.1\r\nConnection: close\r\n\r\n", missing, false},
      {"a request after the last one", "GET /text HTTP/1.1\r\nConnection: close\r\n\r\nGET /text HTTP/1.1\r\n\r\n",
       hello11, false},
      {"a body still arriving", "POST /form HTTP/1.1\r\nConnection: close\r\nContent-Length: 10\r\n\r\n12345",
       missing, false},
      {"a refusal", "GET /text HTTP/1.1\r\nConnection: close\r\nContent-Length: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", false},
      {"an unknown method", "BREW /pot HTTP/1.1\r\nContent-Length: 4\r\n\r\nco", "HTTP/1.1 501 Unimplemented\r\n",
       false},
      {"a POST without a length", "POST /form HTTP/1.1\r\n\r\nmore data", "HTTP/1.1 400 Bad Request\r\n", false},
      {"the client ended its stream with the request", "GET /text HTTP/1.1\r\nConnection: close\r\n\r\n", hello11,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Resetting is sound because both paths through the loop wait for their own disconnect, so
    // none from the previous row can arrive late and be counted here.
    disconnects = 0;
    auto client = Client();
    ASSERT_TRUE(client.Send(c.sent));
    if (c.client_ends_first) client.ShutdownSend();
    // Returns once the server has shut down its sending side, which by itself does not tell
    // whether the connection has been closed as well.
    const std::string reply = client.ReadUntilClosed();
    EXPECT_TRUE(reply.starts_with(c.reply_start)) << reply;
    if (c.client_ends_first) {
      EXPECT_TRUE(disconnected());
      continue;
    }
    // Gives the server time to close too early; without the pause the zero below could be read
    // before a wrong disconnect had been reported.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(disconnects, 0) << "the server waits for the client's end of stream";
    EXPECT_TRUE(client.Send("67890")) << "what follows is taken, not refused";
    client.ShutdownSend();
    EXPECT_TRUE(disconnected());
  }
}

// The file is 3 * 819200 + 17 = 2457617 bytes, the length expected in the header. Its letters
// repeat every 26 bytes, so a lost or repeated stretch shows unless its length is a multiple of
// 26; 819200 leaves 18.
TEST_F(ConnectionTest, PipelinedRequestsAreAnsweredInOrderAroundALargeFile) {
  std::string large(3 * 819200 + 17, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  WriteFile(root.File("large.txt"), large);
  Run();
  auto client = Client();
  client.Send("GET /text1 HTTP/1.1\r\n\r\nGET /large.txt HTTP/1.1\r\n\r\nGET /missing HTTP/1.1\r\n\r\n"
              "GET /text2 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(client.ReadReply().ends_with("hello"));
  std::string file_reply = client.ReadReply(10s);
  ASSERT_TRUE(file_reply.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2457617\r\n"))
      << file_reply.substr(0, 200);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of over two megabytes. The
  // 4 skips the blank line that ends the header.
  EXPECT_TRUE(file_reply.substr(file_reply.find("\r\n\r\n") + 4) == large);
  EXPECT_TRUE(client.ReadReply().starts_with("HTTP/1.1 404 Not Found"));
  EXPECT_TRUE(client.ReadReply().ends_with("hello"));
}

TEST_F(ConnectionTest, OverlongLinesEndTheRequestWith400AndClose) {
  Run();
  const std::string bad_request_page =
      "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD><BODY><H1>400 Bad Request</H1>The request could not be "
      "understood by the server due to malformed syntax.<P></BODY></HTML>\r\n";
  // The version stands at the end of the request line, so when that line is too long the refusal
  // goes out as HTTP/1.0; once the line has been read, it is HTTP/1.1. HEAD gets the same 172 as
  // the length but no page.
  struct OverlongCase {
    const char* label;
    std::string request;
    std::string reply;
  };
  // Nothing of the tail of a long line is read as a line of its own, so the
  // hidden request and Range header below are never acted on.
  const OverlongCase cases[] = {
      {"request line", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\nGET /text HTTP/1.1\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 172\r\nConnection: Close\r\n\r\n" +
           bad_request_page},
      {"header line", "GET /text HTTP/1.1\r\nX-Pad: " + std::string(65530, 'p') + "Range: bytes=0-4\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 172\r\nConnection: Close\r\n\r\n" +
           bad_request_page},
      {"header line of a HEAD", "HEAD /text HTTP/1.1\r\nX-Pad: " + std::string(70000, 'p') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 172\r\nConnection: Close\r\n\r\n"},
  };
  for (const OverlongCase& c : cases) {
    auto client = Client();
    client.Send(c.request);
    EXPECT_EQ(client.ReadUntilClosed(), c.reply) << c.label;
  }
  // Neither the overlong requests nor the one hidden behind the first of them reached the hook.
  EXPECT_EQ(get_hooks, 0);
  // A line of exactly the limit is still read.
  auto client = Client();
  const std::string line = "GET /text HTTP/1.1\r\nX-Pad: ";
  // The limit counts the line's name and its line end: "X-Pad: " is 7 bytes, the padding 65527 and
  // CR LF 2, together 65536. The refused header line above has 7 + 65530 = 65537 bytes before its
  // hidden Range.
  client.Send(line + std::string(65536 - 8 - 1, 'p') + "\r\n\r\n");
  EXPECT_TRUE(client.ReadReply().ends_with("hello"));
}

TEST_F(ConnectionTest, TooManyHeaderLinesCloseWithoutReply) {
  Run();
  auto client = Client();
  std::string request = "GET /text HTTP/1.1\r\n";
  // 1001 header lines are too many. Unlike an overlong line, which gets a 400 page, this ends the
  // connection with nothing sent.
  for (int i = 0; i < 1001; ++i) request += "X-Filler: " + std::to_string(i) + "\r\n";
  client.Send(request + "\r\n");
  EXPECT_EQ(client.ReadUntilClosed(), "");
  EXPECT_EQ(get_hooks, 0);
}

TEST_F(ConnectionTest, BodyOnAnyMethodIsDroppedNotRun) {
  Run();
  // The body looks like a request with an unfinished header line. If its 26 bytes were read as a
  // request, the hook would see /planted, and the real GET after it would vanish into the value of
  // X.
  const std::string planted = "GET /planted HTTP/1.1\r\nX: ";
  // HEAD /index.htm is served from the file; its reply has no body.
  const std::pair<std::string, std::string> firsts[] = {
      {"GET /text", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nhello"},
      {"HEAD /index.htm", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 12\r\n"},
  };
  for (const auto& [request, reply_start] : firsts) {
    auto client = Client();
    client.Send(request + " HTTP/1.1\r\nContent-Length: " + std::to_string(planted.size()) + "\r\n\r\n" +
                planted + "GET /text HTTP/1.1\r\n\r\n");
    // A HEAD reply ends at the blank line, so reading stops there; whatever followed would spoil
    // the next reply.
    const std::string first = client.ReadUntil(request.starts_with("GET") ? "hello" : "\r\n\r\n");
    EXPECT_TRUE(first.starts_with(reply_start)) << request << ": " << first;
    EXPECT_EQ(client.ReadReply(), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nhello")
        << request;
  }
  // Two GETs on the first connection and one on the second; the HEAD does not go through
  // OnGetDocument.
  EXPECT_EQ(get_hooks, 3);
  EXPECT_EQ(planted_hooks, 0);
}

TEST_F(ConnectionTest, ExceptionInAHookAbortsOnlyThatConnection) {
  Run();
  auto victim = Client();
  // Connected before the hook throws, so its reply shows that the exception ended neither the loop
  // nor the connections already open.
  auto survivor = Client();
  victim.Send("GET /throw HTTP/1.1\r\n\r\n");
  EXPECT_EQ(victim.ReadUntilClosed(), "");
  survivor.Send("GET /text HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(survivor.ReadReply().ends_with("hello"));
}

TEST_F(ConnectionTest, ErrorPageEscapesThePathAndCountsItsBytes) {
  Run();
  auto client = Client();
  // The page names the path without its query, keeps %20 undecoded, and turns the two UTF-8 bytes
  // of the accented letter into one entity.
  client.Send("GET /<a>&\"'%20\xC3\xA9?q=1 HTTP/1.1\r\n\r\n");
  const std::string escaped = "/&lt;a&gt;&amp;&#34;&#39;%20&eacute;";
  const std::string body = "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>404 Not Found</H1>"
                           "The requested URL " + escaped + " was not found on this server.<P></BODY></HTML>\r\n";
  // The fixed text is 142 bytes and the escaped path 36, so the length must be 178: it counts the
  // path after escaping, not as it was sent.
  EXPECT_EQ(body.size(), 142 + escaped.size());
  EXPECT_EQ(client.ReadReply(), "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(ConnectionTest, HeadGetsTheHeaderAndNoBody) {
  Run();
  auto client = Client();
  // The GET is sent along so that a page wrongly following the 404 header would turn up at the
  // start of the next reply. The length is still that of the page a GET would get: 142 + 8 for
  // "/missing" = 150.
  client.Send("HEAD /missing HTTP/1.1\r\n\r\nGET /text HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 150\r\n\r\n");
  EXPECT_EQ(client.ReadReply(), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nhello")
      << "the 404 header must not be followed by its page";
}

}  // namespace
}  // namespace orvel::server
