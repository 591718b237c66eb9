#pragma once
// Mapping of a request path onto a file under the document root: percent
// decoding, path normalisation, the root check and the default document.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/regular_file.h"
#include "platform/unique_fd.h"

namespace orvel::server {

// Decodes a request path into the file name it stands for, left to right, in
// one pass. This is the rule for naming files; the request text that an app
// receives and the request log shows is decoded by a rule of its own in the
// app layer, which knows "%uXXXX" and reports bad escapes.
// - "%" takes the next two characters as hexadecimal digits. Blanks at their
//   start are skipped, reading stops at the first character that is not a
//   hexadecimal digit, and the value of the digits read becomes one byte (0
//   when there were none: "%G4" and "%" at the end each give a NUL byte). Both
//   characters are consumed in any case, fewer when the text ends first.
// - "+" becomes a blank.
// - Every other byte is copied.
// File names are UTF-8 as the request bytes are, so the result is returned as
// decoded, whether or not it is well-formed UTF-8.
std::string DecodeFilePath(std::string_view text);
// The same, appended to `out`.
void AppendDecodedFilePath(std::string& out, std::string_view text);

struct MappedDocument {
  std::string Document;  // The file or folder the path names.
  bool OutsideRoot;      // Document does not lie inside the document root.
};

// Maps a request path (as received, without the query) onto `doc_dir`, a
// document root in its NormaliseFolderPath form:
// - "/" exactly names doc_dir itself.
// - Any other path is percent-decoded, each "\" in it becomes "/" (both are
//   separators once decoded, so "..%5C" climbs as "../" does), it is put after
//   doc_dir (with a "/" between when the path does not begin with one) and the
//   whole is normalised, doc_dir's own segments taken as they stand.
// OutsideRoot compares byte for byte, since Linux file names are
// case-sensitive: a document is inside when it equals doc_dir or begins with
// doc_dir + "/".
MappedDocument MapDocumentPath(std::string_view doc_dir, std::string_view path);
// The same into `mapped`, whose string keeps its capacity from call to call,
// so mapping the root ("/") allocates nothing in steady state.
void MapDocumentPath(std::string_view doc_dir, std::string_view path, MappedDocument& mapped);

// Replaces a folder by its default document when that file exists:
// - "dir/" becomes "dir/" + default_doc;
// - "dir" (an existing folder) becomes "dir/" + default_doc.
// Otherwise `document` is left alone, and a folder without its default
// document stays a folder (which then is not found). Asks only for the
// status of names; opens nothing.
void ApplyDefaultDocument(std::string& document, std::string_view default_doc);

// The file a document names, opened for reading once so that the
// default-document rule, the check that the file can be read and the reply
// share one descriptor and one fstat.
struct OpenedDocument {
  // Whether the rule settled what the document is: the open file when it is
  // a regular file, no descriptor when it names no regular file. Unsettled
  // (a name that exists but could not be opened), nothing is known.
  bool settled = false;
  platform::UniqueFd file;
  struct stat info {};

  // Forgets what was found and closes the file (`info` is meaningful only
  // with an open file).
  void Reset() {
    settled = false;
    file.Reset();
  }
};

// The same rule, by opening names instead of asking for their status; the
// regular file the document then names is left open in `opened` (opened as
// platform::OpenFile does, so no special file can block). The outcome for
// `document` is the same as ApplyDefaultDocument's. When a name exists but
// cannot be opened, the rule falls back to asking for status and `opened`
// stays unsettled.
void ApplyDefaultDocumentAndOpen(std::string& document, std::string_view default_doc, OpenedDocument& opened);

// A request path that decodes to a name holding NUL names nothing (see
// platform::HoldsNul), and only regular files are served.
using platform::HoldsNul;
using platform::IsRegularFile;

// True when `path`, with one trailing "/" removed, names a folder (following
// symbolic links).
bool PathIsDirectory(const std::string& path);

}  // namespace orvel::server
