#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/atomic_file_write.h"
#include "platform/int_text.h"
#include "platform/regular_file.h"
#include "platform/unique_fd.h"

namespace orvel::platform {

namespace {

// Section names, keys and values are trimmed of spaces, tabs and a CR.
constexpr std::string_view kBlanks = " \t\r";
std::string_view Trim(std::string_view text) { return TrimCharacters(text, kBlanks); }

// One line of the file: [begin, text_end) is its text, [text_end, end) its
// line end ("\n", "\r\n", or nothing for a last line without one).
struct LineSpan {
  std::size_t begin;
  std::size_t text_end;
  std::size_t end;
};

// A UTF-8 byte-order mark, which editors may put before the first line. It
// belongs to no line: it is skipped when reading and kept when writing.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::vector<LineSpan> SplitLines(std::string_view content) {
  std::vector<LineSpan> lines;
  std::size_t begin = content.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  while (begin < content.size()) {
    std::size_t newline = content.find('\n', begin);
    if (newline == std::string_view::npos) {
      lines.push_back({begin, content.size(), content.size()});
      break;
    }
    std::size_t text_end = newline > begin && content[newline - 1] == '\r' ? newline - 1 : newline;
    lines.push_back({begin, text_end, newline + 1});
    begin = newline + 1;
  }
  return lines;
}

// The name of a "[Name]" line, or nullopt for any other line.
std::optional<std::string_view> SectionName(std::string_view line) {
  std::string_view trimmed = Trim(line);
  if (!trimmed.starts_with('[')) return std::nullopt;
  std::size_t close = trimmed.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(trimmed.substr(1, close - 1));
}

struct Entry {
  std::string_view key;
  std::string_view value;
  // Offset within the line where the value's text starts (after "=" and blanks).
  std::size_t value_offset;
};

// The entry of a "key=value" line, or nullopt for a comment or other line.
// Section lines are recognised by the caller first.
std::optional<Entry> EntryOf(std::string_view line) {
  std::string_view trimmed = Trim(line);
  if (trimmed.starts_with(';')) return std::nullopt;
  std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::size_t value_offset = line.find_first_not_of(kBlanks, equals + 1);
  if (value_offset == std::string_view::npos) value_offset = line.size();
  return Entry{Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)), value_offset};
}

// Where a section and key stand in the file's lines.
struct Location {
  std::optional<std::size_t> section;  // the first section of the name
  std::optional<std::size_t> key;      // the first entry of the key inside it
  std::size_t section_last = 0;        // the section's last non-blank line
};

Location Locate(std::string_view content, const std::vector<LineSpan>& lines,
                std::string_view section, std::string_view key) {
  Location where;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = content.substr(lines[i].begin, lines[i].text_end - lines[i].begin);
    if (std::optional<std::string_view> name = SectionName(line)) {
      if (where.section) break;  // the end of the section we are in
      if (EqualsIgnoringAsciiCase(*name, section)) {
        where.section = i;
        where.section_last = i;
      }
      continue;
    }
    if (!where.section) continue;
    if (!Trim(line).empty()) where.section_last = i;
    if (!where.key) {
      std::optional<Entry> entry = EntryOf(line);
      if (entry && EqualsIgnoringAsciiCase(entry->key, key)) where.key = i;
    }
  }
  return where;
}

// The line end the file uses: that of its first line, CR LF when it has none.
std::string_view LineEndOf(std::string_view content) {
  std::size_t newline = content.find('\n');
  if (newline == std::string_view::npos) return "\r\n";
  return newline > 0 && content[newline - 1] == '\r' ? "\r\n" : "\n";
}

