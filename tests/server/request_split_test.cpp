// The real connection over loopback, fed each request stream in two writes
// cut at every byte position: the replies must be the same for every cut,
// hostile framing included. The loop runs on the test's thread, so the
// server is known to have read the first write before the second is sent.

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_server.h"
#include "tests/support/loop_runner.h"
#include "tests/support/loopback_client.h"
#include "tests/support/temp_dir.h"

namespace orvel::server {
namespace {

class RequestSplitTest : public ::testing::Test {
 protected:
  RequestSplitTest() {
    test::WriteFile(root.File("index.htm"), "<p>index</p>");
    server.SetAddr("127.0.0.1");
    server.SetPort("0");
    server.SetDocDir(root.Path() + "/");
    server.DefaultDoc = "index.htm";
    server.OnGetDocument = [](HttpServer&, HttpConnection& client) {
      if (!client.Path().starts_with("/text")) return GetOutcome::kServeDocument;
      client.SendTextReply("", "", "", "text " + std::string(client.Path()));
      return GetOutcome::kAnswered;
    };
    server.Start();
  }

  // Sends `first`, runs the loop until the server has taken it from the
  // socket (or holds or closed it), sends `second`, and returns everything
  // the server replies until it ends the stream.
  std::string Exchange(std::string_view first, std::string_view second) {
    test::LoopbackClient client(server.BoundPort());
    EXPECT_TRUE(test::RunLoopUntil(loop, [&] { return server.ConnectedCount() == 1; }));
    HttpConnection& connection = *server.ConnectionAt(0);
    std::string replies;
    auto drain_client = [&] {
      char buffer[4096];
      for (;;) {
        const ssize_t got = ::recv(client.Fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
          replies.append(buffer, static_cast<size_t>(got));
          continue;
        }
        return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);  // the server ended the stream
      }
    };
    client.Send(first);
    EXPECT_TRUE(test::RunLoopUntil(loop, [&] {
      int unread = 0;
      // A connection the server closed leaves the list before it is freed.
      return server.ConnectedCount() == 0 || !connection.Connected() || connection.ReceivingHeld() ||
             (::ioctl(connection.Handle(), FIONREAD, &unread) == 0 && unread == 0);
    }));
    drain_client();
    client.Send(second);
    EXPECT_TRUE(test::RunLoopUntil(loop, drain_client));
    client.Close();
    EXPECT_TRUE(test::RunLoopUntil(loop, [&] { return server.ConnectedCount() == 0; }));
    return replies;
  }

  test::TempDir root;
  platform::EventLoop loop;
  HttpServer server{loop};
};

TEST_F(RequestSplitTest, EveryCutGivesTheSameReplies) {
  const std::string planted = "GET /text-planted HTTP/1.1\r\n\r\n";
  // Each stream ends with a request that closes the connection, or with a
  // refusal, so the server ends the stream.
  const std::string_view last = "GET /text-last HTTP/1.0\r\n\r\n";
  const std::vector<std::string> streams = {
      "\r\nGET /text-a HTTP/1.1\r\nHost: h\r\n\r\nGET /index.htm HTTP/1.1\nRange: bytes=0-2\n\n" + std::string(last),
      "POST /form HTTP/1.1\r\nContent-Length: " + std::to_string(planted.size()) + "\r\n\r\n" + planted +
          std::string(last),
      "GET /text-b HTTP/1.1\r\nContent-Length: " + std::to_string(planted.size()) + "\r\n\r\n" + planted +
          "HEAD /index.htm HTTP/1.1\r\nContent-Length: 2\r\n\r\nxy" + std::string(last),
      "GET /text-c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1e\r\n" + planted + "\r\n0\r\n\r\n",
      "POST /form HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nabc" + planted,
      "GET /text-d HTTP/1.1\r\n\r\nPOST /form HTTP/1.1\r\nContent-Length: -1\r\n\r\n" + planted,
  };
  for (const std::string& stream : streams) {
    SCOPED_TRACE(stream);
    const std::string whole = Exchange(stream, "");
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole.find("text-planted"), std::string::npos) << whole;
    for (size_t cut = 1; cut < stream.size(); ++cut) {
      ASSERT_EQ(Exchange(std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)), whole)
          << "cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace orvel::server
