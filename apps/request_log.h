#pragma once
// The request log: the rolling list of the latest GET requests with the time
// each was handled, its decoded path and the reply text of a JSON request.
// The model holds the rows; a window and the headless printer follow it as
// observers.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::apps {

// Identifies one row for as long as it is in the log. A handler holds the id
// of its row across nested loops and looks the row up again each time, so a
// row pushed out meanwhile is simply gone. Ids are never reused.
using RowId = uint64_t;
inline constexpr RowId kNoRow = 0;

struct RequestLogRow {
  RowId id = kNoRow;
  std::string time;      // local time the handler ran, "hh:mm:ss zzz"
  std::string get;       // the request path, decoded twice
  std::string response;  // the reply text of a JSON request, else empty
  // Why a JSON request's reply is empty (no plug-in was called, or it stored
  // nothing), for the text pane; else empty. Not a column of the log.
  std::string note;
};

// Told about every change of the log, with the index the change concerns at
// the moment it happens. The default implementations ignore the change.
class RequestLogObserver {
 public:
  virtual ~RequestLogObserver();
  virtual void RowAdded(size_t index);
  // The row that stood at `index` is gone; later rows moved up by one.
  virtual void RowRemoved(size_t index);
  virtual void RowChanged(size_t index);
  // Every row is gone and nothing is selected.
  virtual void Cleared();
  // `index` is the newly selected row, or -1 when the selected row left.
  // The get-document handler selects its row as its last step, so a printer
  // that prints the row selected here prints each handled row once, complete.
  virtual void SelectionChanged(int index);
};

class RequestLogModel {
 public:
  // The log never holds more rows than this, so its list never grows.
  static constexpr size_t kMaxRows = 16;

  // Adds a row at the end with the current local time and an empty response,
  // dropping the oldest row first when the log is full. The rows live in a
  // ring whose texts keep their capacity, so a steady stream of requests
  // logs without allocating.
  RowId AddRow(std::string_view get = {});
  RowId AddRow(std::chrono::system_clock::time_point time, std::string_view get = {});
  // The setters and Select do nothing when the row has left the log.
  void SetGet(RowId id, std::string_view get);
  void SetResponse(RowId id, std::string_view response);
  void SetNote(RowId id, std::string_view note);
  void Select(RowId id);
  void Clear();

  size_t size() const { return count_; }
  // Throws std::out_of_range for an index at or beyond size().
  const RequestLogRow& Row(size_t index) const;
  // The index of the selected row, or -1.
  int SelectedIndex() const;
  // The row's current index, or -1 when it has left the log. Constant time:
  // the rows hold consecutive ids, oldest first.
  int IndexOf(RowId id) const;

  // Observers are not owned and must be removed before they are destroyed.
  void AddObserver(RequestLogObserver* observer);
  void RemoveObserver(RequestLogObserver* observer);

 private:
  void RemoveFirstRow();
  RequestLogRow& Slot(size_t index) { return rows_[(first_ + index) % kMaxRows]; }

  std::array<RequestLogRow, kMaxRows> rows_;
  size_t first_ = 0;  // slot of the oldest row
  size_t count_ = 0;
  RowId next_id_ = kNoRow + 1;
  RowId selected_ = kNoRow;
  std::vector<RequestLogObserver*> observers_;
};

// Local time as "hh:mm:ss zzz": hours 00-23, minutes, seconds, a blank, and
// the milliseconds as three digits. The local time of the last whole second
// is kept (per thread), so rows logged within one second convert it once.
// Throws std::runtime_error when the time has no local form.
std::string FormatLogTime(std::chrono::system_clock::time_point time);
// The same, replacing the contents of `out` (whose capacity is reused).
void FormatLogTime(std::chrono::system_clock::time_point time, std::string& out);

// Makes a text safe to print on a terminal, so that a request cannot drive
// it: a backslash becomes "\\"; each byte of a control character becomes
// "\xHH" (upper-case hexadecimal) - the C0 controls below 0x20, DEL 0x7F, the
// C1 controls U+0080 to U+009F in their UTF-8 form (terminals read them as
// escape sequences too), and every byte that does not belong to well-formed
// UTF-8 (an 8-bit terminal would read 0x9B as a control). All other text is
// kept as it is.
std::string EscapeForTerminal(std::string_view text);

// The most a column of a headless log line shows, in bytes of its escaped
// text (what reaches the output, so a text of control bytes, four bytes each
// when escaped, is held to the same size). Enough to see which app was asked
// what and how the reply began; and a whole line (three columns, their marks
// and the separators) stays below PIPE_BUF, 4096 bytes, so it reaches a pipe
// in one piece. The window's rows keep their full texts.
inline constexpr size_t kMaxLogColumnBytes = 1024;

// The mark of a cut column at its longest: "...[", twenty digits, " bytes]".
inline constexpr size_t kMaxLogColumnMarkBytes = 31;

// `text` escaped as EscapeForTerminal does. When the escaped text is longer
// than `max_bytes`, it is cut to at most `max_bytes` bytes between two
// escaped units - a whole UTF-8 character, "\\" or one "\xHH" - never
// inside one, and the mark "...[N bytes]" follows, N being the length of
// `text` in bytes (before escaping). A text whose escaped form fits is
// returned whole, without a mark.
std::string EscapeForLogColumn(std::string_view text, size_t max_bytes = kMaxLogColumnBytes);

// Appends what EscapeForLogColumn gives to `out`, for a caller that reuses
// one buffer.
void AppendForLogColumn(std::string& out, std::string_view text, size_t max_bytes = kMaxLogColumnBytes);

// One line of the headless request log, without its line end: the time, the
// Get text and the Response text, each escaped and cut by EscapeForLogColumn,
// joined by tabs.
std::string FormatLogLine(const RequestLogRow& row);

// The Response column of a row that the crash handler prints for a request
// whose plug-in was running when the process died (see
// NonBlockingOutput::SetPendingLine).
inline constexpr std::string_view kCrashedResponseMark = "(crashed)";

// The line that stands in the headless request log for `count` rows that
// were left out because the output did not take them.
std::string FormatDroppedRowsLine(uint64_t count);

}  // namespace orvel::apps
