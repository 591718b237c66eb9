// The program links no GUI library: the window is a module it loads from
// beside itself (a build folder) or from its prefix's lib/orvel-server/ (an
// installed program). Without a usable module the program serves headless
// after one line that says why; with one it opens the window. Qt draws
// offscreen, so no display is needed.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/support/loopback_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace orvel::test {
namespace {

namespace fs = std::filesystem;

// A copy of the program at `exe` (relative to the folder), with the file
// `module` (when not empty) at `module_place`, and an app folder to serve.
class ProgramCopy {
 public:
  ProgramCopy(const std::string& exe, const std::string& module_place, const std::string& module)
      : exe_(folder_.File(exe)), port_(FreeLoopbackPort()) {
    fs::create_directories(fs::path(exe_).parent_path());
    fs::copy_file(ORVEL_SERVER_EXE, exe_);
    if (!module.empty()) {
      module_path_ = folder_.File(module_place);
      fs::create_directories(fs::path(module_path_).parent_path());
      fs::copy_file(module, module_path_);
    } else {
      module_path_ = folder_.File(module_place);
    }
    fs::create_directory(folder_.File("www"));
    WriteFile(folder_.File("www/main.ini"), TestSettings(port_, folder_.File("main.db")));
    WriteFile(folder_.File("www/index.htm"), "hello");
  }

  // Starts the copy with a display that needs no display server.
  ServerProcess Start() const {
    ServerProcessOptions options;
    options.environment = {"QT_QPA_PLATFORM=offscreen", "DISPLAY=:0", "WAYLAND_DISPLAY",
                           "LSAN_OPTIONS=suppressions=" +
                               (fs::path(__FILE__).parent_path().parent_path() / "window" / "lsan.supp").string()};
    return ServerProcess(exe_, {"--app-folder", folder_.File("www")}, options);
  }

  const std::string& ModulePath() const { return module_path_; }
  uint16_t Port() const { return port_; }
  std::string File(const std::string& name) const { return folder_.File(name); }

 private:
  TempDir folder_;
  std::string exe_;
  std::string module_path_;
  uint16_t port_;
};

bool ServesPage(uint16_t port) {
  LoopbackClient client(port);
  client.Send("GET /index.htm HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string reply = client.ReadReply();
  return reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && reply.ends_with("\r\n\r\nhello");
}

TEST(WindowModuleTest, WithoutAUsableModuleTheProgramServesHeadlessAfterOneLine) {
  struct Case {
    const char* name;
    std::string module;  // the file put where the module belongs; empty: none
    std::string reason;  // what the line says after the module's path
  };
  TempDir files;
  WriteFile(files.File("text.so"), "not a library\n");
  const Case cases[] = {
      {"no module", "", " is not installed"},
      {"a file that is no library", files.File("text.so"), " cannot be loaded ("},
      {"a library without the entry", ORVEL_TEST_PLUGIN_DIR "/test_echo.dll", " is no window module ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramCopy copy("orvel-server", "orvel-server-window.so", c.module);
    ServerProcess server = copy.Start();
    ASSERT_TRUE(server.WaitListening(copy.Port())) << server.Stderr();
    EXPECT_TRUE(ServesPage(copy.Port()));
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    const std::string errors = server.Stderr();
    const std::string start = "orvel-server: the window module " + copy.ModulePath() + c.reason;
    EXPECT_EQ(errors.rfind(start, 0), 0u) << errors;
    EXPECT_TRUE(errors.ends_with("; running headless\n")) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(server.Stdout().find(" serving "), std::string::npos) << "the headless front end's start line";
  }
}

TEST(WindowModuleTest, AnInstalledProgramFindsTheModuleInItsPrefix) {
  ProgramCopy copy("usr/bin/orvel-server", "usr/" ORVEL_WINDOW_MODULE_DIR "orvel-server-window.so",
                   ORVEL_WINDOW_MODULE);
  ServerProcess server = copy.Start();
  ASSERT_TRUE(server.WaitListening(copy.Port())) << server.Stderr();
  EXPECT_TRUE(ServesPage(copy.Port()));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  // Qt may note things of its own on stderr; the program says nothing.
  EXPECT_EQ(server.Stderr().find("orvel-server:"), std::string::npos) << server.Stderr();
  EXPECT_EQ(server.Stdout(), "") << "the window prints no start line";
}

}  // namespace
}  // namespace orvel::test
