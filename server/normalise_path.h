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
// count. The first `kept_prefix` characters must hold a folder already in
// its normal form (NormaliseFolderPath), such as the document root a request
// path was put after: its segments are names as they stand ("..c" is a
// folder there, not a climb), though a ".." that follows may still climb
// out of them.
void NormalisePathInPlace(std::string& path, size_t kept_prefix = 0);

// The normal form of an absolute folder path, as the file system reads it:
// empty and "." segments dropped, and only a segment that is exactly ".."
// climbs (never above the root); no trailing "/". "/srv//a/./b/../app/"
// gives "/srv/a/app", "/a/..c" stays "/a/..c", and "/" gives "" (the root
// of the file system).
std::string NormaliseFolderPath(std::string_view path);


}  // namespace orvel::server
