#include "server/normalise_path.h"

#include <vector>

namespace orvel::server {
namespace {

// Every "/./" becomes "/", also where a replacement forms a new one, so a run
// such as "/././" collapses completely. One pass: the text built so far never
// holds "/./", so a new one can only end at the character being added.
std::string DropDotSegments(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (c == '/' && out.ends_with("/.")) {
      out.pop_back();
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Removes each "/.." together with the segment before it, the leftmost first,
// until none is left. Any segment that begins with two dots matches. With no
// "/" before it, the ".." and the "/" after it go instead.
//
// One pass in linear time, even for request paths made of thousands of
// segments: the text built so far never holds "/..", so the leftmost one is
// always the one that ends at the character just added, and the positions of
// the separators kept give each parent segment at once.
std::string DropParentSegments(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::vector<size_t> slashes;
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '/') slashes.push_back(out.size());
    out.push_back(c);
    if (c != '.' || !out.ends_with("/..")) continue;

    // slashes.back() is the "/" of this "/..".
    if (slashes.size() >= 2) {
      out.resize(slashes[slashes.size() - 2]);
      slashes.resize(slashes.size() - 2);
    } else {
      out.resize(slashes.back() + 1);
      if (i + 1 < path.size() && path[i + 1] == '/') ++i;
    }
  }
  return out;
}

}  // namespace

std::string NormalisePath(std::string_view path) {
  if (path.empty() || path == "." || path == "..") return {};
  if (path.size() > 2 && path.ends_with("/.")) path.remove_suffix(2);
  if (path == "/" || path == "/.") return "/";
  return DropParentSegments(DropDotSegments(path));
}

std::string NormaliseDocDir(std::string_view value) {
  if (value.ends_with('/')) value.remove_suffix(1);
  return NormalisePath(value);
}

}  // namespace orvel::server
