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

#include "platform/elf_note.h"
#include "tests/e2e/program_copy.h"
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
    CopyProgram(exe_);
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
                               (fs::path(__FILE__).parent_path().parent_path() / "window" / "lsan.supp").string(),
                           "ORVEL_TEST_LOAD_MARK=" + folder_.File("probe-loaded")};
    return ServerProcess(exe_, {"--app-folder", folder_.File("www")}, options);
  }

  const std::string& ModulePath() const { return module_path_; }
  // True once the stand-in module's static constructor has run in the copy.
  bool ProbeWasLoaded() const { return fs::exists(folder_.File("probe-loaded")); }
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

// A copy of the module at `module`, written to `copy`, with the last byte of
// the build identity in its note changed: a module of another build.
void CopyWithOtherBuildIdentity(const std::string& module, const std::string& copy) {
  const platform::ElfNoteLookup note = platform::FindElfNote(module, "Orvel", 1);
  ASSERT_EQ(note.status, platform::ElfNoteStatus::kFound) << module;
  ASSERT_FALSE(note.descriptor.empty());
  std::string bytes = ReadFile(module);
  // The note's name, padded to 4 bytes, and its descriptor. The note
  // segments lie before the code and data (the debugging information may
  // hold the same bytes once more, further on).
  const std::string in_note = std::string("Orvel\0\0\0", 8) + note.descriptor;
  const std::size_t at = bytes.find(in_note);
  ASSERT_NE(at, std::string::npos);
  bytes[at + in_note.size() - 1] = static_cast<char>(bytes[at + in_note.size() - 1] ^ 1);
  WriteFile(copy, bytes);
  const platform::ElfNoteLookup changed = platform::FindElfNote(copy, "Orvel", 1);
  ASSERT_EQ(changed.status, platform::ElfNoteStatus::kFound);
  ASSERT_NE(changed.descriptor, note.descriptor) << "the bytes changed were the note's";
}

TEST(WindowModuleTest, WithoutAUsableModuleTheProgramServesHeadlessAfterOneLine) {
  struct Case {
    const char* name;
    std::string module;  // the file put where the module belongs; empty: none
    std::string reason;  // what the line says after the module's path
    // Whether the module was loaded, so that its static constructors ran:
    // told by the stand-in module only, which leaves a mark.
    bool loaded = false;
  };
  TempDir files;
  WriteFile(files.File("text.so"), "not a library\n");
  // The headers and the notes at the start of the module are whole; the
  // segments to be mapped are not.
  WriteFile(files.File("truncated.so"), ReadFile(ORVEL_WINDOW_MODULE).substr(0, 64 * 1024));
  CopyWithOtherBuildIdentity(ORVEL_WINDOW_MODULE, files.File("other-build.so"));
  CopyWithOtherBuildIdentity(ORVEL_WINDOW_PROBE, files.File("other-build-probe.so"));
  const Case cases[] = {
      {"no module", "", " is not installed"},
      {"a file that is no library", files.File("text.so"), " is no ELF file of this machine"},
      {"a library of no build", ORVEL_TEST_PLUGIN_DIR "/test_echo.dll",
       " carries no build identity, so it is no window module of this program"},
      {"the module of another build", files.File("other-build.so"), " is of another build (\""},
      {"the stand-in of another build", files.File("other-build-probe.so"), " is of another build (\""},
      {"the module cut short", files.File("truncated.so"), " cannot be loaded ("},
      {"the stand-in of this build: loaded, but without the entry", ORVEL_WINDOW_PROBE, " is no window module (",
       true},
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
    EXPECT_EQ(copy.ProbeWasLoaded(), c.loaded);
  }
}

TEST(WindowModuleTest, AnInstalledProgramFindsTheModuleInItsPrefix) {
  ProgramCopy copy("usr/bin/orvel-server", "usr/" ORVEL_WINDOW_MODULE_DIR "orvel-server-window.so",
                   ORVEL_WINDOW_MODULE);
  ServerProcess server = copy.Start();
  ASSERT_TRUE(server.WaitListening(copy.Port())) << server.Stderr();
  EXPECT_TRUE(ServesPage(copy.Port()));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  // Qt may note things of its own on stderr (each marked "Qt:"); the program
  // says nothing.
  std::string own = server.Stderr();
  for (size_t qt = own.find("orvel-server: Qt: "); qt != std::string::npos; qt = own.find("orvel-server: Qt: "))
    own.erase(qt, own.find('\n', qt) + 1 - qt);
  EXPECT_EQ(own.find("orvel-server:"), std::string::npos) << server.Stderr();
  EXPECT_EQ(server.Stdout(), "") << "the window prints no start line";
}

}  // namespace
}  // namespace orvel::test
