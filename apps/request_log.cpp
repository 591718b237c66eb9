#include "apps/request_log.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace orvel::apps {
namespace {

constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kFirstPrintable = 0x20;
// The UTF-8 lead byte of U+0080 to U+00BF; the C1 controls are the first
// 32 of these, with continuation bytes 0x80 to 0x9F.
constexpr unsigned char kC1Lead = 0xC2;
constexpr unsigned char kLastC1Continuation = 0x9F;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at the start of `text`
// (RFC 3629 section 4: shortest form, no surrogates, at most U+10FFFF), or 0
// when its first byte does not begin one.
size_t Utf8SequenceLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  size_t length = 0;
  // The range of the second byte depends on the lead byte (RFC 3629 section 4).
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_min = 0xA0;
    if (lead == 0xED) second_max = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_min = 0x90;
    if (lead == 0xF4) second_max = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < second_min || second > second_max) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!IsContinuation(static_cast<unsigned char>(text[i]))) return 0;
  }
  return length;
}

void AppendHexEscape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
}

}  // namespace

RequestLogObserver::~RequestLogObserver() = default;
void RequestLogObserver::RowAdded(size_t) {}
void RequestLogObserver::RowRemoved(size_t) {}
void RequestLogObserver::RowChanged(size_t) {}
void RequestLogObserver::Cleared() {}
void RequestLogObserver::SelectionChanged(int) {}

RowId RequestLogModel::AddRow(std::string get) {
  return AddRow(std::chrono::system_clock::now(), std::move(get));
}

RowId RequestLogModel::AddRow(std::chrono::system_clock::time_point time, std::string get) {
  std::string time_text = FormatLogTime(time);
  if (rows_.size() >= kMaxRows) RemoveFirstRow();
  const RowId id = next_id_++;
  rows_.push_back(RequestLogRow{id, std::move(time_text), std::move(get), {}});
  for (RequestLogObserver* observer : observers_) observer->RowAdded(rows_.size() - 1);
  return id;
}

void RequestLogModel::SetGet(RowId id, std::string get) {
  const int index = IndexOf(id);
  if (index < 0) return;
  rows_[static_cast<size_t>(index)].get = std::move(get);
  for (RequestLogObserver* observer : observers_) observer->RowChanged(static_cast<size_t>(index));
}

void RequestLogModel::SetResponse(RowId id, std::string response) {
  const int index = IndexOf(id);
  if (index < 0) return;
  rows_[static_cast<size_t>(index)].response = std::move(response);
  for (RequestLogObserver* observer : observers_) observer->RowChanged(static_cast<size_t>(index));
}

void RequestLogModel::Select(RowId id) {
  const int index = IndexOf(id);
  if (index < 0 || selected_ == id) return;
  selected_ = id;
  for (RequestLogObserver* observer : observers_) observer->SelectionChanged(index);
}

void RequestLogModel::Clear() {
  rows_.clear();
  selected_ = kNoRow;
  for (RequestLogObserver* observer : observers_) observer->Cleared();
}

int RequestLogModel::SelectedIndex() const { return IndexOf(selected_); }

int RequestLogModel::IndexOf(RowId id) const {
  if (id == kNoRow) return -1;
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

void RequestLogModel::AddObserver(RequestLogObserver* observer) { observers_.push_back(observer); }

void RequestLogModel::RemoveObserver(RequestLogObserver* observer) { std::erase(observers_, observer); }

void RequestLogModel::RemoveFirstRow() {
  const bool was_selected = rows_.front().id == selected_;
  rows_.pop_front();
  for (RequestLogObserver* observer : observers_) observer->RowRemoved(0);
  if (was_selected) {
    selected_ = kNoRow;
    for (RequestLogObserver* observer : observers_) observer->SelectionChanged(-1);
  }
}

std::string FormatLogTime(std::chrono::system_clock::time_point time) {
  using std::chrono::floor;
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto milliseconds = floor<std::chrono::milliseconds>(time - seconds).count();
  const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  if (localtime_r(&whole, &local) == nullptr) throw std::runtime_error("The time cannot be shown as local time");
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d %03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(milliseconds));
  return text;
}

std::string EscapeForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    if (byte == '\\') {
      out += "\\\\";
      text.remove_prefix(1);
      continue;
    }
    const size_t length = Utf8SequenceLength(text);
    const bool c0_control = length == 1 && (byte < kFirstPrintable || byte == kDelete);
    const bool c1_control =
        length == 2 && byte == kC1Lead && static_cast<unsigned char>(text[1]) <= kLastC1Continuation;
    if (length == 0) {
      AppendHexEscape(out, byte);
      text.remove_prefix(1);
    } else if (c0_control || c1_control) {
      for (size_t i = 0; i < length; ++i) AppendHexEscape(out, static_cast<unsigned char>(text[i]));
      text.remove_prefix(length);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

std::string FormatLogLine(const RequestLogRow& row) {
  std::string line = EscapeForTerminal(row.time);
  line.push_back('\t');
  line += EscapeForTerminal(row.get);
  line.push_back('\t');
  line += EscapeForTerminal(row.response);
  return line;
}

}  // namespace orvel::apps
