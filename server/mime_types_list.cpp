#include "server/mime_types_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "platform/ascii_text.h"
#include "platform/regular_file.h"
#include "platform/unique_fd.h"

namespace orvel::server {
namespace {

struct DefaultRow {
  std::string_view Extension;
  std::string_view ContentType;
};

constexpr std::array<DefaultRow, 26> kDefaultRows{{
    {".htm", "text/html"},
    {".html", "text/html"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".txt", "text/plain"},
    {".css", "text/css"},
    {".wav", "audio/x-wav"},
    {".ico", "image/x-icon"},
    {".wml", "text/vnd.wap.wml"},
    {".wbmp", "image/vnd.wap.wbmp"},
    {".wmlc", "application/vnd.wap.wmlc"},
    {".wmlscript", "text/vnd.wap.wmlscript"},
    {".wmlscriptc", "application/vnd.wap.wmlscriptc"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".xml", "application/xml"},
    {".xhtml", "application/xhtml+xml"},
    {".zip", "application/zip"},
    {".exe", "application/x-msdownload"},
    {".msi", "application/x-msdownload"},
    {".bin", "application/octet-stream"},
    {".iso", "application/octet-stream"},
}};

// FixedContentType knows the default rows up to ".xhtml" only.
constexpr size_t kFixedRowCount = 21;
constexpr std::string_view kFixedUnknownType = "application/binary";

// A ".ext=type" row keeps at most this many characters of its type.
constexpr size_t kMaxRowTypeLength = 99;

constexpr std::string_view kBlanks = " \t\r\v\f";

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = platform::AsciiLower(c);
  return lower;
}

// The text from the last "." after the last "/", dot included; empty when the
// file name has no dot.
std::string_view ExtensionOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && slash > dot) return {};
  return name.substr(dot);
}

