// What a request path can reach, over loopback: every spelling of a climb out
// of the document root, names that only look like a climb, a NUL in the path,
// and symbolic links inside the root that point outside it (followed and
// served: a link placed in the app folder is the site owner's decision).

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/server/server_fixture.h"

namespace orvel::server {
namespace {

using test::WriteFile;

constexpr std::string_view kSecret = "TOP SECRET";

std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
std::string Body(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// <temp>/app is the document root; <temp>/secret.txt and <temp>/private/ lie
// beside it. Links inside the root point at both, at a FIFO outside and at a
// target that does not exist.
class PathSecurityTest : public ServerThreadFixture {
 protected:
  PathSecurityTest() : app_(root.File("app")) {
    std::filesystem::create_directories(app_ + "/sub");
    std::filesystem::create_directories(root.File("private"));
    WriteFile(root.File("secret.txt"), kSecret);
    WriteFile(root.File("private/file.txt"), kSecret);
    WriteFile(app_ + "/inside.txt", "<p>inside</p>");
    WriteFile(app_ + "/sub/page.txt", "page");
    EXPECT_EQ(::mkfifo(root.File("pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink("../secret.txt", app_ + "/outside-file.txt");
    std::filesystem::create_symlink(root.File("private"), app_ + "/outside-folder");
    std::filesystem::create_symlink("../pipe", app_ + "/outside-pipe.txt");
    std::filesystem::create_symlink("../gone.txt", app_ + "/dangling.txt");
    server.SetDocDir(app_ + "/");
    Run();
  }

  std::string Request(std::string_view method, std::string_view path) {
    auto client = Client();
    client.Send(std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n\r\n");
    return method == "HEAD" ? client.ReadUntil("\r\n\r\n") : client.ReadReply();
  }

  std::string app_;
};

struct PathCase {
  const char* label;
  std::string path;
  const char* status;
};

TEST_F(PathSecurityTest, NoSpellingOfAClimbLeavesTheRoot) {
  const PathCase cases[] = {
      // Decoded once, these climb: refused before anything is opened.
      {"plain", "/../secret.txt", "HTTP/1.1 403 Forbidden"},
      {"without a leading slash", "../secret.txt", "HTTP/1.1 403 Forbidden"},
      {"mixed-case encoded dots", "/%2E%2e/secret.txt", "HTTP/1.1 403 Forbidden"},
      {"one dot encoded", "/.%2e/secret.txt", "HTTP/1.1 403 Forbidden"},
      {"encoded backslashes", "/sub/..%5c..%5csecret.txt", "HTTP/1.1 403 Forbidden"},
      {"literal backslashes", "/sub\\..\\..\\secret.txt", "HTTP/1.1 403 Forbidden"},
      {"four dots count as a climb", "/....//secret.txt", "HTTP/1.1 403 Forbidden"},
      {"NUL after the dots", "/..%00/secret.txt", "HTTP/1.1 403 Forbidden"},
      {"NUL inside a folder name", "/sub%00/../../secret.txt", "HTTP/1.1 403 Forbidden"},
      // A NUL would cut the name short for the system: page.txt would be
      // found and served as text/html. No file name holds NUL.
      {"NUL before another extension", "/inside.txt%00.html", "HTTP/1.1 404 Not Found"},
      {"NUL at the end", "/inside.txt%00", "HTTP/1.1 404 Not Found"},
      {"deep climb to an absolute file", "/sub/../../../../../../etc/passwd", "HTTP/1.1 403 Forbidden"},
      // Only one decoding pass applies, so a double escape stays part of a
      // name: "%2e%2e" is a folder of that name, "%2f" no separator.
      {"double-encoded dots", "/%252e%252e/secret.txt", "HTTP/1.1 404 Not Found"},
      {"double-encoded slashes", "/sub%252f..%252f..%252fsecret.txt", "HTTP/1.1 404 Not Found"},
      {"double-encoded backslashes", "/sub%255c..%255c..%255csecret.txt", "HTTP/1.1 404 Not Found"},
      // Overlong UTF-8 forms of ".", "/" and "\" are bytes of a name, never a
      // dot or a separator: file names are not decoded as UTF-8.
      {"overlong two-byte dots", "/%c0%ae%c0%ae/secret.txt", "HTTP/1.1 404 Not Found"},
      {"overlong three-byte dots", "/%e0%80%ae%e0%80%ae/secret.txt", "HTTP/1.1 404 Not Found"},
      {"overlong slashes", "/sub%c0%af..%c0%af..%c0%afsecret.txt", "HTTP/1.1 404 Not Found"},
      {"overlong backslashes", "/sub%c1%9c..%c1%9c..%c1%9csecret.txt", "HTTP/1.1 404 Not Found"},
      // A segment that merely begins with two dots counts as a climb, so
      // these are refused whatever follows the dots.
      {"dots before a double-encoded slash", "/..%252fsecret.txt", "HTTP/1.1 403 Forbidden"},
      {"dots before an overlong slash", "/..%c0%afsecret.txt", "HTTP/1.1 403 Forbidden"},
      // Climbing within the root is fine.
      {"climb and back", "/sub/../sub/page.txt", "HTTP/1.1 200 OK"},
  };
  for (const PathCase& c : cases) {
    for (std::string_view method : {"GET", "HEAD"}) {
      const std::string reply = Request(method, c.path);
      EXPECT_EQ(StatusLine(reply), c.status) << method << " " << c.label;
      EXPECT_EQ(reply.find(kSecret), std::string::npos) << method << " " << c.label;
    }
  }
}

TEST_F(PathSecurityTest, SymbolicLinksInsideTheRootAreFollowedWhereverTheyPoint) {
  struct LinkCase {
    const char* label;
    const char* path;
    const char* status;
    std::string_view body;
  };
  const LinkCase cases[] = {
      {"link to a file outside", "/outside-file.txt", "HTTP/1.1 200 OK", kSecret},
      {"file in a linked folder outside", "/outside-folder/file.txt", "HTTP/1.1 200 OK", kSecret},
      // ".." is resolved in the request path before the system sees it, so
      // it climbs out of the link's name, not out of the folder it leads to.
      {"climb back out of a linked folder", "/outside-folder/../inside.txt", "HTTP/1.1 200 OK", "<p>inside</p>"},
      {"climb beside a linked folder", "/outside-folder/../secret.txt", "HTTP/1.1 404 Not Found", ""},
      // Links are followed to regular files only.
      {"link to a FIFO outside", "/outside-pipe.txt", "HTTP/1.1 404 Not Found", ""},
      {"dangling link", "/dangling.txt", "HTTP/1.1 404 Not Found", ""},
  };
  for (const LinkCase& c : cases) {
    const std::string reply = Request("GET", c.path);
    EXPECT_EQ(StatusLine(reply), c.status) << c.label;
    if (c.body.empty()) {
      EXPECT_EQ(reply.find(kSecret), std::string::npos) << c.label;
    } else {
      EXPECT_EQ(Body(reply), c.body) << c.label;
    }
  }
}

}  // namespace
}  // namespace orvel::server
