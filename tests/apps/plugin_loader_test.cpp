#include "apps/plugin_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace orvel::apps {
namespace {

// The plug-ins built from tests/plugins.
std::string BuiltPlugin(const std::string& file_name) {
  return std::string(ORVEL_TEST_PLUGIN_DIR) + "/" + file_name;
}

// True while the library at `path` is still mapped in the process; RTLD_NOLOAD
// looks it up without loading it.
bool StillLoaded(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

// Plug-in files placed into a temporary app folder under the names a case
// needs, plus the broken files that must never be called.
class PluginFolder : public ::testing::Test {
 protected:
  std::string Place(const std::string& built, const std::string& name) {
    const std::string path = folder.File(name);
    std::filesystem::copy_file(BuiltPlugin(built), path,
                               std::filesystem::copy_options::overwrite_existing);
    return path;
  }
  // A copy of `built` cut off after `bytes` bytes.
  std::string PlaceTruncated(const std::string& built, std::size_t bytes, const std::string& name) {
    const std::string path = folder.File(name);
    test::WriteFile(path, test::ReadFile(BuiltPlugin(built)).substr(0, bytes));
    return path;
  }
  std::string Broken(const std::string& kind) {
    if (kind == "missing") return folder.File("missing.so");
    if (kind == "empty") {
      test::WriteFile(folder.File("empty.so"), "");
      return folder.File("empty.so");
    }
    if (kind == "text") {
      test::WriteFile(folder.File("text.so"), "<html>not a library</html>\n");
      return folder.File("text.so");
    }
    if (kind == "folder") {
      std::filesystem::create_directory(folder.File("folder.so"));
      return folder.File("folder.so");
    }
    // Opened for reading without care, a FIFO would stall the caller until
    // a writer came.
    if (kind == "fifo") {
      const std::string path = folder.File("fifo.so");
      if (!std::filesystem::exists(path)) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
      }
      return path;
    }
    // Cut in the middle of its segments: the loader would map pages past the
    // end of the file.
    return PlaceTruncated("test_echo.dll", test::ReadFile(BuiltPlugin("test_echo.dll")).size() / 2,
                          "truncated.so");
  }

  test::TempDir folder;
};

const char* const kBrokenKinds[] = {"missing", "empty", "text", "folder", "fifo", "truncated"};

struct PageCase {
  const char* label;
  const char* plugin;
  std::string app_folder;
  std::string app_name;
  std::string expected;
};

TEST_F(PluginFolder, PageTextIsCopiedAndConvertedToUtf8) {
  const PageCase cases[] = {
      {"LF kept as it is", "test_pages.qrl", "/apps/", "lf", "<p>\none\n"},
      {"CR LF kept as it is", "test_pages.qrl", "/apps/", "crlf", "<p>\r\none\r\n"},
      {"LF CR kept as it is", "test_pages.qrl", "/apps/", "lfcr", "<p>\n\rone"},
      {"non-ASCII, pair and lone surrogate", "test_pages.qrl", "/apps/", "nonascii",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD!"},
      {"null result is empty", "test_pages.qrl", "/apps/", "null", ""},
      {"arguments reach the export", "test_pages.qrl", "/apps/", "a.b",
       "folder=/apps/;name=a.b;reserved=empty"},
      {"empty texts passed as null", "test_pages.qrl", "", "", "folder=(null);name=(null);reserved=empty"},
      {"export names differing in case are not found", "test_wrong_names.qrl", "/apps/", "x", ""},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = Place(c.plugin, "app.qrl");
    EXPECT_EQ(LoadPageText(path, c.app_folder, c.app_name), c.expected);
    EXPECT_FALSE(StillLoaded(path));
  }
}

TEST_F(PluginFolder, BrokenPageFilesGiveEmptyText) {
  for (const char* kind : kBrokenKinds) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(LoadPageText(Broken(kind), "/apps/", "app"), "");
  }
}

TEST_F(PluginFolder, ExceptionInGetHtmlIsRethrownAfterUnloading) {
  const std::string path = Place("test_throwing.qrl", "app.qrl");
  try {
    LoadPageText(path, "/apps/", "app");
    FAIL() << "no PluginError";
  } catch (const PluginError& error) {
    EXPECT_STREQ(error.what(), "page plug-in failed");
  }
  EXPECT_FALSE(StillLoaded(path));
}

struct RequestCase {
  const char* label;
  const char* plugin;
  bool called;
  std::string reply;
};

TEST_F(PluginFolder, RequestPluginReplies) {
  // A NUL unit inside shows that lengths travel in the prefix, not by a terminator.
  const std::string request = std::string("{\"m\":1,\"t\":\"caf\u00e9 \U0001F600 ") + '\0' + "\"}";
  void* const connection = reinterpret_cast<void*>(0x1234);
  const RequestCase cases[] = {
      {"echo stores the request", "test_echo.dll", true, request},
      {"storing nothing gives an empty reply", "test_silent.dll", true, ""},
      {"exception after storing keeps the stored reply", "test_throwing.dll", true, "partial"},
      {"connection handed over, fresh load", "test_counting.dll", true, "1 0x1234"},
      {"misspelt export is not found", "test_wrong_names.dll", false, ""},
      {"page plug-in has no request export", "test_pages.qrl", false, ""},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = Place(c.plugin, "app.dll");
    const RequestCall call = CallRequestPlugin(path, connection, request);
    EXPECT_EQ(call.called, c.called);
    EXPECT_EQ(call.reply, c.reply);
    EXPECT_FALSE(StillLoaded(path));
  }
}

// A reply's length prefix is the plug-in's word; one that claims more than
// its block holds would make the server copy heap memory beyond the block to
// the client (under AddressSanitizer: a heap-buffer-overflow). Such a reply
// is dropped unread, and its block still freed (LeakSanitizer would say).
TEST_F(PluginFolder, ReplyClaimingMoreThanItsBlockIsDropped) {
  struct LieCase {
    const char* label;
    std::string request;
    bool dropped;
    // For a dropped reply; 0 for one unit more than the block's room for
    // text, which depends on how the allocator sized the block.
    uint32_t claimed_bytes;
  };
  const LieCase cases[] = {
      {"1 MiB in a block made for 2 units", R"({"lie":"far"})", true, 1u << 20},
      {"an odd byte count inside the block", R"({"lie":"odd"})", true, 3},
      {"one unit more than the block holds", R"({"lie":"edge"})", true, 0},
      {"exactly what the block holds", R"({"lie":"fits"})", false, 0},
      {"the truth", R"({"lie":"truth"})", false, 0},
  };
  const std::string path = Place("test_lying.dll", "lying.dll");
  for (const LieCase& c : cases) {
    SCOPED_TRACE(c.label);
    const RequestCall call = CallRequestPlugin(path, nullptr, c.request);
    EXPECT_TRUE(call.called);
    ASSERT_EQ(call.malformed_reply.has_value(), c.dropped);
    if (c.dropped) {
      EXPECT_EQ(call.reply, "");
      const MalformedReply& reply = *call.malformed_reply;
      EXPECT_EQ(reply.plugin_path, path);
      // ovStringAlloc asked for the prefix, 2 units and the final zero unit.
      ASSERT_GE(reply.block_bytes, 10u);
      const std::size_t room = (reply.block_bytes - 6) & ~std::size_t{1};
      EXPECT_EQ(reply.claimed_bytes, c.claimed_bytes != 0 ? c.claimed_bytes : room + 2);
    }
  }
  EXPECT_EQ(CallRequestPlugin(path, nullptr, R"({"lie":"truth"})").reply, "ok");
  const std::string fits = CallRequestPlugin(path, nullptr, R"({"lie":"fits"})").reply;
  EXPECT_GE(fits.size(), 2u);
  EXPECT_EQ(fits, std::string(fits.size(), 'x'));
}

// One outcome reused call after call says what a fresh one says each time:
// nothing is left over from a longer reply, a dropped one, a loader error.
TEST_F(PluginFolder, ReusedOutcomeMatchesAFreshOneCallAfterCall) {
  struct Call {
    const char* label;
    std::string path;
    std::string request;
  };
  const std::string echo = Place("test_echo.dll", "echo.dll");
  const std::string lying = Place("test_lying.dll", "lying.dll");
  const Call calls[] = {
      {"a long reply", echo, "{\"t\":\"" + std::string(300, 'x') + "\"}"},
      {"a short reply", echo, "{}"},
      {"a dropped reply", lying, R"({"lie":"far"})"},
      {"no export, with the loader's text", Place("test_wrong_names.dll", "wrong.dll"), "{}"},
      {"a reply after a loader error", echo, "{\"a\":1}"},
      {"no file", Broken("missing"), "{}"},
      {"nothing stored", Place("test_silent.dll", "silent.dll"), "{}"},
      {"a reply after a dropped one", lying, R"({"lie":"truth"})"},
  };
  RequestCall reused;
  reused.reply = "left from before";
  for (const Call& c : calls) {
    SCOPED_TRACE(c.label);
    const RequestCall fresh = CallRequestPlugin(c.path, nullptr, c.request);
    CallRequestPlugin(c.path, nullptr, c.request, {}, reused);
    EXPECT_EQ(reused.called, fresh.called);
    EXPECT_EQ(reused.why_not, fresh.why_not);
    EXPECT_EQ(reused.loader_error, fresh.loader_error);
    EXPECT_EQ(reused.reply, fresh.reply);
    ASSERT_EQ(reused.malformed_reply.has_value(), fresh.malformed_reply.has_value());
    if (fresh.malformed_reply) {
      EXPECT_EQ(reused.malformed_reply->claimed_bytes, fresh.malformed_reply->claimed_bytes);
    }
  }
}

TEST(MalformedReplyTextTest, NamesThePluginTheClaimAndTheBlock) {
  EXPECT_EQ(MalformedReplyText({"/srv/app/x.dll", 1u << 20, 24}),
            "Reply of /srv/app/x.dll claims 1048576 bytes in a block of 24; dropped");
  EXPECT_EQ(MalformedReplyText({"/srv/app/x.dll", 3, 24}),
            "Reply of /srv/app/x.dll claims 3 bytes, an odd number, in a block of 24; dropped");
}

TEST_F(PluginFolder, BrokenRequestFilesAreNotCalled) {
  for (const char* kind : kBrokenKinds) {
    SCOPED_TRACE(kind);
    const RequestCall call = CallRequestPlugin(Broken(kind), nullptr, "{}");
    EXPECT_FALSE(call.called);
    EXPECT_EQ(call.reply, "");
  }
  EXPECT_FALSE(CallRequestPlugin(Place("test_echo.dll", "app.dll") + std::string(1, '\0'), nullptr, "{}").called);
}

TEST_F(PluginFolder, EveryCallLoadsAndUnloadsThePlugin) {
  const std::string log = folder.File("loads.log");
  ASSERT_EQ(::setenv("ORVEL_TEST_LOAD_LOG", log.c_str(), 1), 0);
  const std::string path = Place("test_counting.dll", "app.dll");
  EXPECT_EQ(CallRequestPlugin(path, nullptr, "{}").reply, "1 (nil)");
  EXPECT_EQ(CallRequestPlugin(path, nullptr, "{}").reply, "1 (nil)");
  ::unsetenv("ORVEL_TEST_LOAD_LOG");
  EXPECT_EQ(test::ReadFile(log), "load\nunload\nload\nunload\n");
}

TEST_F(PluginFolder, ReplacedPluginAnswersTheNextCall) {
  const std::string path = Place("test_echo.dll", "app.dll");
  EXPECT_EQ(CallRequestPlugin(path, nullptr, "{\"a\":1}").reply, "{\"a\":1}");
  // Deployed as it should be: a complete new file renamed over the old one.
  const std::string staged = Place("test_throwing.dll", "app.dll.new");
  std::filesystem::rename(staged, path);
  const RequestCall call = CallRequestPlugin(path, nullptr, "{\"a\":1}");
  EXPECT_TRUE(call.called);
  EXPECT_EQ(call.reply, "partial");
}

}  // namespace
}  // namespace orvel::apps