// The file's content with `key` in `section` set to `value` (see WriteString).
std::string UpdatedContent(std::string_view content, std::string_view section, std::string_view key,
                           std::string_view value) {
  std::vector<LineSpan> lines = SplitLines(content);
  Location where = Locate(content, lines, section, key);
  std::string_view eol = LineEndOf(content);
  std::string entry_line = std::string(key) + "=" + std::string(value) + std::string(eol);

  std::size_t replace_begin = content.size();
  std::size_t replace_end = content.size();
  std::string insertion;
  if (where.key) {
    const LineSpan& line = lines[*where.key];
    std::string_view text = content.substr(line.begin, line.text_end - line.begin);
    replace_begin = line.begin + EntryOf(text)->value_offset;
    replace_end = line.text_end;
    insertion = value;
  } else if (where.section) {
    // Added lines always end with a line end; a last line without one gets it first.
    const LineSpan& last = lines[where.section_last];
    replace_begin = replace_end = last.end;
    if (last.end == last.text_end) insertion = eol;
    insertion += entry_line;
  } else {
    if (!content.empty() && content != kByteOrderMark && !content.ends_with('\n')) insertion = eol;
    insertion.append("[").append(section).append("]").append(eol).append(entry_line);
  }
  std::string updated;
  updated.reserve(content.size() + insertion.size());
  updated.append(content.substr(0, replace_begin));
  updated.append(insertion);
  updated.append(content.substr(replace_end));
  return updated;
}

// What reading a file gave: its bytes (at most the limit asked for) and its
// number of links, or the system's error number.
struct FileContent {
  int error = 0;
  std::string bytes;
  nlink_t links = 0;
};

// Reads at most `limit` bytes of an open file; the error number on failure.
int ReadUpTo(int fd, std::size_t limit, std::size_t expected, std::string& bytes) {
  constexpr std::size_t kChunk = 64 * 1024;
  // The first read asks for the size the file had when it was opened and one
  // byte more; after a short read, one byte is enough to see the end. So a
  // small file costs no 64 KiB buffer; a file that grew is read in chunks.
  std::size_t chunk = std::min(kChunk, expected + 1);
  while (bytes.size() < limit) {
    std::size_t old_size = bytes.size();
    std::size_t want = std::min(chunk, limit - old_size);
    bytes.resize(old_size + want);
    ssize_t got = ::read(fd, bytes.data() + old_size, want);
    int error = got < 0 ? errno : 0;
    bytes.resize(old_size + (got > 0 ? static_cast<std::size_t>(got) : 0));
    chunk = got >= 0 && static_cast<std::size_t>(got) < want ? 1 : kChunk;
    if (got == 0) break;
    if (error != 0 && error != EINTR) return error;
  }
  return 0;
}

// Opens `path` with `flags` without blocking (platform::OpenFile) and reads at
// most `limit` bytes of it. Anything but a regular file is refused unread:
// a folder with EISDIR, a FIFO, socket or device with EINVAL.
FileContent ReadRegularFile(const std::string& path, int flags, std::size_t limit) {
  FileContent file;
  const FoundFile found = OpenFile(path, flags);
  if (found.kind == FileKind::RegularFile) {
    file.links = found.info.st_nlink;
    file.error = ReadUpTo(found.fd.Get(), limit, static_cast<std::size_t>(found.info.st_size), file.bytes);
  } else if (found.kind == FileKind::Folder) {
    file.error = EISDIR;
  } else if (found.kind == FileKind::Other) {
    file.error = EINVAL;
  } else {
    file.error = found.error;
  }
  return file;
}

[[noreturn]] void ThrowSystemError(int error, const std::string& path) {
  throw std::system_error(error, std::generic_category(), path);
}

// Refuses to replace a file that has other names besides `path`.
[[noreturn]] void ThrowLinkedFile(const std::string& path, nlink_t links) {
  throw std::system_error(EMLINK, std::generic_category(),
                          path + " (" + std::to_string(links) +
                              " links: rewritten, it would leave its other names holding the old settings, "
                              "to be served as ordinary files; remove the other links)");
}

void RejectLineBreaks(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    throw std::invalid_argument("a profile name or value cannot hold a line break");
  }
}

// The file a write should replace: the final target when `path` is a symbolic
// link (so the link stays a link), else `path` itself.
std::string WriteTarget(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

}  // namespace

