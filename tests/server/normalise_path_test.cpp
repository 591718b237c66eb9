/*
 * Checks how request paths and folder paths are reduced to text without dot segments, with one
 * table of inputs and expected results for each function. NormalisePath treats a segment that
 * begins with two dots as a climb, NormaliseFolderPath climbs only on an exact "..", and
 * NormalisePathInPlace leaves the dots in a given prefix as they are. Each loop names the failing
 * row by its label and goes on to the next.
 */
#include "server/normalise_path.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::server {
namespace {

struct PathCase {
  const char* label;
  std::string input;
  std::string expected;
};

TEST(NormalisePathTest, ResolvesDotSegments) {
  // A climb takes away the segment before it but leaves what follows the two dots: in
  // "/srv/app/..b/c" it removes "/app/..", and the remaining "b" joins "/srv" to give "/srvb/c".
  const PathCase cases[] = {
      {"empty", "", ""},
      {"dot", ".", ""},
      {"dot dot", "..", ""},
      {"root", "/", "/"},
      {"root dot", "/.", "/"},
      {"root dot after trailing removal", "//.", "/"},
      {"plain", "/srv/app/index.htm", "/srv/app/index.htm"},
      {"trailing slash kept", "/srv/app/sub/", "/srv/app/sub/"},
      {"final dot removed", "/srv/app/.", "/srv/app"},
      {"dot segment", "/a/./b", "/a/b"},
      {"run of dot segments", "/a/./././b", "/a/b"},
      {"parent", "/a/b/../c", "/a/c"},
      {"parent at end", "/a/b/..", "/a"},
      {"parent of the only segment", "/a/..", ""},
      {"two parents", "/a/b/c/../../d", "/a/d"},
      {"dot then parent", "/a/b/./../c", "/a/c"},
      {"climb above start is dropped", "/../x", "/x"},
      {"repeated climbs above start", "/../../../x", "/x"},
      {"climb past the first segment", "/a/../../x", "/x"},
      {"segment beginning with two dots", "/srv/app/..b/c", "/srvb/c"},
      {"relative climb", "a/../x", "a/x"},
      {"doubled separator", "/srv/app//../x", "/srv/app/x"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(NormalisePath(c.input), c.expected) << c.label;
  }
}

TEST(NormalisePathTest, FolderPathsClimbOnlyOnExactDotDot) {
  // The document root is normalised as the file system reads it; the
  // request-path rule (any segment beginning with two dots climbs) would
  // make a folder such as "..c" serve another folder.
  const PathCase cases[] = {
      {"trailing slash", "/srv/app/", "/srv/app"},
      {"no trailing slash", "/srv/app", "/srv/app"},
      {"two trailing slashes", "/srv/app//", "/srv/app"},
      {"doubled and dot segments", "//srv/./app", "/srv/app"},
      {"file system root", "/", ""},
      {"climb", "/srv/app/../web/", "/srv/web"},
      {"climb above the root", "/../../srv", "/srv"},
      {"segment beginning with two dots is a name", "/a/b/..c/app", "/a/b/..c/app"},
      {"three dots is a name", "/a/.../b", "/a/.../b"},
      {"hidden folder", "/a/.b/app/", "/a/.b/app"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(NormaliseFolderPath(c.input), c.expected) << c.label;
  }
}

TEST(NormalisePathTest, KeptPrefixIsTakenAsItStands) {
  struct KeptCase {
    const char* label;
    const char* input;
    // Length of the prefix in which dots are not interpreted: "/a/..c/app" is 10 characters, so
    // its "..c" stays a name. A climb after the prefix can still remove segments from it.
    size_t kept;
    const char* expected;
  };
  const KeptCase cases[] = {
      {"dots in the folder stay", "/a/..c/app/x.htm", 10, "/a/..c/app/x.htm"},
      {"a climb after it still climbs into it", "/a/..c/app/../y", 10, "/a/..c/y"},
      {"request rule after it", "/a/..c/app/..y/z", 10, "/a/..cy/z"},
      {"dot segment after it", "/a/..c/app/./x", 10, "/a/..c/app/x"},
      {"climb out of all of it", "/a/..c/app/../../../../x", 10, "/x"},
  };
  for (const KeptCase& c : cases) {
    std::string path = c.input;
    // The function rewrites its argument, so it gets a copy.
    NormalisePathInPlace(path, c.kept);
    EXPECT_EQ(path, c.expected) << c.label;
  }
}

}  // namespace
}  // namespace orvel::server
