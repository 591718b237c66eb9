#include "server/map_document.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "server/normalise_path.h"

namespace orvel::server {
namespace {

// Characters after "%" that form one escape.
constexpr size_t kEscapeDigits = 2;

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte an escape stands for, from the (at most two) characters after "%".
char EscapeValue(std::string_view digits) {
  size_t i = 0;
  while (i < digits.size() && digits[i] == ' ') ++i;
  int value = 0;
  for (; i < digits.size(); ++i) {
    const int digit = HexDigitValue(digits[i]);
    if (digit < 0) break;
    value = value * 16 + digit;
  }
  return static_cast<char>(value);
}

bool StatFollowingLinks(const std::string& path, struct stat& info) {
  return !HoldsNul(path) && ::stat(path.c_str(), &info) == 0;
}

// What opening a name found.
enum class Found { RegularFile, Folder, OtherKind, Missing, NotAFolderOnTheWay, Error };

// Opens `path` and tells what it names; a regular file is left open in
// `opened`. ENOENT and ENOTDIR both mean that nothing of that name exists;
// ENOTDIR also means that some part of the path before the last is no folder.
Found OpenAndClassify(const std::string& path, OpenedDocument& opened) {
  if (HoldsNul(path)) return Found::Missing;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Found::Missing;
    return errno == ENOTDIR ? Found::NotAFolderOnTheWay : Found::Error;
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) return Found::Error;
  if (S_ISREG(info.st_mode)) {
    opened.file = std::move(fd);
    opened.info = info;
    return Found::RegularFile;
  }
  return S_ISDIR(info.st_mode) ? Found::Folder : Found::OtherKind;
}

// True when the last segment of `path` holds a ".", as file names usually do.
bool LooksLikeFileName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return path.find('.', slash == std::string_view::npos ? 0 : slash + 1) != std::string_view::npos;
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  AppendPercentDecoded(decoded, text);
  return decoded;
}

void AppendPercentDecoded(std::string& out, std::string_view text) {
  // Text without escapes and "+" (most paths) decodes to itself.
  if (text.find_first_of("%+") == std::string_view::npos) {
    out.append(text);
    return;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      const std::string_view digits = text.substr(i + 1, kEscapeDigits);
      out.push_back(EscapeValue(digits));
      i += digits.size();
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
}

MappedDocument MapDocumentPath(std::string_view doc_dir, std::string_view path) {
  MappedDocument mapped{{}, false};
  MapDocumentPath(doc_dir, path, mapped);
  return mapped;
}

void MapDocumentPath(std::string_view doc_dir, std::string_view path, MappedDocument& mapped) {
  // Decoded and normalised in place in the document's own buffer, whose
  // capacity is kept from call to call.
  std::string& joined = mapped.Document;
  joined.assign(doc_dir);
  mapped.OutsideRoot = false;
  if (path != "/") {
    if (!path.starts_with('/')) joined.push_back('/');
    const size_t decoded_begin = joined.size();
    AppendPercentDecoded(joined, path);
    if (joined.find('\\', decoded_begin) != std::string::npos)
      std::replace(joined.begin() + static_cast<std::ptrdiff_t>(decoded_begin), joined.end(), '\\', '/');
    NormalisePathInPlace(joined, doc_dir.size());
  }

  const std::string_view document = mapped.Document;
  if (document.size() < doc_dir.size()) {
    mapped.OutsideRoot = true;
  } else if (document.size() > doc_dir.size()) {
    mapped.OutsideRoot = !(document.starts_with(doc_dir) && document[doc_dir.size()] == '/');
  } else {
    mapped.OutsideRoot = document != doc_dir;
  }
}

void ApplyDefaultDocument(std::string& document, std::string_view default_doc) {
  // Candidates are built in one buffer kept between calls (the server runs on
  // one thread), so testing them allocates nothing in steady state.
  static std::string candidate;
  if (document.ends_with('/')) {
    candidate.assign(document).append(default_doc);
    if (IsRegularFile(candidate)) {
      document.assign(candidate);
      return;
    }
  }
  if (PathIsDirectory(document)) {
    candidate.assign(document).append("/").append(default_doc);
    if (IsRegularFile(candidate)) document.assign(candidate);
  }
}

void ApplyDefaultDocumentAndOpen(std::string& document, std::string_view default_doc, OpenedDocument& opened) {
  opened = OpenedDocument{};
  // The candidate is built in one buffer kept between calls (the server runs
  // on one thread), and only when it is opened.
  static std::string candidate;
  auto open_candidate = [&] {
    candidate.assign(document);
    if (!document.ends_with('/')) candidate.push_back('/');
    candidate.append(default_doc);
    return OpenAndClassify(candidate, opened);
  };
  auto settle_on_candidate = [&](Found found) {
    if (found == Found::Error) return false;
    if (found == Found::RegularFile) document.assign(candidate);
    opened.settled = true;
    return true;
  };
  auto fall_back = [&] {
    opened = OpenedDocument{};
    ApplyDefaultDocument(document, default_doc);
  };

  if (document.ends_with('/')) {
    // "dir/" can only become "dir/" + default_doc; "dir/" itself is no file.
    // (The second form of the rule, "dir//" + default_doc, names the same file.)
    if (!settle_on_candidate(open_candidate())) fall_back();
    return;
  }
  if (LooksLikeFileName(document)) {
    switch (OpenAndClassify(document, opened)) {
      case Found::RegularFile:
      case Found::OtherKind:
      case Found::Missing:
      case Found::NotAFolderOnTheWay:
        opened.settled = true;
        return;
      case Found::Folder:
        if (!settle_on_candidate(open_candidate())) fall_back();
        return;
      case Found::Error:
        fall_back();
        return;
    }
  }
  switch (open_candidate()) {
    case Found::RegularFile:
      // Only a folder has entries, so the document is one.
      document.assign(candidate);
      opened.settled = true;
      return;
    case Found::Folder:
    case Found::OtherKind:
    case Found::Missing:
      // The document is a folder without a default document, or nothing at
      // all (a missing name or a missing folder on the way): no file either way.
      opened.settled = true;
      return;
    case Found::NotAFolderOnTheWay:
      // The document may be a file: it is what it is.
      switch (OpenAndClassify(document, opened)) {
        case Found::Error: fall_back(); return;
        default: opened.settled = true; return;
      }
    case Found::Error:
      fall_back();
      return;
  }
}

bool HoldsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return StatFollowingLinks(path, info) && S_ISREG(info.st_mode);
}

bool PathIsDirectory(const std::string& path) {
  struct stat info {};
  if (path.size() > 1 && path.ends_with('/'))
    return StatFollowingLinks(path.substr(0, path.size() - 1), info) && S_ISDIR(info.st_mode);
  return StatFollowingLinks(path, info) && S_ISDIR(info.st_mode);
}

}  // namespace orvel::server