std::vector<ProfileLine> ProfileLines(std::string_view content) {
  std::vector<ProfileLine> lines;
  for (const LineSpan& span : SplitLines(content)) {
    const std::string_view text = content.substr(span.begin, span.text_end - span.begin);
    ProfileLine line{.number = lines.size() + 1, .kind = ProfileLine::Kind::kOther, .name = {}, .value = {},
                     .text = Trim(text)};
    if (line.text.empty()) {
      line.kind = ProfileLine::Kind::kBlank;
    } else if (std::optional<std::string_view> name = SectionName(text)) {
      line.kind = ProfileLine::Kind::kSection;
      line.name = *name;
    } else if (line.text.starts_with(';')) {
      line.kind = ProfileLine::Kind::kComment;
    } else if (std::optional<Entry> entry = EntryOf(text)) {
      line.kind = ProfileLine::Kind::kEntry;
      line.name = entry->key;
      line.value = entry->value;
    }
    lines.push_back(line);
  }
  return lines;
}

const ProfileLine* FindProfileEntry(const std::vector<ProfileLine>& lines, std::string_view section,
                                    std::string_view key) {
  bool inside = false;
  for (const ProfileLine& line : lines) {
    if (line.kind == ProfileLine::Kind::kSection) {
      if (inside) return nullptr;  // only the first section of the name counts
      inside = EqualsIgnoringAsciiCase(line.name, section);
    } else if (inside && line.kind == ProfileLine::Kind::kEntry && EqualsIgnoringAsciiCase(line.name, key)) {
      return &line;
    }
  }
  return nullptr;
}

std::optional<std::string> Profile::ReadValue(std::string_view section, std::string_view key) const {
  std::string content;
  if (ReadContent(content)) return std::nullopt;
  const std::vector<ProfileLine> lines = ProfileLines(content);
  const ProfileLine* entry = FindProfileEntry(lines, section, key);
  if (entry == nullptr) return std::nullopt;
  return std::string(entry->value);
}

std::error_code Profile::ReadError() const {
  std::string content;
  return ReadContent(content);
}

std::error_code Profile::ReadContent(std::string& content) const {
  // Read whole (up to the limit), so that an error past the first bytes counts too.
  FileContent file = ReadRegularFile(path_, O_RDONLY, kMaxProfileBytes);
  if (file.error != 0) {
    content.clear();
    return std::error_code(file.error, std::generic_category());
  }
  content = std::move(file.bytes);
  return {};
}

std::string Profile::ReadString(std::string_view section, std::string_view key,
                                std::string_view fallback) const {
  std::optional<std::string> value = ReadValue(section, key);
  return value ? std::move(*value) : std::string(fallback);
}

int32_t Profile::ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const {
  // An absent key reads as empty text, which the integer rule turns into the fallback.
  return IntTextOr(ReadString(section, key, ""), fallback);
}

bool Profile::ReadBool(std::string_view section, std::string_view key, bool fallback) const {
  return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

void Profile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  RejectLineBreaks(section);
  RejectLineBreaks(key);
  RejectLineBreaks(value);
  std::string target = WriteTarget(path_);
  // Opening for writing proves the file may be changed, as writing it in place
  // would: a read-only settings file stays as it is.
  FileContent file = ReadRegularFile(target, O_RDWR, kMaxProfileBytes + 1);
  if (file.error == 0) {
    if (file.bytes.size() > kMaxProfileBytes) ThrowSystemError(EFBIG, target);
  } else if (file.error != ENOENT) {
    ThrowSystemError(file.error, target);
  }
  std::string updated = UpdatedContent(file.bytes, section, key, value);
  // A write that changes nothing leaves the file alone: the same inode keeps
  // its links and its time.
  if (file.error == 0 && updated == file.bytes) return;
  // The rename below gives the new file to this one name only.
  if (file.error == 0 && file.links > 1) ThrowLinkedFile(target, file.links);
  const std::optional<FileWriteFailure> failure = WriteFileAtomically(target, updated);
  if (failure) ThrowSystemError(failure->error.value(), target);
}

}  // namespace orvel::platform
