/*
 * Turns a Message into the bytes of one frame and back, keeping no state between calls.
 * AppendFrame reserves the length word, writes the kind and lets the matching AppendFields add the
 * fields, then fills the length in. On the receiving side, FrameSize tells from the first bytes
 * how long the frame is, and DecodeFrame reads exactly that many through a Reader. Fields carry no
 * tags, so each AppendFields and its case in DecodeFrame must agree on order and widths.
 */
#include "apps/plugin_host_protocol.h"

#include <cstring>
#include <type_traits>

namespace orvel::apps::host_protocol {
namespace {

// The kinds, in the order of the variant's alternatives.
enum Kind : uint8_t {
  // AppendFrame writes the variant's index and DecodeFrame switches on these names, so a new
  // alternative needs the same position in both lists.
  kReady,
  kReport,
  kCallRequest,
  kRequestResult,
  kLastWords,
  kRenderPage,
  kPageResult,
  kDatabaseStatus
};

// The type of `value` sets the width of the field, which is why callers cast a bool to uint8_t
// first.
template <class Number>
void AppendNumber(std::string& out, Number value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

// "abc" takes seven bytes: four of length, three of text.
void AppendBytes(std::string& out, std::string_view bytes) {
  AppendNumber(out, static_cast<uint32_t>(bytes.size()));
  out.append(bytes);
}

// Reads the fields of one frame front to back.
class Reader {
 public:
  // Holds a view only, so the frame's bytes must outlive the reader.
  explicit Reader(std::string_view fields) : rest_(fields) {}

  template <class Number>
  Number ReadNumber() {
    Number value;
    // Copied because a number after a text can start at any address, aligned or not.
    std::memcpy(&value, Take(sizeof value).data(), sizeof value);
    return value;
  }
  bool ReadFlag() { return ReadNumber<uint8_t>() != 0; }
  // Into `text`, whose memory is reused.
  void ReadText(std::string& text) { text.assign(Take(ReadNumber<uint32_t>())); }
  void ExpectEnd() const {
    if (!rest_.empty()) throw ProtocolError("bytes left over in a frame");
  }

 private:
  std::string_view Take(size_t count) {
    // Checked first, as substr would quietly return fewer bytes and ReadNumber would then copy
    // past them.
    if (count > rest_.size()) throw ProtocolError("a frame cut short");
    const std::string_view taken = rest_.substr(0, count);
    rest_.remove_prefix(count);
    return taken;
  }

  std::string_view rest_;
};

// The alternative `Fields` of `message`: the one it holds, its memory kept,
// or a new one.
template <class Fields>
Fields& Alternative(Message& message) {
  // Emplacing anew would free the strings whose capacity the next frame can reuse.
  if (Fields* held = std::get_if<Fields>(&message)) return *held;
  return message.emplace<Fields>();
}

void AppendFields(std::string& out, const Ready& m) { AppendNumber(out, m.pid); }
void AppendFields(std::string& out, const Report& m) { AppendBytes(out, m.text); }
void AppendFields(std::string& out, const CallRequest& m) {
  AppendBytes(out, m.plugin_path);
  AppendBytes(out, m.app_name);
  AppendBytes(out, m.request_path);
  AppendBytes(out, m.request_json);
}
void AppendFields(std::string& out, const RequestResult& m) {
  AppendNumber(out, static_cast<uint8_t>(m.called));
  AppendBytes(out, m.reply);
  AppendNumber(out, static_cast<uint8_t>(m.malformed));
  AppendNumber(out, m.claimed_bytes);
  AppendNumber(out, m.block_bytes);
  AppendNumber(out, m.why_not);
  AppendBytes(out, m.loader_error);
}
void AppendFields(std::string& out, const LastWords& m) { AppendBytes(out, m.reply); }
void AppendFields(std::string& out, const RenderPage& m) {
  AppendBytes(out, m.plugin_path);
  AppendBytes(out, m.app_folder);
  AppendBytes(out, m.app_name);
}
void AppendFields(std::string& out, const PageResult& m) {
  AppendNumber(out, static_cast<uint8_t>(m.failed));
  AppendBytes(out, m.text);
}
void AppendFields(std::string& out, const DatabaseStatus& m) {
  AppendNumber(out, static_cast<uint8_t>(m.open));
  AppendBytes(out, m.text);
}

}  // namespace

void AppendFrame(std::string& out, const Message& message) {
  const size_t start = out.size();
  // A placeholder: the length is known only once the fields are written.
  AppendNumber(out, uint32_t{0});
  AppendNumber(out, static_cast<uint8_t>(message.index()));
  std::visit([&out](const auto& m) { AppendFields(out, m); }, message);
  // Counts the kind and fields but not the length word: a Report of "abc" gives 1 + 4 + 3 = 8, and
  // `out` grows by 12.
  const size_t length = out.size() - start - kLengthBytes;
  if (length > kMaxFrameBytes) {
    // Takes back the partial frame, so frames already in `out` stay intact.
    out.resize(start);
    throw ProtocolError("a message too long for a frame");
  }
  const auto word = static_cast<uint32_t>(length);
  std::memcpy(out.data() + start, &word, sizeof word);
}

std::optional<size_t> FrameSize(std::string_view bytes) {
  if (bytes.size() < kLengthBytes) return std::nullopt;
  uint32_t length;
  std::memcpy(&length, bytes.data(), sizeof length);
  // Refused as soon as the length word is in, before a caller gathers the rest.
  if (length > kMaxFrameBytes) throw ProtocolError("a frame longer than the limit");
  // May exceed bytes.size(); the frame is then still incomplete.
  return kLengthBytes + length;
}

void DecodeFrame(std::string_view frame, Message& into) {
  // A length word of 0 passes FrameSize, which returns 4, and is refused here.
  if (frame.size() < kLengthBytes + 1) throw ProtocolError("a frame without a kind");
  Reader reader(frame.substr(kLengthBytes));
  switch (reader.ReadNumber<uint8_t>()) {
    case kReady: {
      Ready& m = Alternative<Ready>(into);
      m.pid = reader.ReadNumber<int32_t>();
      break;
    }
    case kReport: reader.ReadText(Alternative<Report>(into).text); break;
    case kCallRequest: {
      CallRequest& m = Alternative<CallRequest>(into);
      reader.ReadText(m.plugin_path);
      reader.ReadText(m.app_name);
      reader.ReadText(m.request_path);
      reader.ReadText(m.request_json);
      break;
    }
    case kRequestResult: {
      RequestResult& m = Alternative<RequestResult>(into);
      m.called = reader.ReadFlag();
      reader.ReadText(m.reply);
      m.malformed = reader.ReadFlag();
      m.claimed_bytes = reader.ReadNumber<uint32_t>();
      m.block_bytes = reader.ReadNumber<uint64_t>();
      m.why_not = reader.ReadNumber<uint8_t>();
      reader.ReadText(m.loader_error);
      break;
    }
    case kLastWords: reader.ReadText(Alternative<LastWords>(into).reply); break;
    case kRenderPage: {
      RenderPage& m = Alternative<RenderPage>(into);
      reader.ReadText(m.plugin_path);
      reader.ReadText(m.app_folder);
      reader.ReadText(m.app_name);
      break;
    }
    case kPageResult: {
      PageResult& m = Alternative<PageResult>(into);
      m.failed = reader.ReadFlag();
      reader.ReadText(m.text);
      break;
    }
    case kDatabaseStatus: {
      DatabaseStatus& m = Alternative<DatabaseStatus>(into);
      m.open = reader.ReadFlag();
      reader.ReadText(m.text);
      break;
    }
    default: throw ProtocolError("a frame of an unknown kind");
  }
  // Leftover bytes mean the two ends disagree about this kind's fields.
  reader.ExpectEnd();
}

Message DecodeFrame(std::string_view frame) {
  Message message;
  DecodeFrame(frame, message);
  return message;
}

}  // namespace orvel::apps::host_protocol
