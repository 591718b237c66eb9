#include "server/normalise_path.h"

#include <vector>

namespace orvel::server {
namespace {

// Every "/./" becomes "/", also where a replacement forms a new one, so a run
// such as "/././" collapses completely. One pass, in place (the text written
// never overtakes the text read): the text written so far never holds "/./",
// so a new one can only end at the character being added.
void DropDotSegments(std::string& path, size_t kept) {
  size_t written = kept;
  for (size_t read = kept; read < path.size(); ++read) {
    const char c = path[read];
    if (c == '/' && written >= kept + 2 && path[written - 1] == '.' && path[written - 2] == '/') {
      --written;
      continue;
    }
    path[written++] = c;
  }
  path.resize(written);
}

// Removes each "/.." together with the segment before it, the leftmost first,
// until none is left. Any segment that begins with two dots matches, except
// within the first `kept` characters, which are taken as they stand (though a
// ".." after them may still remove their segments). With no "/" before it,
// the ".." and the "/" after it go instead.
//
// One pass in linear time and in place, even for request paths made of
// thousands of segments: the text written so far never holds "/..", so the
// leftmost one is always the one that ends at the character just added, and
// the positions of the separators kept give each parent segment at once. At
// most one character is written per character read, so reading stays ahead.
void DropParentSegments(std::string& path, size_t kept) {
  thread_local std::vector<size_t> slashes;
  slashes.clear();
  size_t written = 0;
  for (size_t read = 0; read < path.size(); ++read) {
    const char c = path[read];
    if (c == '/') slashes.push_back(written);
    path[written++] = c;
    // The three characters of a "/.." are read one after another, so the
    // "/" of one that ends here was read two characters ago.
    if (c != '.' || read < kept + 2 || written < 3 || path[written - 2] != '.' || path[written - 3] != '/') continue;

    // slashes.back() is the "/" of this "/..".
    if (slashes.size() >= 2) {
      written = slashes[slashes.size() - 2];
      slashes.resize(slashes.size() - 2);
    } else {
      written = slashes.back() + 1;
      if (read + 1 < path.size() && path[read + 1] == '/') ++read;
    }
  }
  path.resize(written);
}

}  // namespace

std::string NormalisePath(std::string_view path) {
  std::string result(path);
  NormalisePathInPlace(result);
  return result;
}

void NormalisePathInPlace(std::string& path, size_t kept_prefix) {
  if (path.empty() || path == "." || path == "..") {
    path.clear();
    return;
  }
  if (path.size() > 2 && path.size() - 2 >= kept_prefix && path.ends_with("/.")) path.resize(path.size() - 2);
  if (path == "/" || path == "/.") {
    path.assign("/");
    return;
  }
  // Both passes act only where "/." stands; most paths hold none.
  if (path.find("/.", kept_prefix) == std::string::npos) return;
  DropDotSegments(path, kept_prefix);
  DropParentSegments(path, kept_prefix);
}

std::string NormaliseFolderPath(std::string_view path) {
  std::string result;
  result.reserve(path.size());
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      result.resize(result.empty() ? 0 : result.rfind('/'));
      continue;
    }
    result += '/';
    result += segment;
  }
  return result;
}

}  // namespace orvel::server
