#pragma once
// Lexical resolution of "." and ".." segments in "/"-separated paths, used for
// the document root and for every file a request maps to. Pure text work: the
// file system is never asked.

#include <string>
#include <string_view>

namespace orvel::server {

// Resolves "." and ".." segments of `path` without touching the file system.
// Paths have no root of their own ("/" alone is the root folder), so a ".."
// that would climb above the start of the path is dropped.
//
// Outcomes:
// - "", "." and ".." give "".
// - "/" and "/." give "/".
// - A final "/." is removed from a path longer than two characters.
// - Every "./" segment is dropped: "/a/./././b" gives "/a/b".
// - Each "/.." takes the segment before it along: "/a/b/../c" gives "/a/c" and
//   "/a/.." gives "". With no segment before it, the ".." and the "/" after it
//   go: "/../x" gives "/x".
// - A segment that merely begins with two dots counts as "..": "/a/..b/c"
//   gives "b/c". Callers check the result against their root, so this can
//   only turn a lookup into a refusal, never into an escape.
// - Any other text, a trailing "/" included, is kept as it is.
// The result never holds "/..", so the operating system resolves no ".."
// that this function did not see.
std::string NormalisePath(std::string_view path);
// The same, in place: `path` becomes its normalised form. Allocates nothing
// once the scratch of the calling thread has grown to the path's segment
// count.
void NormalisePathInPlace(std::string& path);

// The document root as stored: one trailing "/" removed, then NormalisePath.
// "/srv/app/" gives "/srv/app"; "/" gives "" (the root of the file system).
std::string NormaliseDocDir(std::string_view value);

}  // namespace orvel::server
