#include "server/map_document.h"

#include <sys/stat.h>

#include <algorithm>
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

bool StatFollowingLinks(const std::string& path, struct stat& info) { return ::stat(path.c_str(), &info) == 0; }

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      const std::string_view digits = text.substr(i + 1, kEscapeDigits);
      decoded.push_back(EscapeValue(digits));
      i += digits.size();
    } else if (c == '+') {
      decoded.push_back(' ');
    } else {
      decoded.push_back(c);
    }
  }
  return decoded;
}

MappedDocument MapDocumentPath(std::string_view doc_dir, std::string_view path) {
  MappedDocument mapped{{}, false};
  MapDocumentPath(doc_dir, path, mapped);
  return mapped;
}

void MapDocumentPath(std::string_view doc_dir, std::string_view path, MappedDocument& mapped) {
  mapped.Document.assign(doc_dir);
  mapped.OutsideRoot = false;
  if (path != "/") {
    std::string decoded = PercentDecode(path);
    std::replace(decoded.begin(), decoded.end(), '\\', '/');
    std::string joined(doc_dir);
    if (!path.starts_with('/')) joined.push_back('/');
    joined += decoded;
    mapped.Document = NormalisePath(joined);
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
