// The frames between the server and its plug-in host, without a process:
// every kind of message comes back as it was written, a frame is only ever
// read whole, and a frame that lies about itself is refused.

#include "apps/plugin_host_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace orvel::apps::host_protocol {
namespace {

bool Same(const Message& a, const Message& b) {
  if (a.index() != b.index()) return false;
  std::string x;
  std::string y;
  AppendFrame(x, a);
  AppendFrame(y, b);
  return x == y;
}

const std::vector<Message>& Messages() {
  static const std::vector<Message> messages = {
      Ready{4242},
      Report{"The database connection was lost and cannot be opened again yet: [driver] gone."},
      Report{""},
      CallRequest{"/srv/a/demo.dll", "demo", "/{\"m\":1}", "{\"m\":1,\"x\":\"Grüß \u6771\"}"},
      CallRequest{"", "", "", std::string("\0\0", 2)},
      RequestResult{true, "{\"ok\":1}", false, 0, 0, 0, ""},
      RequestResult{true, "", true, 4096, 24, 0, ""},
      RequestResult{false, "", false, 0, 0, 0, ""},
      RequestResult{false, "", false, 0, 0, 6, "/srv/a/demo.dll: undefined symbol: ovGetReponse"},
      LastWords{"stored before exit"},
      RenderPage{"/srv/a/demo.qrl", "/srv/a/", "demo"},
      PageResult{false, "<h1>Grüß dich</h1>\r\n"},
      PageResult{true, "Unknown error in GetHtml"},
      DatabaseStatus{true, "database open (driver SQLite3, file /srv/main.db)"},
      DatabaseStatus{false, ""},
  };
  return messages;
}

TEST(PluginHostProtocolTest, EveryMessageComesBackAsItWasWritten) {
  for (const Message& message : Messages()) {
    SCOPED_TRACE(message.index());
    std::string stream = "tail of an earlier frame";
    const size_t start = stream.size();
    AppendFrame(stream, message);
    const std::string_view frame = std::string_view(stream).substr(start);
    const std::optional<size_t> size = FrameSize(frame);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, frame.size());
    EXPECT_TRUE(Same(DecodeFrame(frame), message));
  }
}

// Decoded frame after frame into one message, each comes out as it was
// written: nothing is left over from a longer field or another kind before.
TEST(PluginHostProtocolTest, OneMessageReusedTakesEachFrameWhole) {
  std::vector<Message> sequence = Messages();
  // Each kind again after itself, with fields shorter and longer.
  sequence.insert(sequence.end(), {
      CallRequest{"/srv/a/a-longer-plug-in-name.dll", "a", "/{}", "{}"},
      CallRequest{"/b.dll", "", "/{\"m\":2}", ""},
      RequestResult{true, "a reply longer than the next", true, 7, 9, 3, "error"},
      RequestResult{false, "", false, 0, 0, 0, ""},
      DatabaseStatus{true, "open"},
      DatabaseStatus{false, ""},
  });
  Message reused;
  for (const Message& message : sequence) {
    SCOPED_TRACE(message.index());
    std::string frame;
    AppendFrame(frame, message);
    DecodeFrame(frame, reused);
    EXPECT_TRUE(Same(reused, message));
  }
}

TEST(PluginHostProtocolTest, AFrameIsReadOnlyWhenWhole) {
  // Two frames back to back, cut at every byte: the first is measured only
  // once its length word is there, and whole only at its end.
  std::string stream;
  AppendFrame(stream, Messages()[3]);
  const size_t first = stream.size();
  AppendFrame(stream, Messages()[10]);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    const std::string_view arrived = std::string_view(stream).substr(0, cut);
    const std::optional<size_t> size = FrameSize(arrived);
    EXPECT_EQ(size.has_value(), cut >= kLengthBytes) << cut;
    if (size) {
      EXPECT_EQ(*size, first) << cut;
    }
  }
}

TEST(PluginHostProtocolTest, FramesThatLieAboutThemselvesAreRefused) {
  std::string good;
  AppendFrame(good, CallRequest{"/a.dll", "a", "/p", "{}"});
  auto with_length = [](std::string frame, uint32_t length) {
    std::memcpy(frame.data(), &length, sizeof length);
    return frame;
  };
  struct Case {
    const char* label;
    std::string frame;
  };
  const Case cases[] = {
      {"no kind", with_length(std::string(kLengthBytes, '\0'), 0)},
      {"an unknown kind", with_length(std::string(kLengthBytes, '\0') + '\x63', 1)},
      {"a field running past the end", with_length(good.substr(0, good.size() - 3), static_cast<uint32_t>(good.size() - 3 - kLengthBytes))},
      {"bytes left over", with_length(good + "xx", static_cast<uint32_t>(good.size() + 2 - kLengthBytes))},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(DecodeFrame(c.frame), ProtocolError) << c.label;
    Message into = CallRequest{"/kept.dll", "kept", "/k", "{}"};
    EXPECT_THROW(DecodeFrame(c.frame, into), ProtocolError) << c.label;
  }
  EXPECT_THROW(FrameSize(with_length(std::string(kLengthBytes, '\0'), kMaxFrameBytes + 1)), ProtocolError);
}

}  // namespace
}  // namespace orvel::apps::host_protocol
