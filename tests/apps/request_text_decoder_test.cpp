/*
 * Checks the decoded text and the malformed-escape reports of DecodeRequestText side by side. A
 * table covers single passes, each row with its own notifier, and two further tests feed the first
 * result back in to show what a second pass changes. Since a report carries the text decoded
 * before the bad escape, the checks fix where each escape was met as well as how many there were.
 */
#include "apps/request_text_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel::apps {
namespace {

// Keeps the text handed over for each malformed escape.
class RecordingNotifier : public DecodeNotifier {
 public:
  // Stores an owned copy, so the report stays valid whatever later happens to the viewed buffer.
  void MalformedEscape(std::string_view decoded_so_far) override { reports.emplace_back(decoded_so_far); }
  std::vector<std::string> reports;
};

struct DecodeCase {
  const char* label;
  std::string input;
  // A std::string with an explicit length can hold a NUL: "a\0b" counts three bytes, where a C
  // string would end after "a".
  std::string expected;
  std::vector<std::string> reports;
};

// U+FFFD in UTF-8. Each surrogate half becomes one of these, so a pair gives six bytes.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(RequestTextDecoderTest, DecodesEscapesAndReportsMalformedOnes) {
  // A malformed group is dropped whole: "%U0041" loses "%U0" and leaves "041", while "%u0g41"
  // loses all six characters. A short last group can still count: "%u123" reads 0x12 and 0x3,
  // giving U+1203.
  const DecodeCase cases[] = {
      {"empty", "", "", {}},
      {"plain text unchanged, plus kept", "/a+b c/{x}", "/a+b c/{x}", {}},
      {"byte escape", "%41", "A", {}},
      {"lower-case hex", "%4a", "J", {}},
      {"upper-case hex", "%4A", "J", {}},
      {"NUL byte", "a%00b", std::string("a\0b", 3), {}},
      {"high byte", "%FF", "\xFF", {}},
      {"one pass of a double escape", "%2541", "%41", {}},
      {"one digit at the end", "x%4", "x\x04", {}},
      {"percent at the end", "ab%", "ab", {"ab"}},
      {"lone percent", "%", "", {""}},
      {"bad digits dropped, rest goes on", "x%zzA", "xA", {"x"}},
      {"one bad digit", "%4gB", "B", {""}},
      {"sign in the group", "%+1", "", {""}},
      {"blank in the group", "% 1z", "z", {""}},
      {"one bad char at the end", "%z", "", {""}},
      {"capital U is a byte escape", "%U0041", "041", {""}},
      {"unicode ASCII", "%u0041", "A", {}},
      {"unicode two-byte", "%u00e9", "\xC3\xA9", {}},
      {"unicode three-byte", "%u4E2D", "\xE4\xB8\xAD", {}},
      {"unicode NUL", "%u0000", std::string(1, '\0'), {}},
      {"surrogate pair gives two replacements", "%uD83D%uDE00", kReplacement + kReplacement, {}},
      {"lone low surrogate", "%uDC00x", kReplacement + "x", {}},
      {"unicode cut after two digits", "a%u12", "a", {"a"}},
      {"unicode cut after u", "a%u", "a", {"a"}},
      {"unicode with three digits left reads one-digit low byte", "%u123", "\xE1\x88\x83", {}},
      {"unicode bad high", "%uzz41B", "B", {""}},
      {"unicode bad low", "%u00zzB", "B", {""}},
      {"unicode bad digit swallows five", "%u0g41%41", "A", {""}},
      {"several malformed escapes in turn", "a%zzb%", "ab", {"a", "ab"}},
  };
  for (const DecodeCase& c : cases) {
    RecordingNotifier notifier;
    EXPECT_EQ(DecodeRequestText(c.input, notifier), c.expected) << c.label;
    EXPECT_EQ(notifier.reports, c.reports) << c.label;
  }
}

TEST(RequestTextDecoderTest, TwoPassesDecodeADoubleEscape) {
  RecordingNotifier notifier;
  const std::string input = "/%257B%2522m%2522:1%257D";
  const std::string once = DecodeRequestText(input, notifier);
  EXPECT_EQ(once, "/%7B%22m%22:1%7D");
  // The notifier is shared by both passes, so the final check covers both. "%257B" becomes "%7B",
  // then "{".
  const std::string twice = DecodeRequestText(once, notifier);
  EXPECT_EQ(twice, "/{\"m\":1}");
  EXPECT_TRUE(notifier.reports.empty());
}

TEST(RequestTextDecoderTest, LiteralPercentFromTheFirstPassIsReadAgain) {
  RecordingNotifier notifier;
  const std::string once = DecodeRequestText(std::string("/100%25"), notifier);
  EXPECT_EQ(once, "/100%");
  // The "%" made from "%25" now ends the input without digits, so it is dropped and reported after
  // "/100".
  EXPECT_EQ(DecodeRequestText(once, notifier), "/100");
  EXPECT_EQ(notifier.reports, std::vector<std::string>{"/100"});
}

}  // namespace
}  // namespace orvel::apps
