/*
 * Checks the request log from its rows to its printed line. The model tests address rows by id,
 * and check the rows by position together with the exact order of the notifications an observer
 * gets. The other tests cover the text functions: the local time with milliseconds, the escaping
 * of bytes a terminal would act on, the cut of a long column, and the line that joins time,
 * request and response with tabs. The column test takes EscapeForTerminal as its reference, so a
 * change to the escaping shows in both.
 */
#include "apps/request_log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvel::apps {
namespace {

// Writes each notification as a short text, in order.
class RecordingObserver : public RequestLogObserver {
 public:
  void RowAdded(size_t index) override { events.push_back("added " + std::to_string(index)); }
  void RowRemoved(size_t index) override { events.push_back("removed " + std::to_string(index)); }
  void RowChanged(size_t index) override { events.push_back("changed " + std::to_string(index)); }
  void Cleared() override { events.push_back("cleared"); }
  void SelectionChanged(int index) override { events.push_back("selected " + std::to_string(index)); }
  std::vector<std::string> events;
};

// Adding rows notifies the observer too, so tests that compare events clear them after their
// setup.
class RequestLogModelTest : public ::testing::Test {
 protected:
  RequestLogModelTest() { log.AddObserver(&observer); }
  // The observer is declared after the log and so destroyed before it; without this the log would
  // be left with a pointer to a dead observer.
  ~RequestLogModelTest() override { log.RemoveObserver(&observer); }

  // Adds rows whose Get texts are "1", "2", ... and returns their ids.
  std::vector<RowId> AddNumbered(int count) {
    std::vector<RowId> ids;
    for (int i = 1; i <= count; ++i) ids.push_back(log.AddRow(std::to_string(i)));
    return ids;
  }

  RequestLogModel log;
  RecordingObserver observer;
};

TEST_F(RequestLogModelTest, SeventeenthRowPushesOutTheFirst) {
  const std::vector<RowId> ids = AddNumbered(16);
  EXPECT_EQ(log.size(), RequestLogModel::kMaxRows);
  observer.events.clear();

  const RowId last = log.AddRow("17");
  EXPECT_EQ(log.size(), RequestLogModel::kMaxRows);
  EXPECT_EQ(log.Row(0).get, "2");
  EXPECT_EQ(log.Row(15).get, "17");
  EXPECT_EQ(log.IndexOf(last), 15);
  EXPECT_EQ(log.IndexOf(ids[0]), -1);
  // The removal is reported first: an observer that mirrors the rows drops index 0, has 15 left,
  // and the new row then lands at index 15.
  EXPECT_EQ(observer.events, (std::vector<std::string>{"removed 0", "added 15"}));
}

TEST_F(RequestLogModelTest, WritesToAVanishedRowAreIgnored) {
  const RowId first = log.AddRow();
  // With the row above these make 17, one more than the log holds, so the first is gone.
  AddNumbered(16);
  observer.events.clear();

  log.SetGet(first, "late get");
  log.SetResponse(first, "late response");
  log.Select(first);
  EXPECT_TRUE(observer.events.empty());
  EXPECT_EQ(log.SelectedIndex(), -1);
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_NE(log.Row(i).get, "late get");
    EXPECT_EQ(log.Row(i).response, "");
  }
}

TEST_F(RequestLogModelTest, SettersChangeOnlyTheirRow) {
  const std::vector<RowId> ids = AddNumbered(3);
  observer.events.clear();
  log.SetGet(ids[1], "/{}");
  log.SetResponse(ids[1], "reply");
  EXPECT_EQ(log.Row(1).get, "/{}");
  EXPECT_EQ(log.Row(1).response, "reply");
  EXPECT_EQ(log.Row(0).get, "1");
  EXPECT_EQ(log.Row(2).response, "");
  EXPECT_EQ(observer.events, (std::vector<std::string>{"changed 1", "changed 1"}));
}

TEST_F(RequestLogModelTest, SelectionFollowsItsRowAndLeavesWithIt) {
  const std::vector<RowId> ids = AddNumbered(2);
  EXPECT_EQ(log.SelectedIndex(), -1);
  log.Select(ids[1]);
  EXPECT_EQ(log.SelectedIndex(), 1);

  AddNumbered(14);  // full; nothing dropped yet
  log.AddRow();     // drops row "1": the selected row moves up
  EXPECT_EQ(log.SelectedIndex(), 0);

  observer.events.clear();
  log.AddRow();  // drops the selected row
  EXPECT_EQ(log.SelectedIndex(), -1);
  // The selection is given up after its row is removed and before the new row is announced.
  EXPECT_EQ(observer.events, (std::vector<std::string>{"removed 0", "selected -1", "added 15"}));
}

