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

TEST(NormalisePathTest, DocDirLosesOneTrailingSlash) {
  const PathCase cases[] = {
      {"trailing slash", "/srv/app/", "/srv/app"},
      {"no trailing slash", "/srv/app", "/srv/app"},
      {"two trailing slashes keep one", "/srv/app//", "/srv/app/"},
      {"file system root", "/", ""},
      {"normalised", "/srv/app/../web/", "/srv/web"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(NormaliseDocDir(c.input), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace orvel::server
