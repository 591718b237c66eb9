#pragma once
// Access to one INI file, one key at a time: a read never fails (it falls
// back to a default), and a write changes only the line it concerns.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvel::platform {

// Only this many bytes of a profile file are read. A settings file is a few
// lines long; the bound keeps a stray huge file from filling memory. A write
// refuses a larger file rather than cut it short.
inline constexpr std::size_t kMaxProfileBytes = std::size_t{1} << 20;

// File format, as read:
// - "[Name]" starts a section (blanks around the line and around the name are
//   ignored); lines before the first section belong to none.
// - "key=value" inside a section is an entry; key and value are trimmed of
//   blanks (spaces and tabs), and the value is everything after the first "=".
// - Every other line (";" comments, blank lines, garbage) is ignored.
// Section and key names are compared without regard to ASCII case. Only the
// first section of a name is consulted, and within it the first entry of a key.
// One line of a profile file as the reader above sees it, for a caller that
// checks a whole file. The views point into the content given to
// ProfileLines.
struct ProfileLine {
  enum class Kind : uint8_t {
    kSection,  // "[Name]": `name` is the section's name
    kEntry,    // "key=value": `name` is the key, `value` its value
    kComment,  // a line that starts with ";"
    kBlank,
    kOther,    // anything else, ignored by the reader
  };
  // Counted from 1; a byte-order mark belongs to no line.
  std::size_t number;
  Kind kind;
  std::string_view name;
  std::string_view value;
  // The line without its line end, trimmed of blanks.
  std::string_view text;
};

// Every line of `content`, in order.
std::vector<ProfileLine> ProfileLines(std::string_view content);

// The entry that a read of `key` in `section` finds among `lines`: the first
// entry of the key in the first section of that name; nullptr when there is
// none. Names are compared without regard to ASCII case.
const ProfileLine* FindProfileEntry(const std::vector<ProfileLine>& lines, std::string_view section,
                                    std::string_view key);

class Profile {
 public:
  explicit Profile(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }

  // The trimmed value of `key` in `section`, reading the file afresh; nullopt
  // when the file is missing, unreadable or not a regular file, or the
  // section or key is missing. A key present with an empty value gives "".
  std::optional<std::string> ReadValue(std::string_view section, std::string_view key) const;

  // Why a read finds no value at all, reading the file afresh: an empty code
  // when it can be read, else the system's error of opening or reading it:
  // ENOENT when it is missing, EISDIR for a folder, EINVAL for anything else
  // that is no regular file (a FIFO, a socket, a device), EACCES, EIO and the
  // like as the system reports them. A FIFO is neither waited for nor read.
  std::error_code ReadError() const;

  // The file's content (at most kMaxProfileBytes) for ProfileLines, or the
  // error ReadError would give, with `content` left empty.
  std::error_code ReadContent(std::string& content) const;

  // ReadValue, or `fallback` where it gives nullopt.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view fallback) const;

  // The value by the integer rule (see int_text.h), or `fallback` when it is
  // missing or not an integer.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const;

  // True when the value is an integer other than 0; `fallback` when it is
  // missing or not an integer (so "2" is true and "yes" is the fallback).
  bool ReadBool(std::string_view section, std::string_view key, bool fallback) const;

  // Sets `key` in `section` to `value`:
  // - the first entry of the key in the first section of that name gets the new
  //   value (only the text after "=" and its blanks changes);
  // - else "key=value" is added after the last non-blank line of that section;
  // - else "[section]" and "key=value" are added at the end of the file.
  // All other bytes stay as they were; a write that would change no byte
  // leaves the file untouched (whatever its links). Added lines end with the
  // file's own line end (that of its first line; CR LF for a new or one-line
  // file). The file is created by the first write. A symbolic link is
  // followed and its target rewritten.
  //
  // The new content is written with WriteFileAtomically: to a temporary file
  // in the same folder, which is flushed to disk and renamed over the file,
  // so the file is never seen half written; the file's permission bits are
  // kept.
  //
  // A file with more than one name (hard links) is not rewritten: the new
  // file would take the place of this name only, and the others would keep
  // the old settings, a database password among them, as ordinary files that
  // nothing marks as settings any more (a server serves them). The write
  // throws std::system_error with EMLINK, saying so, and the other links
  // have to be removed first.
  //
  // Throws std::system_error (the system's error, the file's path as context)
  // when the file exists but cannot be read or written, is larger than
  // kMaxProfileBytes, has other links, or the new file cannot be written or
  // renamed into place; the file is then unchanged and no temporary file
  // remains. Throws std::invalid_argument when a name or the value holds a
  // line break, which would change the file's structure.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);

 private:
  std::string path_;
};

}  // namespace orvel::platform