TEST_F(RequestLogModelTest, ClearEmptiesAndIdsAreNotReused) {
  const std::vector<RowId> ids = AddNumbered(3);
  log.Select(ids[2]);
  observer.events.clear();
  log.Clear();
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(log.SelectedIndex(), -1);
  // A row was selected, yet no "selected -1" is sent: an observer has to take Cleared as the end
  // of the selection as well.
  EXPECT_EQ(observer.events, std::vector<std::string>{"cleared"});

  const RowId fresh = log.AddRow("new");
  // The fresh row stands at index 0, where ids[0] once stood. If ids started again after Clear,
  // this late write would land in it.
  log.SetResponse(ids[0], "stale");
  EXPECT_EQ(log.Row(0).response, "");
  EXPECT_NE(fresh, ids[0]);
}

// The rows live in a ring: long after it has wrapped, ids still find their
// rows, and ids of rows gone (also by Clear) find none.
TEST_F(RequestLogModelTest, IdsFindTheirRowsAfterTheRingHasWrapped) {
  const std::vector<RowId> ids = AddNumbered(40);
  // Of 40 rows the last 16 stay, so 24 are gone: row 0 is the 25th, ids[24], and ids[23] is the
  // newest id that finds nothing.
  EXPECT_EQ(log.Row(0).get, "25");
  EXPECT_EQ(log.Row(15).get, "40");
  EXPECT_EQ(log.IndexOf(ids[24]), 0);
  EXPECT_EQ(log.IndexOf(ids[39]), 15);
  EXPECT_EQ(log.IndexOf(ids[23]), -1);
  // A position past the end throws, unlike an unknown id, for which IndexOf returns -1.
  EXPECT_THROW(log.Row(16), std::out_of_range);

  log.Clear();
  EXPECT_EQ(log.IndexOf(ids[39]), -1);
  const RowId fresh = log.AddRow("fresh");
  EXPECT_EQ(log.IndexOf(fresh), 0);
  EXPECT_EQ(log.Row(0).get, "fresh");
  EXPECT_EQ(log.Row(0).response, "");
}

// The text of a whole second is kept between calls; the milliseconds and the
// next second must still come out right.
TEST(FormatLogTimeTest, CallsWithinOneSecondAndAcrossIt) {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 5;
  local.tm_mday = 1;
  local.tm_hour = 12;
  local.tm_min = 59;
  local.tm_sec = 59;
  // With -1 mktime works out itself whether daylight saving time applies; a fixed value could
  // shift the hour. As mktime reads the fields as local time, the expected texts do not depend on
  // the machine's time zone.
  local.tm_isdst = -1;
  const auto second = std::chrono::system_clock::from_time_t(std::mktime(&local));
  EXPECT_EQ(FormatLogTime(second + std::chrono::milliseconds(7)), "12:59:59 007");
  EXPECT_EQ(FormatLogTime(second + std::chrono::milliseconds(998)), "12:59:59 998");
  EXPECT_EQ(FormatLogTime(second + std::chrono::milliseconds(1000)), "13:00:00 000");
  // Back to the earlier second after a later one: the kept text has to be replaced whenever the
  // second differs, not only when it grows.
  EXPECT_EQ(FormatLogTime(second + std::chrono::milliseconds(120)), "12:59:59 120");
}

TEST(FormatLogTimeTest, LocalHoursMinutesSecondsAndMilliseconds) {
  struct TimeCase {
    const char* label;
    int hour, minute, second, millisecond;
    std::string expected;
  };
  const TimeCase cases[] = {
      {"padded", 9, 5, 7, 45, "09:05:07 045"},
      {"afternoon, no padding", 23, 59, 58, 999, "23:59:58 999"},
      {"midnight", 0, 0, 0, 0, "00:00:00 000"},
  };
  for (const TimeCase& c : cases) {
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 15;
    local.tm_hour = c.hour;
    local.tm_min = c.minute;
    local.tm_sec = c.second;
    local.tm_isdst = -1;
    const auto time = std::chrono::system_clock::from_time_t(std::mktime(&local)) +
                      std::chrono::milliseconds(c.millisecond);
    EXPECT_EQ(FormatLogTime(time), c.expected) << c.label;
  }
}

