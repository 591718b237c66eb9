#include "server/map_document.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/ascii_text.h"
#include "platform/regular_file.h"
#include "server/normalise_path.h"

namespace orvel::server {
namespace {

// Characters after "%" that form one escape.
constexpr size_t kEscapeDigits = 2;

// The byte an escape stands for, from the (at most two) characters after "%":
// blanks at their start are skipped, and the digits up to the first other
// character give its value.
char EscapeValue(std::string_view digits) {
  size_t blanks = 0;
  while (blanks < digits.size() && digits[blanks] == ' ') ++blanks;
  return static_cast<char>(platform::ReadHexDigitRun(digits.substr(blanks)).value);
}

using platform::FileKind;
using platform::FoundFile;

// Tells what a name is. Opening keeps a regular file open; asking for status
// opens nothing.
using Probe = FoundFile (*)(const std::string& path);

FoundFile OpenForReading(const std::string& path) { return platform::OpenFile(path, O_RDONLY); }

// A name whose status cannot be read counts as no file and no folder, as the
// rule's file test reads it; so this probe never leaves the rule undecided.
FoundFile StatForTheRule(const std::string& path) {
  FoundFile found = platform::StatFile(path);
  if (found.kind == FileKind::Error) found.kind = FileKind::Missing;
  return found;
}

// True when the last segment of `path` holds a ".", as file names usually do.
bool LooksLikeFileName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return path.find('.', slash == std::string_view::npos ? 0 : slash + 1) != std::string_view::npos;
}

}  // namespace

std::string DecodeFilePath(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  AppendDecodedFilePath(decoded, text);
  return decoded;
}

void AppendDecodedFilePath(std::string& out, std::string_view text) {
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
    AppendDecodedFilePath(joined, path);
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

namespace {

// The default-document rule, asking `probe` what the names it tries are, in
// as few questions as the document's name suggests: a name whose last
// segment holds a "." is tried as a file first, any other as a folder's
// default document first. Whatever the order, the document ends as the rule
// says (see ApplyDefaultDocument). The regular file it then names is left
// in `opened` when the probe opens. Returns false, with the document
// unchanged, when a name could not be opened for a reason other than its
// absence: what it is stays unknown.
bool FollowDefaultDocumentRule(std::string& document, std::string_view default_doc, Probe probe,
                               OpenedDocument& opened) {
  opened.Reset();
  // The candidate is built in one buffer kept between calls (the server runs
  // on one thread), and only when it is tried.
  static std::string candidate;
  auto try_name = [&](const std::string& name) {
    FoundFile found = probe(name);
    if (found.kind == FileKind::RegularFile) {
      opened.file = std::move(found.fd);
      opened.info = found.info;
    }
    return found.kind;
  };
  auto try_candidate = [&] {
    candidate.assign(document);
    if (!document.ends_with('/')) candidate.push_back('/');
    candidate.append(default_doc);
    return try_name(candidate);
  };
  // A regular candidate is what the document names; anything else leaves the
  // document as it is, and it names no file ("dir/" itself is no file, and
  // "dir//" + default_doc, the rule's second form, is the same candidate).
  auto settle_on_candidate = [&](FileKind found) {
    if (found == FileKind::Error) return false;
    if (found == FileKind::RegularFile) document.assign(candidate);
    opened.settled = true;
    return true;
  };

  if (document.ends_with('/')) return settle_on_candidate(try_candidate());
  if (LooksLikeFileName(document)) {
    switch (try_name(document)) {
      case FileKind::Folder: return settle_on_candidate(try_candidate());
      case FileKind::Error: return false;
      default: opened.settled = true; return true;
    }
  }
  switch (try_candidate()) {
    case FileKind::RegularFile:
      // Only a folder has entries, so the document is one.
      document.assign(candidate);
      opened.settled = true;
      return true;
    case FileKind::NotAFolderOnTheWay:
      // The document is no folder; it may be a file.
      if (try_name(document) == FileKind::Error) return false;
      opened.settled = true;
      return true;
    case FileKind::Error:
      return false;
    default:
      // A folder without a default document, or nothing at all (a missing
      // name or a missing folder on the way): no file either way.
      opened.settled = true;
      return true;
  }
}

}  // namespace

void ApplyDefaultDocument(std::string& document, std::string_view default_doc) {
  OpenedDocument unused;
  FollowDefaultDocumentRule(document, default_doc, StatForTheRule, unused);
}

void ApplyDefaultDocumentAndOpen(std::string& document, std::string_view default_doc, OpenedDocument& opened) {
  if (FollowDefaultDocumentRule(document, default_doc, OpenForReading, opened)) return;
  // A name that exists but cannot be opened: its status decides.
  ApplyDefaultDocument(document, default_doc);
  opened.Reset();
}

bool PathIsDirectory(const std::string& path) {
  if (path.size() > 1 && path.ends_with('/')) return platform::IsFolder(path.substr(0, path.size() - 1));
  return platform::IsFolder(path);
}

}  // namespace orvel::server
