#pragma once
// Mapping of a request path onto a file under the document root: percent
// decoding, path normalisation, the root check and the default document.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace orvel::server {

// Decodes a request path, left to right, in one pass:
// - "%" takes the next two characters as hexadecimal digits. Blanks at their
//   start are skipped, reading stops at the first character that is not a
//   hexadecimal digit, and the value of the digits read becomes one byte (0
//   when there were none: "%G4" and "%" at the end each give a NUL byte). Both
//   characters are consumed in any case, fewer when the text ends first.
// - "+" becomes a blank.
// - Every other byte is copied.
// File names are UTF-8 as the request bytes are, so the result is returned as
// decoded, whether or not it is well-formed UTF-8.
std::string PercentDecode(std::string_view text);
// The same, appended to `out`.
void AppendPercentDecoded(std::string& out, std::string_view text);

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
// document stays a folder (which then is not found).
void ApplyDefaultDocument(std::string& document, std::string_view default_doc);

// The file a document names, opened for reading once so that the
// default-document rule, the check that the file can be read and the reply
// share one descriptor and one fstat.
struct OpenedDocument {
  // Whether the rule below settled what the document is: the open file when
  // it is a regular file, no descriptor when it names no regular file.
  // Unsettled (after an error other than a missing name), nothing is known.
  bool settled = false;
  platform::UniqueFd file;
  struct stat info {};
};

// Does what ApplyDefaultDocument does, by opening instead of asking for
// status, and leaves the regular file the document then names open in
// `opened` (files are opened O_RDONLY | O_NONBLOCK | O_CLOEXEC, so no special
// file can block). The outcome for `document` is the same; only the calls
// made differ, and they are as few as the name suggests: a name whose last
// segment holds a "." is opened as a file first, any other as a folder's
// default document first. When an open fails for any reason but a missing
// name, the outcome is ApplyDefaultDocument's and `opened` stays unsettled.
void ApplyDefaultDocumentAndOpen(std::string& document, std::string_view default_doc, OpenedDocument& opened);

// True when `path` holds a NUL. A decoded "%00" would cut the name short for
// the system, which would then find another file than the one named (and
// typed by its extension): "/page.txt%00.html" would serve page.txt as
// text/html. No file name holds NUL, so such a path names nothing.
bool HoldsNul(std::string_view path);

// True when `path` names a regular file, following symbolic links. FIFOs,
// sockets and devices count as missing, so that serving never blocks on one.
bool IsRegularFile(const std::string& path);

// True when `path`, with one trailing "/" removed, names a folder (following
// symbolic links).
bool PathIsDirectory(const std::string& path);

}  // namespace orvel::server
