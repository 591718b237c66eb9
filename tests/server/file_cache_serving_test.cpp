// The server's file cache over loopback, compared byte for byte: a file is
// requested (so it is kept), then changed on disk, then requested again on
// the same keep-alive connection and on a new one; the second reply must be
// the file as it is now. Every row runs with the folders watched, without
// inotify, and with a watch limit that leaves all but the root unwatched.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "server/mime_types_list.h"
#include "server/reply_text.h"
#include "tests/server/server_fixture.h"

namespace orvel::server {
namespace {

using test::ReadFile;
using test::WriteFile;

std::string NotFound(std::string_view path) {
  const std::string body =
      "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>404 Not Found</H1>The requested URL " +
      std::string(path) + " was not found on this server.<P></BODY></HTML>\r\n";
  return "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The reply a file gets as it is on disk now, or 404 when it is no file.
std::string ReplyOf(const std::string& file, std::string_view path) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return NotFound(path);
  const std::string body = ReadFile(file);
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(FixedContentType(file)) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nAccept-Ranges: bytes\r\nLast-Modified: " +
         HttpDateText(static_cast<int64_t>(info.st_mtim.tv_sec)) + " GMT\r\n\r\n" + body;
}

std::string HeaderOf(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 4); }

void Rename(const std::string& from, const std::string& to) {
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

// Overwrites bytes of a file in place, without truncating it first.
void WriteInPlace(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

struct ChangeCase {
  const char* label;
  // Prepares the case's folder (its path given).
  std::function<void(const std::string&)> setup;
  // The request path under the case's folder ("" for the folder itself).
  std::string path;
  // Changes the folder's files.
  std::function<void(const std::string&)> change;
  // The file whose reply is expected afterwards (relative to the case's
  // folder); 404 when it names no file then.
  std::string served_after;
  // The same before the change, when it is not the request path itself.
  std::string served_before = {};
};

// The rows; `app` is the document root, for the rows that touch main.ini.
std::vector<ChangeCase> ChangeCases(const std::string& app) {
  return {
      {"a file renamed over",
       [](const std::string& d) { WriteFile(d + "/a.htm", "old"); },
       "a.htm",
       [](const std::string& d) {
         WriteFile(d + "/new.tmp", "the new one");
         Rename(d + "/new.tmp", d + "/a.htm");
       },
       "a.htm"},
      {"written in place, same size",
       [](const std::string& d) { WriteFile(d + "/a.htm", "aaaa"); },
       "a.htm",
       [](const std::string& d) { WriteInPlace(d + "/a.htm", "bbbb"); },
       "a.htm"},
      {"written in place, another size",
       [](const std::string& d) { WriteFile(d + "/a.htm", "short"); },
       "a.htm",
       [](const std::string& d) { WriteFile(d + "/a.htm", "rather longer than before"); },
       "a.htm"},
      {"a large file written in place",
       [](const std::string& d) { WriteFile(d + "/big.bin", std::string(100000, 'a')); },
       "big.bin",
       [](const std::string& d) { WriteInPlace(d + "/big.bin", std::string(100000, 'b')); },
       "big.bin"},
      {"deleted",
       [](const std::string& d) { WriteFile(d + "/a.htm", "here"); },
       "a.htm",
       [](const std::string& d) { ASSERT_EQ(::unlink((d + "/a.htm").c_str()), 0); },
       ""},
      {"created where it was missing",
       [](const std::string&) {},
       "n.htm",
       [](const std::string& d) { WriteFile(d + "/n.htm", "now here"); },
       "n.htm"},
      {"created in a folder that was missing",
       [](const std::string&) {},
       "m/n.htm",
       [](const std::string& d) {
         std::filesystem::create_directories(d + "/m");
         WriteFile(d + "/m/n.htm", "now here");
       },
       "m/n.htm"},
      {"its folder replaced by renames",
       [](const std::string& d) {
         std::filesystem::create_directories(d + "/f");
         std::filesystem::create_directories(d + "/f2");
         WriteFile(d + "/f/p.htm", "one");
         WriteFile(d + "/f2/p.htm", "two!");
       },
       "f/p.htm",
       [](const std::string& d) {
         Rename(d + "/f", d + "/f.old");
         Rename(d + "/f2", d + "/f");
       },
       "f/p.htm"},
      {"a symbolic link to its folder swapped",
       [](const std::string& d) {
         std::filesystem::create_directories(d + "/v1");
         std::filesystem::create_directories(d + "/v2");
         WriteFile(d + "/v1/p.htm", "one");
         WriteFile(d + "/v2/p.htm", "two!");
         std::filesystem::create_directory_symlink("v1", d + "/cur");
       },
       "cur/p.htm",
       [](const std::string& d) {
         std::filesystem::create_directory_symlink("v2", d + "/cur.new");
         Rename(d + "/cur.new", d + "/cur");
       },
       "cur/p.htm"},
      {"a default document added",
       [](const std::string& d) { std::filesystem::create_directories(d + "/dir"); },
       "dir/",
       [](const std::string& d) { WriteFile(d + "/dir/index.htm", "index"); },
       "dir/index.htm"},
      {"a default document removed",
       [](const std::string& d) {
         std::filesystem::create_directories(d + "/dir");
         WriteFile(d + "/dir/index.htm", "x");
       },
       "dir/",
       [](const std::string& d) { ASSERT_EQ(::unlink((d + "/dir/index.htm").c_str()), 0); },
       "",
       "dir/index.htm"},
      {"a default document added, the folder named without its slash",
       [](const std::string& d) { std::filesystem::create_directories(d + "/dir"); },
       "dir",
       [](const std::string& d) { WriteFile(d + "/dir/index.htm", "index"); },
       "dir/index.htm"},
      {"main.ini hard-linked under a name that was missing",
       [](const std::string&) {},
       "secret.htm",
       [app](const std::string& d) {
         ASSERT_EQ(::link((app + "/main.ini").c_str(), (d + "/secret.htm").c_str()), 0);
       },
       ""},
      {"a served file made main.ini by a link and a rename",
       [](const std::string& d) { WriteFile(d + "/x.htm", "public"); },
       "x.htm",
       [app](const std::string& d) {
         ASSERT_EQ(::link((d + "/x.htm").c_str(), (app + "/main.ini.new").c_str()), 0);
         Rename(app + "/main.ini.new", app + "/main.ini");
       },
       ""},
  };
}

enum class WatchMode { kWatched, kNoInotify, kOnlyTheRootWatched };

class FileCacheServingTest : public ServerThreadFixture, public ::testing::WithParamInterface<WatchMode> {
 protected:
  FileCacheServingTest() : app_(root.File("app")) {
    std::filesystem::create_directories(app_);
    WriteFile(app_ + "/main.ini", "[Main]\nPort=0\n");
    server.SetDocDir(app_ + "/");
    server.MimeTypesList = nullptr;
    server.WithheldFiles.push_back(app_ + "/main.ini");
    DocumentCache::Options options;
    if (GetParam() == WatchMode::kNoInotify) options.use_inotify = false;
    if (GetParam() == WatchMode::kOnlyTheRootWatched) options.max_watches = 1;
    server.FileCache().Reset(options);
  }

  static std::string Request(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\n\r\n"; }

  std::string app_;
};

TEST_P(FileCacheServingTest, AChangedFileIsNeverServedAsItWas) {
  Run();
  int number = 0;
  for (const ChangeCase& c : ChangeCases(app_)) {
    SCOPED_TRACE(c.label);
    const std::string name = "case" + std::to_string(++number);
    const std::string folder = app_ + "/" + name;
    std::filesystem::create_directories(folder);
    c.setup(folder);
    const std::string path = "/" + name + "/" + c.path;

    auto client = Client();
    const std::string before =
        ReplyOf(folder + "/" + (c.served_before.empty() ? c.path : c.served_before), path);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(client.Send(Request(path)));
      ASSERT_EQ(client.ReadReply(), before) << "request " << i;
    }
    c.change(folder);
    const std::string after =
        c.served_after.empty() ? NotFound(path) : ReplyOf(folder + "/" + c.served_after, path);
    ASSERT_TRUE(client.Send(Request(path)));
    EXPECT_EQ(client.ReadReply(), after) << "same connection";
    auto other = Client();
    ASSERT_TRUE(other.Send(Request(path)));
    EXPECT_EQ(other.ReadReply(), after) << "new connection";
  }
}

TEST_P(FileCacheServingTest, RangesOfAKeptFileAreCutFromIt) {
  WriteFile(app_ + "/r.htm", "0123456789");
  Run();
  auto client = Client();
  ASSERT_TRUE(client.Send(Request("/r.htm")));
  ASSERT_TRUE(client.ReadReply().ends_with("\r\n\r\n0123456789"));
  ASSERT_TRUE(client.Send("GET /r.htm HTTP/1.1\r\nRange: bytes=2-4\r\n\r\n"));
  const std::string reply = client.ReadReply();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 206 Partial Content\r\n")) << reply;
  EXPECT_NE(reply.find("\r\nContent-Range: bytes 2-4/10\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n234")) << reply;
  ASSERT_TRUE(client.Send("GET /r.htm HTTP/1.1\r\nRange: bytes=20-\r\n\r\n"));
  EXPECT_TRUE(client.ReadReply().starts_with("HTTP/1.1 416 ")) << reply;
  ASSERT_TRUE(client.Send("HEAD /r.htm HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), HeaderOf(ReplyOf(app_ + "/r.htm", "/r.htm")));
}

// The content type a kept file was given is kept with it, yet a change to
// the content-type table reaches the very next reply.
class FileCacheContentTypeTest : public ServerThreadFixture {};

TEST_F(FileCacheContentTypeTest, ATableChangeReachesTheNextReply) {
  WriteFile(root.File("f.xyz"), "x");
  mime_types.SetLoadOSonDemand(false);
  server.OnGetDocument = [this](HttpServer&, HttpConnection& client) {
    // Runs on the loop's thread, where the table lives.
    if (client.Path() == "/change-table") mime_types.AddMimeType(".xyz", "text/x-added");
    return GetOutcome::kServeDocument;
  };
  Run();
  auto client = Client();
  auto type_of = [&client](std::string_view path) {
    EXPECT_TRUE(client.Send("GET " + std::string(path) + " HTTP/1.1\r\n\r\n"));
    const std::string reply = client.ReadReply();
    const size_t at = reply.find("\r\nContent-Type: ") + 16;
    return reply.substr(at, reply.find("\r\n", at) - at);
  };
  EXPECT_EQ(type_of("/f.xyz"), "application/octet-stream");
  EXPECT_EQ(type_of("/f.xyz"), "application/octet-stream");
  type_of("/change-table");
  EXPECT_EQ(type_of("/f.xyz"), "text/x-added");
}

// The cache's watches are bounded and live only as long as the entries that
// rely on them: files in many folders, requested once each, leave no more
// watches than the kept entries need, and past the bound files are still
// served as they are (found anew in each loop turn).
class FileCacheWatchTest : public ServerThreadFixture {
 protected:
  // Requests a file in each of `folders` folders twice and checks every reply.
  void RequestFilesInFolders(int folders) {
    for (int i = 0; i < folders; ++i) {
      const std::string name = "d" + std::to_string(i);
      std::filesystem::create_directories(root.File(name));
      WriteFile(root.File(name + "/f.htm"), name);
    }
    Run();
    auto client = Client();
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < folders; ++i) {
        const std::string path = "/d" + std::to_string(i) + "/f.htm";
        ASSERT_TRUE(client.Send("GET " + path + " HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(client.ReadReply().ends_with("\r\n\r\nd" + std::to_string(i))) << path;
      }
    }
    Halt();
  }
};

TEST_F(FileCacheWatchTest, WatchesGoWithTheEntriesThatReliedOnThem) {
  DocumentCache::Options options;
  options.limits.max_entries = 4;
  server.FileCache().Reset(options);
  RequestFilesInFolders(40);
  EXPECT_EQ(server.FileCache().Entries().Size(), 4u);
  // The root, and each kept entry's folder and file.
  EXPECT_LE(server.FileCache().WatchCount(), 1u + 2u * 4u);
}

TEST_F(FileCacheWatchTest, PastTheBoundFilesAreServedAsTheyAre) {
  DocumentCache::Options options;
  options.max_watches = 5;
  server.FileCache().Reset(options);
  RequestFilesInFolders(40);
  EXPECT_LE(server.FileCache().WatchCount(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Modes, FileCacheServingTest,
                         ::testing::Values(WatchMode::kWatched, WatchMode::kNoInotify,
                                           WatchMode::kOnlyTheRootWatched),
                         [](const ::testing::TestParamInfo<WatchMode>& mode) {
                           switch (mode.param) {
                             case WatchMode::kWatched: return "Watched";
                             case WatchMode::kNoInotify: return "NoInotify";
                             case WatchMode::kOnlyTheRootWatched: return "OnlyTheRootWatched";
                           }
                           return "";
                         });

}  // namespace
}  // namespace orvel::server
