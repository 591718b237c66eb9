#include "apps/request_log.h"

#include <limits.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "platform/utf8_decode.h"

namespace orvel::apps {
namespace {

// A whole log line - three columns at their longest, two tabs and the line
// end - goes to a pipe in one write (see kMaxLogColumnBytes).
static_assert(3 * (kMaxLogColumnBytes + kMaxLogColumnMarkBytes) + 3 <= PIPE_BUF);

constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kFirstPrintable = 0x20;
// The C1 controls U+0080 to U+009F.
constexpr char32_t kFirstC1 = 0x80;
constexpr char32_t kLastC1 = 0x9F;

// Printable ASCII that the terminal escaping keeps as it is.
bool IsPlainAscii(unsigned char byte) { return byte >= kFirstPrintable && byte < kDelete && byte != '\\'; }

void AppendHexEscape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
}

// Appends `text` escaped (see EscapeForTerminal) to `out`, unit by unit - a
// whole character, an escaped backslash or the escapes of one character or
// byte - while the escaped text stays within `max_bytes`. Returns how many
// bytes of `text` were taken.
size_t AppendEscaped(std::string_view text, size_t max_bytes, std::string& out) {
  const size_t start = out.size();
  const size_t whole = text.size();
  while (!text.empty()) {
    // A run of printable ASCII other than the backslash is kept as it is,
    // one unit per byte, as far as `max_bytes` leaves room.
    const size_t room = max_bytes - (out.size() - start);
    size_t plain = 0;
    while (plain < text.size() && plain < room && IsPlainAscii(static_cast<unsigned char>(text[plain]))) ++plain;
    if (plain > 0) {
      out.append(text.substr(0, plain));
      text.remove_prefix(plain);
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[0]);
    size_t length = 1;  // bytes of `text` in this unit
    bool hex = false;   // each of them written as "\xHH"
    if (byte != '\\') {
      const platform::Utf8Char read = platform::DecodeUtf8(text);
      const char32_t c = read.code_point;
      const bool c0_control = c < kFirstPrintable || c == kDelete;
      const bool c1_control = c >= kFirstC1 && c <= kLastC1;
      // A byte that begins no character is escaped on its own.
      hex = read.length == 0 || c0_control || c1_control;
      length = read.length == 0 ? 1 : read.length;
    }
    const size_t escaped_length = byte == '\\' ? 2 : hex ? 4 * length : length;
    if (out.size() - start + escaped_length > max_bytes) break;
    if (byte == '\\') {
      out += "\\\\";
    } else if (hex) {
      for (size_t i = 0; i < length; ++i) AppendHexEscape(out, static_cast<unsigned char>(text[i]));
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return whole - text.size();
}

}  // namespace

RequestLogObserver::~RequestLogObserver() = default;
void RequestLogObserver::RowAdded(size_t) {}
void RequestLogObserver::RowRemoved(size_t) {}
void RequestLogObserver::RowChanged(size_t) {}
void RequestLogObserver::Cleared() {}
void RequestLogObserver::SelectionChanged(int) {}

RowId RequestLogModel::AddRow(std::string_view get) { return AddRow(std::chrono::system_clock::now(), get); }

RowId RequestLogModel::AddRow(std::chrono::system_clock::time_point time, std::string_view get) {
  // The time is converted before anything changes, so a failure leaves the
  // log as it was. The thread's scratch text keeps its capacity.
  thread_local std::string time_text;
  FormatLogTime(time, time_text);
  if (count_ >= kMaxRows) RemoveFirstRow();
  const RowId id = next_id_++;
  RequestLogRow& row = Slot(count_);
  row.id = id;
  row.time.assign(time_text);
  row.get.assign(get);
  row.response.clear();
  row.note.clear();
  ++count_;
  for (RequestLogObserver* observer : observers_) observer->RowAdded(count_ - 1);
  return id;
}

void RequestLogModel::SetGet(RowId id, std::string_view get) {
  const int index = IndexOf(id);
  if (index < 0) return;
  Slot(static_cast<size_t>(index)).get.assign(get);
  for (RequestLogObserver* observer : observers_) observer->RowChanged(static_cast<size_t>(index));
}

void RequestLogModel::SetResponse(RowId id, std::string_view response) {
  const int index = IndexOf(id);
  if (index < 0) return;
  Slot(static_cast<size_t>(index)).response.assign(response);
  for (RequestLogObserver* observer : observers_) observer->RowChanged(static_cast<size_t>(index));
}

void RequestLogModel::SetNote(RowId id, std::string_view note) {
  const int index = IndexOf(id);
  if (index < 0) return;
  Slot(static_cast<size_t>(index)).note.assign(note);
  for (RequestLogObserver* observer : observers_) observer->RowChanged(static_cast<size_t>(index));
}

void RequestLogModel::Select(RowId id) {
  const int index = IndexOf(id);
  if (index < 0 || selected_ == id) return;
  selected_ = id;
  for (RequestLogObserver* observer : observers_) observer->SelectionChanged(index);
}

void RequestLogModel::Clear() {
  first_ = 0;
  count_ = 0;
  selected_ = kNoRow;
  for (RequestLogObserver* observer : observers_) observer->Cleared();
}

const RequestLogRow& RequestLogModel::Row(size_t index) const {
  if (index >= count_) throw std::out_of_range("request log row");
  return rows_[(first_ + index) % kMaxRows];
}

int RequestLogModel::SelectedIndex() const { return IndexOf(selected_); }

int RequestLogModel::IndexOf(RowId id) const {
  if (id == kNoRow || count_ == 0) return -1;
  const RowId oldest = rows_[first_].id;
  if (id < oldest || id - oldest >= count_) return -1;
  return static_cast<int>(id - oldest);
}

void RequestLogModel::AddObserver(RequestLogObserver* observer) { observers_.push_back(observer); }

void RequestLogModel::RemoveObserver(RequestLogObserver* observer) { std::erase(observers_, observer); }

void RequestLogModel::RemoveFirstRow() {
  const bool was_selected = rows_[first_].id == selected_;
  first_ = (first_ + 1) % kMaxRows;
  --count_;
  for (RequestLogObserver* observer : observers_) observer->RowRemoved(0);
  if (was_selected) {
    selected_ = kNoRow;
    for (RequestLogObserver* observer : observers_) observer->SelectionChanged(-1);
  }
}

std::string FormatLogTime(std::chrono::system_clock::time_point time) {
  std::string text;
  FormatLogTime(time, text);
  return text;
}

void FormatLogTime(std::chrono::system_clock::time_point time, std::string& out) {
  // "hh:mm:ss " of the last second converted; localtime_r and a formatted
  // print cost far more than the rest of logging a row.
  struct CachedSecond {
    std::time_t second = std::numeric_limits<std::time_t>::min();
    char text[9] = {};
  };
  thread_local CachedSecond cached;
  using std::chrono::floor;
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto milliseconds = static_cast<int>(floor<std::chrono::milliseconds>(time - seconds).count());
  const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
  if (whole != cached.second) {
    std::tm local{};
    if (localtime_r(&whole, &local) == nullptr) throw std::runtime_error("The time cannot be shown as local time");
    const int parts[] = {local.tm_hour, local.tm_min, local.tm_sec};
    for (size_t i = 0; i < 3; ++i) {
      cached.text[3 * i] = static_cast<char>('0' + parts[i] / 10);
      cached.text[3 * i + 1] = static_cast<char>('0' + parts[i] % 10);
      cached.text[3 * i + 2] = i < 2 ? ':' : ' ';
    }
    cached.second = whole;
  }
  out.assign(cached.text, sizeof cached.text);
  out.push_back(static_cast<char>('0' + milliseconds / 100));
  out.push_back(static_cast<char>('0' + milliseconds / 10 % 10));
  out.push_back(static_cast<char>('0' + milliseconds % 10));
}

std::string EscapeForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(text, std::string::npos, out);
  return out;
}

void AppendForLogColumn(std::string& out, std::string_view text, size_t max_bytes) {
  const size_t taken = AppendEscaped(text, max_bytes, out);
  if (taken < text.size()) {
    out += "...[";
    out += std::to_string(text.size());
    out += " bytes]";
  }
}

std::string EscapeForLogColumn(std::string_view text, size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + kMaxLogColumnMarkBytes);
  AppendForLogColumn(out, text, max_bytes);
  return out;
}

std::string FormatLogLine(const RequestLogRow& row) {
  std::string line = EscapeForLogColumn(row.time);
  line.push_back('\t');
  line += EscapeForLogColumn(row.get);
  line.push_back('\t');
  line += EscapeForLogColumn(row.response);
  return line;
}

std::string FormatDroppedRowsLine(uint64_t count) {
  return "... " + std::to_string(count) + (count == 1 ? " request log row was" : " request log rows were") +
         " dropped: the output was not being read";
}

}  // namespace orvel::apps
