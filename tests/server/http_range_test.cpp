#include "server/http_range.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/reply_body.h"
#include "tests/support/temp_dir.h"

namespace orvel::server {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

TEST(ParseRangeHeaderTest, ParsesPieces) {
  struct Case {
    const char* label;
    std::string value;
    ByteRangeList expected;
  };
  const Case cases[] = {
      {"first and last", "bytes=0-99", {{0, 99}}},
      {"open end", "bytes=900-", {{900, -1}}},
      {"suffix", "bytes=-100", {{-1, 100}}},
      {"zero suffix", "bytes=-0", {{-1, 0}}},
      {"two ranges", "bytes=0-9,20-29", {{0, 9}, {20, 29}}},
      {"blanks and empty pieces", "bytes= 1 - 2 ,, 3-4 , ", {{1, 2}, {3, 4}}},
      {"malformed", "bytes=abc", {}},
      {"malformed side skips the piece", "bytes=a-5,6-x,7-8", {{7, 8}}},
      {"no dash", "bytes=5", {}},
      {"both sides empty", "bytes=-", {}},
      {"negative end", "bytes=5--3", {{5, -3}}},
      {"plus sign", "bytes=+5-+6", {{5, 6}}},
      {"plus then minus", "bytes=+-5-6", {}},
      {"largest value", "bytes=9223372036854775807-", {{kInt64Max, -1}}},
      {"overflow", "bytes=9223372036854775808-", {}},
      {"hexadecimal", "bytes=0x10-", {}},
      {"unit not examined", "items=0-1", {{0, 1}}},
      {"empty", "", {}},
      {"unit only", "bytes=", {}},
      {"shorter than the unit", "byt", {}},
  };
  ByteRangeList ranges{{1, 1}};
  for (const Case& c : cases) {
    const std::string value = c.value;
    ParseRangeHeader(ranges, value);
    EXPECT_EQ(ranges, c.expected) << c.label;
  }
}

TEST(ContentRangeTextTest, NamesTheBytesSent) {
  struct Case {
    ByteRange range;
    const char* expected;
  };
  const Case cases[] = {
      {{0, 99}, "0-99/1000"},
      {{900, -1}, "900-999/1000"},
      {{-1, 100}, "900-999/1000"},
      {{0, 5000}, "0-999/1000"},
      {{999, 999}, "999-999/1000"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentRangeText(c.range, 1000), c.expected) << c.expected;
}

// A 1000-byte document whose bytes differ from their neighbours.
std::string Document() {
  std::string bytes(1000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

// The bytes of a body over `document`, walked in stretches of at most
// `chunk` bytes as the connection queues its blocks.
std::string BodyBytes(const ReplyBody& body, std::string_view document, uint64_t chunk) {
  std::string out;
  for (uint64_t from = 0; from < body.Size(); from += chunk) {
    body.ForEachSlice(from, chunk, [&](const BodySlice& slice) {
      if (slice.kind == BodyPiece::kText) {
        EXPECT_EQ(slice.text.size(), slice.length);
        out += slice.text;
      } else {
        out += document.substr(static_cast<size_t>(slice.file_offset), static_cast<size_t>(slice.length));
      }
    });
  }
  return out;
}

enum class Reply { Partial, WholeFile, NotSatisfiable };

struct RangeOutcome {
  Reply reply;
  std::string body;  // Partial only.
};

RangeOutcome Serve(std::string_view header, const std::string& document) {
  ByteRangeList ranges;
  ParseRangeHeader(ranges, header);
  ReplyBody body;
  switch (LayOutRanges(ranges, static_cast<int64_t>(document.size()), "text/plain", body)) {
    case RangeReply::kPartial: return {Reply::Partial, BodyBytes(body, document, 4096)};
    case RangeReply::kWholeFile: EXPECT_EQ(body.Size(), 0u) << header; return {Reply::WholeFile, {}};
    case RangeReply::kNotSatisfiable: EXPECT_EQ(body.Size(), 0u) << header; return {Reply::NotSatisfiable, {}};
  }
  return {};
}

TEST(RangePlanTest, AnswersEachRangeHeader) {
  const std::string doc = Document();
  const std::string multipart =
      "--[lka9uw3et5vxybtp87ghq23dpu7djv84nhls9p]\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Range: bytes 0-9/1000\r\n"
      "\r\n" +
      doc.substr(0, 10) +
      "\r\n"
      "--[lka9uw3et5vxybtp87ghq23dpu7djv84nhls9p]\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Range: bytes 20-29/1000\r\n"
      "\r\n" +
      doc.substr(20, 10) +
      "\r\n"
      "--[lka9uw3et5vxybtp87ghq23dpu7djv84nhls9p]--\r\n"
      "\r\n";
  struct Case {
    const char* header;
    RangeOutcome expected;
  };
  const Case cases[] = {
      {"bytes=0-99", {Reply::Partial, doc.substr(0, 100)}},
      {"bytes=900-", {Reply::Partial, doc.substr(900)}},
      {"bytes=-100", {Reply::Partial, doc.substr(900)}},
      {"bytes=0-5000", {Reply::Partial, doc}},
      {"bytes=999-999", {Reply::Partial, doc.substr(999)}},
      {"bytes=0-9,20-29", {Reply::Partial, multipart}},
      {"bytes=1000-1100", {Reply::NotSatisfiable, {}}},
      {"bytes=500-100", {Reply::NotSatisfiable, {}}},
      {"bytes=0-9, 5000-6000", {Reply::NotSatisfiable, {}}},
      {"bytes=-2000", {Reply::WholeFile, {}}},
      {"bytes=-0", {Reply::WholeFile, {}}},
      {"bytes=--5", {Reply::WholeFile, {}}},
      {"bytes=abc", {Reply::WholeFile, {}}},
      // Slices adding up to more than the file are refused for the whole file...
      {"bytes=0-,0-", {Reply::WholeFile, {}}},
      {"bytes=0-999,0-999", {Reply::WholeFile, {}}},
      {"bytes=0-500,500-999", {Reply::WholeFile, {}}},
      // ...but only when every range could be served, and not at exactly its size.
      {"bytes=0-,0-,1000-", {Reply::NotSatisfiable, {}}},
      {"bytes=0-,1000-", {Reply::NotSatisfiable, {}}},
  };
  for (const Case& c : cases) {
    const RangeOutcome outcome = Serve(c.header, doc);
    EXPECT_EQ(outcome.reply, c.expected.reply) << c.header;
    EXPECT_EQ(outcome.body, c.expected.body) << c.header;
  }
  const RangeOutcome halves = Serve("bytes=0-499,500-999", doc);
  ASSERT_EQ(halves.reply, Reply::Partial);
  EXPECT_NE(halves.body.find(doc.substr(500)), std::string::npos);
}

TEST(RangePlanTest, TooManyRangesGiveTheWholeFile) {
  const std::string doc = Document();
  // One-byte ranges, each within the file and together far shorter than it.
  auto ranges = [](size_t count) {
    std::string header = "bytes=";
    for (size_t i = 0; i < count; ++i) header += (i > 0 ? "," : "") + std::to_string(i) + "-" + std::to_string(i);
    return header;
  };
  EXPECT_EQ(Serve(ranges(kMaxRanges), doc).reply, Reply::Partial);
  EXPECT_EQ(Serve(ranges(kMaxRanges + 1), doc).reply, Reply::WholeFile);
  // The cap applies only where the ranges would be served: a list the rules
  // refuse stays refused, however long it is.
  EXPECT_EQ(Serve(ranges(kMaxRanges) + ",5000-6000", doc).reply, Reply::NotSatisfiable);
  EXPECT_EQ(Serve("bytes=5000-6000," + ranges(kMaxRanges).substr(6), doc).reply, Reply::NotSatisfiable);
  // A negative start among too many still gives the whole file.
  EXPECT_EQ(Serve(ranges(kMaxRanges) + ",-2000", doc).reply, Reply::WholeFile);
}

TEST(RangePlanTest, LaysOutFramingTextAndFileSpans) {
  ReplyBody body;
  ASSERT_EQ(LayOutRanges({{0, 9}, {20, 29}}, 1000, "text/plain", body), RangeReply::kPartial);
  const std::vector<BodyPiece>& pieces = body.Pieces();
  ASSERT_EQ(pieces.size(), 5u);
  uint64_t size = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].kind, i % 2 == 0 ? BodyPiece::kText : BodyPiece::kFile) << i;
    if (pieces[i].kind == BodyPiece::kText) {
      EXPECT_EQ(body.TextOf(pieces[i]).size(), pieces[i].length) << i;
    }
    size += pieces[i].length;
  }
  EXPECT_EQ(body.Size(), size);
  EXPECT_EQ(pieces[1].offset, 0u);
  EXPECT_EQ(pieces[1].length, 10u);
  EXPECT_EQ(pieces[3].offset, 20u);
  EXPECT_EQ(pieces[3].length, 10u);
  EXPECT_TRUE(body.TextOf(pieces[2]).starts_with("\r\n--[lka9uw3et5vxybtp87ghq23dpu7djv84nhls9p]\r\n"));

  // The same body serves the next reply: it starts empty.
  ASSERT_EQ(LayOutRanges({{-1, 100}}, 1000, "text/plain", body), RangeReply::kPartial);
  ASSERT_EQ(body.Pieces().size(), 1u);
  EXPECT_EQ(body.Pieces()[0].kind, BodyPiece::kFile);
  EXPECT_EQ(body.Pieces()[0].offset, 900u);
  EXPECT_EQ(body.Size(), 100u);
}

TEST(RangePlanTest, EmptyDocument) {
  ReplyBody body;
  EXPECT_EQ(LayOutRanges({{0, -1}}, 0, "text/plain", body), RangeReply::kNotSatisfiable);
  EXPECT_EQ(LayOutRanges({{-1, 5}}, 0, "text/plain", body), RangeReply::kWholeFile);
}

// The connection queues a body in blocks of any size; walking it block by
// block must give the same bytes, across every boundary between pieces.
TEST(ReplyBodyTest, StretchesCrossPieceBoundaries) {
  const std::string doc = Document();
  ReplyBody body;
  ASSERT_EQ(LayOutRanges({{0, 9}, {20, 29}, {-1, 3}}, 1000, "text/plain", body), RangeReply::kPartial);
  const std::string whole = BodyBytes(body, doc, body.Size());
  ASSERT_EQ(whole.size(), body.Size());
  for (const uint64_t chunk : {1u, 2u, 3u, 7u, 64u, 113u}) EXPECT_EQ(BodyBytes(body, doc, chunk), whole) << chunk;

  // A stretch reaching past the end stops there; one beyond it finds nothing.
  std::string tail;
  body.ForEachSlice(body.Size() - 4, 100, [&](const BodySlice& slice) {
    tail += slice.kind == BodyPiece::kText ? std::string(slice.text) : doc.substr(slice.file_offset, slice.length);
  });
  EXPECT_EQ(tail, whole.substr(whole.size() - 4));
  int slices = 0;
  body.ForEachSlice(body.Size(), 10, [&](const BodySlice&) { ++slices; });
  EXPECT_EQ(slices, 0);

  // Text added in steps is one run; empty text and empty spans add nothing.
  ReplyBody text;
  text.AddText("ab");
  text.AddText("");
  text.AddText("cd");
  text.AddFileSpan(5, 0);
  ASSERT_EQ(text.Pieces().size(), 1u);
  EXPECT_EQ(text.TextOf(text.Pieces()[0]), "abcd");
}

// A block ends where it is asked to, unless it would end inside a file piece
// that goes out whole with sendfile: then it takes the rest of that piece.
TEST(ReplyBodyTest, BlocksEndingInsideALargeFilePieceTakeItsRest) {
  constexpr uint64_t kSentWholeAbove = 50;
  ReplyBody body;
  body.AddText("ab");           // [0, 2)
  body.AddFileSpan(1000, 100);  // [2, 102): sent whole
  body.AddText("cd");           // [102, 104)
  body.AddFileSpan(0, 10);      // [104, 114): copied
  body.AddFileSpan(0, 50);      // [114, 164): copied, at the limit
  body.AddText("ef");           // [164, 166)
  ASSERT_EQ(body.Size(), 166u);
  struct Case {
    uint64_t from;
    uint64_t count;
    uint64_t end;
  };
  const Case cases[] = {
      {0, 1, 1},         // inside text
      {0, 2, 2},         // at the start of the large piece
      {0, 3, 102},       // inside the large piece
      {2, 100, 102},     // at its end
      {50, 10, 102},     // from inside it to inside it
      {0, 105, 105},     // inside a copied piece
      {104, 20, 124},    // inside the piece at the limit
      {100, 1000, 166},  // past the end
      {166, 5, 166},     // at the end
  };
  for (const Case& c : cases)
    EXPECT_EQ(body.BlockEnd(c.from, c.count, kSentWholeAbove), c.end) << c.from << " + " << c.count;
}

}  // namespace
}  // namespace orvel::server