// The whole content of a regular file, or nullopt when it cannot be read
// (platform::OpenRegularFile refuses anything but a regular file, so a FIFO
// in its place cannot stall the loop).
std::optional<std::string> ReadWholeFile(const std::string& path) {
  struct stat info {};
  const platform::UniqueFd fd = platform::OpenRegularFile(path, info);
  if (!fd) return std::nullopt;

  std::string content;
  std::array<char, 16384> chunk{};
  for (;;) {
    const ssize_t count = ::read(fd.Get(), chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return content;
    content.append(chunk.data(), static_cast<size_t>(count));
  }
}

// The lines of `text`, split at "\n" with a "\r" before it removed.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// Splits off the first blank-separated word of `text`; empty when none is left.
std::string_view NextWord(std::string_view& text) {
  const size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  const size_t end = std::min(text.find_first_of(kBlanks), text.size());
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

}  // namespace

void MimeTypeTable::Changed() {
  // One count for every table of the program (the server runs on one
  // thread), so no two tables ever show the same stamp.
  static uint64_t changes = 0;
  stamp_ = ++changes;
}

MimeTypeTable::MimeTypeTable() {
  Changed();
  default_types_.reserve(kDefaultRows.size());
  for (const DefaultRow& row : kDefaultRows) {
    default_types_.push_back(std::string(row.Extension) + "=" + std::string(row.ContentType));
  }
}

void MimeTypeTable::SetDefaultTypes(std::vector<std::string> rows) {
  if (rows == default_types_) return;
  default_types_ = std::move(rows);
  Clear();
  loaded_ = false;
  Changed();
}

std::string MimeTypeTable::ContentTypeOfFile(std::string_view name) { return ContentTypeOfExt(ExtensionOf(name)); }

std::string MimeTypeTable::ContentTypeOfExt(std::string_view ext) {
  if (!loaded_) Fill();
  const std::string lower = AsciiLower(ext);
  const std::string* found = Find(lower);
  if (found == nullptr && load_os_on_demand_) {
    LoadFromOS();
    found = Find(lower);
  }
  return found != nullptr ? *found : unknown_type_;
}

bool MimeTypeTable::AddMimeType(std::string_view ext, std::string_view type) {
  Changed();
  std::string lower_ext = AsciiLower(ext);
  std::string lower_type = AsciiLower(type);
  if (!lower_ext.starts_with('.') || lower_type.find('/') == std::string::npos) return false;

  const auto ext_entry = extension_index_.find(lower_ext);
  int ext_pos = ext_entry == extension_index_.end() ? -1 : ext_entry->second;

  int type_pos = 0;
  if (const auto type_entry = content_type_index_.find(lower_type); type_entry != content_type_index_.end()) {
    type_pos = type_entry->second;
  } else {
    type_pos = static_cast<int>(content_types_.size());
    content_type_index_.emplace(lower_type, type_pos);
    content_types_.push_back({std::move(lower_type), ext_pos});
  }

  if (ext_pos < 0) {
    ext_pos = static_cast<int>(extensions_.size());
    extension_index_.emplace(lower_ext, ext_pos);
    extensions_.push_back({std::move(lower_ext), type_pos});
    MimeContentType& content_type = content_types_[static_cast<size_t>(type_pos)];
    if (content_type.FirstExtension < 0) content_type.FirstExtension = ext_pos;
    return true;
  }
  MimeExtension& extension = extensions_[static_cast<size_t>(ext_pos)];
  if (extension.ContentType == type_pos) return false;
  extension.ContentType = type_pos;
  return true;
}

bool MimeTypeTable::LoadFromOS() {
  Changed();
  const std::optional<std::string> text = ReadWholeFile(os_types_file_);
  loaded_ = true;
  load_os_on_demand_ = false;
  if (!text) return false;
  Clear();
  FillFromMimeTypesText(*text);
  return true;
}

void MimeTypeTable::Clear() {
  Changed();
  extensions_.clear();
  extension_index_.clear();
  content_types_.clear();
  content_type_index_.clear();
}

void MimeTypeTable::Fill() {
  Changed();
  switch (mime_type_src_) {
    case MimeTypeSource::kDefaultRows:
      FillFromRows(default_types_);
      break;
    case MimeTypeSource::kSystemTable:
      LoadFromOS();
      break;
    case MimeTypeSource::kMimeTypesFile:
      Clear();
      loaded_ = true;
      load_os_on_demand_ = false;
      if (const std::optional<std::string> text = ReadWholeFile(mime_types_file_)) FillFromMimeTypesText(*text);
      break;
    case MimeTypeSource::kKeyFile:
      // A file that is missing or unreadable leaves the table as it is, not
      // loaded, so the next lookup tries again.
      if (const std::optional<std::string> text = ReadWholeFile(mime_types_file_)) FillFromRows(SplitLines(*text));
      break;
  }
}

// Rows of ".ext=type"; a row whose first "=" is missing or comes first is
// skipped. No rows at all leave the table as it is and not loaded.
void MimeTypeTable::FillFromRows(const std::vector<std::string>& rows) {
  if (rows.empty()) return;
  Clear();
  loaded_ = true;
  for (const std::string& row : rows) {
    const size_t equals = row.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    const std::string_view text = row;
    AddMimeType(text.substr(0, equals), text.substr(equals + 1, kMaxRowTypeLength));
  }
}

// The mime.types layout: a line holding "#" anywhere is skipped; otherwise its
// first blank-separated word is a content type and each further word an
// extension without its dot.
void MimeTypeTable::FillFromMimeTypesText(std::string_view text) {
  for (const std::string& line : SplitLines(text)) {
    if (line.find('#') != std::string::npos) continue;
    std::string_view rest = line;
    const std::string_view type = NextWord(rest);
    std::string extension;
    for (std::string_view word = NextWord(rest); !word.empty(); word = NextWord(rest)) {
      extension.assign(".").append(word);
      AddMimeType(extension, type);
    }
  }
}

const std::string* MimeTypeTable::Find(std::string_view ext) const {
  const auto entry = extension_index_.find(std::string(ext));
  if (entry == extension_index_.end()) return nullptr;
  const int type_pos = extensions_[static_cast<size_t>(entry->second)].ContentType;
  if (type_pos < 0) return nullptr;
  return &content_types_[static_cast<size_t>(type_pos)].ContentType;
}

std::string_view FixedContentType(std::string_view file_name) {
  std::string_view ext = ExtensionOf(file_name);
  if (ext.empty()) return kFixedUnknownType;
  const std::string lower = AsciiLower(ext);
  for (size_t i = 0; i < kFixedRowCount; ++i) {
    if (kDefaultRows[i].Extension == lower) return kDefaultRows[i].ContentType;
  }
  return kFixedUnknownType;
}

}  // namespace orvel::server
