#include "server/http_range.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/stream.h"
#include "tests/support/temp_dir.h"

namespace orvel::server {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

TEST(ParseRangeHeaderTest, ParsesPieces) {
  struct Case {
    const char* label;
    std::string value;
    THttpRangeList expected;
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
  THttpRangeList ranges{{1, 1}};
  for (const Case& c : cases) {
    const std::string value = c.value;
    ParseRangeHeader(ranges, value);
    EXPECT_EQ(ranges, c.expected) << c.label;
  }
}

TEST(ContentRangeTextTest, NamesTheBytesSent) {
  struct Case {
    THttpRange range;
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

// Reads a stream to its end in reads of at most `chunk` bytes.
std::string ReadAll(TStream& stream, int64_t chunk) {
  std::string out;
  std::vector<char> buffer(static_cast<size_t>(chunk));
  for (;;) {
    const int64_t got = stream.Read(buffer.data(), chunk);
    if (got == 0) return out;
    out.append(buffer.data(), static_cast<size_t>(got));
  }
}

enum class Reply { Partial, WholeFile, NotSatisfiable };

struct RangeOutcome {
  Reply reply;
  std::string body;  // Partial only.
};

RangeOutcome Serve(std::string_view header, const std::string& document) {
  THttpRangeList ranges;
  ParseRangeHeader(ranges, header);
  bool satisfiable = false;
  std::optional<RangePlan> plan =
      CreateRangePlan(ranges, static_cast<int64_t>(document.size()), "text/plain", satisfiable);
  if (!plan) return {satisfiable ? Reply::WholeFile : Reply::NotSatisfiable, {}};
  EXPECT_TRUE(satisfiable) << header;
  THttpRangeStream stream(std::make_unique<TMemoryStream>(document), std::move(*plan));
  return {Reply::Partial, ReadAll(stream, 4096)};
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

TEST(RangePlanTest, LaysOutPartsForSendingDirectly) {
  bool satisfiable = false;
  const std::optional<RangePlan> plan = CreateRangePlan({{0, 9}, {20, 29}}, 1000, "text/plain", satisfiable);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->parts.size(), 5u);
  int64_t offset = 0;
  for (size_t i = 0; i < plan->parts.size(); ++i) {
    const THttpPart& part = plan->parts[i];
    EXPECT_EQ(part.kind, i % 2 == 0 ? THttpPart::Framing : THttpPart::File) << i;
    EXPECT_EQ(part.PartOffset, offset) << i;
    EXPECT_EQ(part.PartLength, part.PartEnd - part.PartStart) << i;
    if (part.kind == THttpPart::Framing) {
      EXPECT_EQ(part.PartLength, static_cast<int64_t>(part.framing.size())) << i;
    }
    offset += part.PartLength;
  }
  EXPECT_EQ(plan->size, offset);
  EXPECT_EQ(plan->parts[1].PartStart, 0);
  EXPECT_EQ(plan->parts[1].PartEnd, 10);
  EXPECT_EQ(plan->parts[3].PartStart, 20);
  EXPECT_EQ(plan->parts[3].PartEnd, 30);

  const std::optional<RangePlan> single = CreateRangePlan({{-1, 100}}, 1000, "text/plain", satisfiable);
  ASSERT_TRUE(single);
  ASSERT_EQ(single->parts.size(), 1u);
  EXPECT_EQ(single->parts[0].kind, THttpPart::File);
  EXPECT_EQ(single->size, 100);
}

TEST(RangePlanTest, EmptyDocument) {
  bool satisfiable = true;
  EXPECT_FALSE(CreateRangePlan({{0, -1}}, 0, "text/plain", satisfiable));
  EXPECT_FALSE(satisfiable);
  EXPECT_FALSE(CreateRangePlan({{-1, 5}}, 0, "text/plain", satisfiable));
  EXPECT_TRUE(satisfiable);
}

class RangeStreamTest : public ::testing::Test {
 protected:
  RangeStreamTest() {
    bool satisfiable = false;
    stream_ = std::make_unique<THttpRangeStream>(
        std::make_unique<TMemoryStream>(doc_), *CreateRangePlan({{0, 9}, {20, 29}}, 1000, "text/plain", satisfiable));
    whole_ = ReadAll(*stream_, 4096);
    stream_->Seek(0, SeekOrigin::Begin);
  }

  std::string doc_ = Document();
  std::unique_ptr<THttpRangeStream> stream_;
  std::string whole_;
};

TEST_F(RangeStreamTest, SmallReadsCrossPartBoundaries) {
  ASSERT_EQ(static_cast<int64_t>(whole_.size()), stream_->Size());
  for (const int64_t chunk : {1, 2, 3, 7, 64, 113}) {
    stream_->Seek(0, SeekOrigin::Begin);
    EXPECT_EQ(ReadAll(*stream_, chunk), whole_) << chunk;
    EXPECT_EQ(stream_->Position(), stream_->Size()) << chunk;
  }
}

TEST_F(RangeStreamTest, SeeksWithoutBoundsCheck) {
  const int64_t size = stream_->Size();
  struct Case {
    int64_t offset;
    SeekOrigin origin;
    int64_t position;
  };
  const Case cases[] = {
      {5, SeekOrigin::Begin, 5},
      {-2, SeekOrigin::Current, 3},
      {-1, SeekOrigin::End, size - 1},
      {10, SeekOrigin::End, size + 10},
      {-20, SeekOrigin::Begin, -20},
      {kInt64Max, SeekOrigin::Begin, kInt64Max},
      {7, SeekOrigin::Begin, 7},
  };
  char byte = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(stream_->Seek(c.offset, c.origin), c.position) << c.offset;
    const bool inside = c.position >= 0 && c.position < size;
    ASSERT_EQ(stream_->Read(&byte, 1), inside ? 1 : 0) << c.offset;
    if (inside) {
      EXPECT_EQ(byte, whole_[static_cast<size_t>(c.position)]) << c.offset;
    }
    stream_->Seek(c.position, SeekOrigin::Begin);
  }
  EXPECT_EQ(stream_->Read(&byte, 0), 0);
  EXPECT_EQ(stream_->Read(&byte, -1), 0);
}

TEST_F(RangeStreamTest, IsReadOnly) {
  try {
    stream_->Write("x", 1);
    FAIL() << "Write did not throw";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Stream is readonly");
  }
}

TEST_F(RangeStreamTest, StopsWhereTheSourceEndsEarly) {
  // The file shrank to 25 bytes after the plan was made for 1000.
  bool satisfiable = false;
  THttpRangeStream stream(std::make_unique<TMemoryStream>(doc_.substr(0, 25)),
                          *CreateRangePlan({{0, 9}, {20, 29}}, 1000, "text/plain", satisfiable));
  const size_t second_slice = whole_.find(doc_.substr(20, 10));
  ASSERT_NE(second_slice, std::string::npos);
  EXPECT_EQ(ReadAll(stream, 4096), whole_.substr(0, second_slice + 5));
}

TEST(FileStreamTest, ReadsTheRangesOfAFile) {
  test::TempDir dir;
  const std::string doc = Document();
  test::WriteFile(dir.File("doc.bin"), doc);
  auto file = std::make_unique<TFileStream>(
      platform::UniqueFd(::open(dir.File("doc.bin").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)));
  ASSERT_GE(file->Handle(), 0);
  EXPECT_EQ(file->Size(), 1000);
  EXPECT_EQ(file->Seek(-10, SeekOrigin::End), 990);
  EXPECT_EQ(ReadAll(*file, 3), doc.substr(990));

  bool satisfiable = false;
  THttpRangeStream stream(std::move(file), *CreateRangePlan({{900, -1}}, 1000, "text/plain", satisfiable));
  EXPECT_EQ(ReadAll(stream, 64), doc.substr(900));
}

TEST(MemoryStreamTest, WritesGrowTheData) {
  TMemoryStream stream("abc");
  stream.Seek(5, SeekOrigin::Begin);
  EXPECT_EQ(stream.Write("xy", 2), 2);
  EXPECT_EQ(stream.Data(), std::string("abc\0\0xy", 7));
  stream.Seek(1, SeekOrigin::Begin);
  EXPECT_EQ(stream.Write("Z", 1), 1);
  EXPECT_EQ(stream.Data(), std::string("aZc\0\0xy", 7));
  stream.Seek(-1, SeekOrigin::Begin);
  EXPECT_EQ(stream.Write("Q", 1), 0);
  EXPECT_EQ(stream.Size(), 7);
}

}  // namespace
}  // namespace orvel::server