// Valid UTF-8 passes unchanged except for the C1 controls, U+0080 to U+009F, and each byte that is
// not part of a valid sequence is escaped by itself. The backslash is doubled so that a literal
// \x1B in the input, shown as \\x1B, cannot be taken for an escaped control byte.
TEST(EscapeForTerminalTest, ControlsAndBackslashesAreEscaped) {
  struct EscapeCase {
    const char* label;
    std::string input;
    std::string expected;
  };
  // Some literals are split, as in "\x9B" "2J", because a hex escape in C++ takes in all the hex
  // digits that follow it.
  const EscapeCase cases[] = {
      {"plain", "/index.htm?{\"m\":1}", "/index.htm?{\"m\":1}"},
      {"backslash", "C:\\x", "C:\\\\x"},
      {"escape sequence", "\x1B[2J", "\\x1B[2J"},
      {"tab and line ends", "a\tb\r\n", "a\\x09b\\x0D\\x0A"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"DEL", "\x7F", "\\x7F"},
      {"space and tilde kept", " ~", " ~"},
      {"UTF-8 kept", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"C1 control in UTF-8", "\xC2\x9B" "2J", "\\xC2\\x9B2J"},
      {"first character after C1 kept", "\xC2\xA0", "\xC2\xA0"},
      {"stray 8-bit control byte", "\x9B" "2J", "\\x9B2J"},
      {"truncated sequence at the end", "a\xE4\xB8", "a\\xE4\\xB8"},
      {"overlong form", "\xC0\xAF", "\\xC0\\xAF"},
      {"encoded surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"overlong 3-byte", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF", "\\xF0\\x8F\\xBF\\xBF"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"lead byte above F4", "\xF5\x80", "\\xF5\\x80"},
      {"cut short before ASCII", "\xE2\x82z", "\\xE2\\x82z"},
      {"cut short before a backslash", "\xE2\\", "\\xE2\\\\"},
      {"last before surrogates kept", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"highest code point kept", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(EscapeForTerminal(c.input), c.expected) << c.label;
  }
}

TEST(FormatLogLineTest, JoinsEscapedTextsWithTabs) {
  const RequestLogRow row{1, "12:00:00 001", "/a\tb", "line\nbreak", {}};
  // The tab and line end inside the texts come out escaped, so the real tabs are the column
  // borders and one row stays one line.
  EXPECT_EQ(FormatLogLine(row), "12:00:00 001\t/a\\x09b\tline\\x0Abreak");
}

// A column is cut between escaped units, so what is shown before the mark is
// always a prefix of the whole escaped text.
TEST(EscapeForLogColumnTest, LongColumnsAreCutBetweenEscapedUnitsAndMarked) {
  // The bound counts escaped bytes, the mark counts input bytes. "abcde" and an ESC make 5 + 4 = 9
  // escaped bytes, over 8, so the ESC is left out whole and the mark says 6. For "abc" and a C1
  // control the first escape alone would fit, 3 + 4 = 7, but both belong to one character and go
  // together.
  constexpr size_t kBound = 8;
  struct CutCase {
    const char* label;
    std::string input;
    std::string expected;
  };
  const CutCase cases[] = {
      {"empty", "", ""},
      {"short", "abc", "abc"},
      {"exactly at the bound", "abcdefgh", "abcdefgh"},
      {"one byte over", "abcdefghi", "abcdefgh...[9 bytes]"},
      {"two-byte character across the bound", "abcdefg\xC3\xA9", "abcdefg...[9 bytes]"},
      {"four-byte character across the bound", "abcdef\xF0\x9F\x98\x80", "abcdef...[10 bytes]"},
      {"two-byte character ending at the bound", "abcdef\xC3\xA9", "abcdef\xC3\xA9"},
      {"escape across the bound", "abcde\x1B", "abcde...[6 bytes]"},
      {"escape ending at the bound", "abcd\x1B", "abcd\\x1B"},
      {"escaped backslash across the bound", "abcdefg\\", "abcdefg...[8 bytes]"},
      {"C1 control: both escapes or neither", "abc\xC2\x9B", "abc...[5 bytes]"},
      {"stray bytes escaped one by one", "abcd\x9B\x9B", "abcd\\x9B...[6 bytes]"},
  };
  for (const CutCase& c : cases) {
    const std::string cut = EscapeForLogColumn(c.input, kBound);
    EXPECT_EQ(cut, c.expected) << c.label;
    // Without a mark find returns npos and substr keeps the whole text. No input in the table
    // contains the mark's opening itself.
    const std::string shown = cut.substr(0, cut.find("...["));
    EXPECT_LE(shown.size(), kBound) << c.label;
    EXPECT_TRUE(EscapeForTerminal(c.input).starts_with(shown)) << c.label;
    // Appended to a buffer already longer than the bound, the column is cut
    // by its own length alone.
    const std::string before = "a buffer longer than the bound: ";
    std::string appended = before;
    AppendForLogColumn(appended, c.input, kBound);
    EXPECT_EQ(appended, before + c.expected) << c.label;
  }
}

// A reply of tens of kilobytes, all of it control bytes that grow fourfold
// when escaped, still makes a line that fits one pipe write.
TEST(FormatLogLineTest, EachColumnIsCutToTheBoundAndTheLineFitsOnePipeWrite) {
  const std::string get = "/" + std::string(60000, 'g');
  const std::string response(57344, '\x01');
  const RequestLogRow row{1, "12:00:00 001", get, response, {}};
  const std::string line = FormatLogLine(row);
  const std::string expected_get = get.substr(0, kMaxLogColumnBytes) + "...[60001 bytes]";
  std::string expected_response;
  // Each \x01 becomes four bytes, so a quarter of the bound is the number of whole escapes that
  // fit.
  for (size_t i = 0; i < kMaxLogColumnBytes / 4; ++i) expected_response += "\\x01";
  expected_response += "...[57344 bytes]";
  EXPECT_EQ(line, "12:00:00 001\t" + expected_get + "\t" + expected_response);
  // The 1 stands for the line end. 4096 is PIPE_BUF on Linux, the size up to which a write to a
  // pipe is not mixed with those of other writers.
  EXPECT_LT(line.size() + 1, 4096u);
}

}  // namespace
}  // namespace orvel::apps
