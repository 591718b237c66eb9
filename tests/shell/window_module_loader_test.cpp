// Where the program looks for its window module, and which modules it takes.

#include "shell/window_module_loader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <system_error>

namespace orvel::shell {
namespace {

// These two fill the function slots of a WindowModule, so that the row with a nullptr is the one
// that lacks a function.
int RunNothing(const CommandLine&, int&, char**) { return 0; }
int ShowNothing(const std::string&, int&, char**) { return 1; }

// The program's path alone decides: a last folder named bin or sbin is replaced by the private
// folder under the same prefix, while with another folder the module lies right beside the
// program. So /usr/sbin/orvel-server leads to /usr/ plus the private folder, and /orvel-server to
// /orvel-server-window.so.
TEST(WindowModuleLoaderTest, ModuleLiesBesideABuildAndInThePrivateFolderOfAnInstall) {
  // The private folder below an installed program's prefix.
  const std::string installed = std::string(kInstalledWindowModuleFolder) + "orvel-server-window.so";
  struct Case {
    const char* exe;
    std::string module;
  };
  const Case cases[] = {
      // A build folder or another self-contained folder: beside the program.
      {"/home/me/orvel/build/orvel-server", "/home/me/orvel/build/orvel-server-window.so"},
      {"/orvel-server", "/orvel-server-window.so"},
      // An installed program: the private folder of its prefix, so that an
      // unpacked or relocated prefix finds its own module.
      {"/usr/bin/orvel-server", "/usr/" + installed},
      {"/usr/local/bin/orvel-server", "/usr/local/" + installed},
      {"/tmp/unpacked/usr/bin/orvel-server", "/tmp/unpacked/usr/" + installed},
      {"/usr/sbin/orvel-server", "/usr/" + installed},
      {"/bin/orvel-server", "/" + installed},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowModulePath(c.exe), c.module) << c.exe;
  // The table builds its expected paths from this same constant, so a wrong constant would pass
  // there. It has to be relative, as a leading slash would double the one after the prefix, and it
  // has to end in a slash, or the file name would run into the folder's name.
  EXPECT_TRUE(kInstalledWindowModuleFolder.starts_with("lib/")) << kInstalledWindowModuleFolder;
  EXPECT_TRUE(kInstalledWindowModuleFolder.ends_with("/orvel-server/")) << kInstalledWindowModuleFolder;
}

TEST(WindowModuleLoaderTest, OnlyAModuleFileCarryingThisBuildsIdentityIsLoaded) {
  using platform::ElfNoteLookup;
  using platform::ElfNoteStatus;
  // Identities of the longest length quoted whole, and one byte longer.
  const std::string longest_quoted(64, 'b');
  // One byte past the quoting limit: 65 bytes are cut to 64 and followed by dots outside the
  // quotes, while 64 bytes appear whole and without dots.
  const std::string too_long(65, 'b');
  struct Case {
    const char* label;
    ElfNoteLookup note;
    std::optional<std::string> mismatch;
  };
  // The identities ending in 0123 and 0124 differ in their last character only, so a comparison of
  // a prefix would not do. An empty identity still counts as a note that was found, and is
  // reported as another build rather than as a missing identity.
  const Case cases[] = {
      {"this build", {ElfNoteStatus::kFound, "20260101T000000Z-0123", {}}, std::nullopt},
      {"another build",
       {ElfNoteStatus::kFound, "20260101T000000Z-0124", {}},
       "is of another build (\"20260101T000000Z-0124\", the program of \"20260101T000000Z-0123\")"},
      {"an empty identity",
       {ElfNoteStatus::kFound, "", {}},
       "is of another build (\"\", the program of \"20260101T000000Z-0123\")"},
      {"a long identity, quoted whole",
       {ElfNoteStatus::kFound, longest_quoted, {}},
       "is of another build (\"" + longest_quoted + "\", the program of \"20260101T000000Z-0123\")"},
      {"a longer identity, quoted in part",
       {ElfNoteStatus::kFound, too_long, {}},
       "is of another build (\"" + longest_quoted + "\"..., the program of \"20260101T000000Z-0123\")"},
      {"no note", {ElfNoteStatus::kNoNote, "", {}},
       "carries no build identity, so it is no window module of this program"},
      {"no ELF file", {ElfNoteStatus::kNotElf, "", {}}, "is no ELF file of this machine"},
      {"unreadable",
       {ElfNoteStatus::kUnreadable, "", std::make_error_code(std::errc::permission_denied)},
       "cannot be read (Permission denied)"},
  };
  for (const Case& c : cases) {
    // Comparing the optionals whole keeps nullopt, which stands for no mismatch, apart from a
    // mismatch with any text.
    EXPECT_EQ(WindowModuleBuildMismatch(c.note, "20260101T000000Z-0123"), c.mismatch) << c.label;
  }
}

TEST(WindowModuleLoaderTest, OnlyAModuleOfThisInterfaceAndVersionIsTaken) {
  struct Case {
    const char* name;
    WindowModule module;
    std::optional<std::string> mismatch;
  };
  // Each row after the first differs from it in a single field, so the text can be traced to that
  // field. A null version is reported like an empty one. The interface numbers are computed from
  // the constant, so the row stays valid when the constant is raised.
  const Case cases[] = {
      {"matching", {kWindowModuleInterface, "1.2.3", RunNothing, ShowNothing}, std::nullopt},
      {"other interface",
       {kWindowModuleInterface + 1, "1.2.3", RunNothing, ShowNothing},
       "has interface " + std::to_string(kWindowModuleInterface + 1) + ", the program " +
           std::to_string(kWindowModuleInterface)},
      {"other version",
       {kWindowModuleInterface, "1.2.4", RunNothing, ShowNothing},
       std::string("is of version \"1.2.4\", the program of \"1.2.3\"")},
      {"no version",
       {kWindowModuleInterface, nullptr, RunNothing, ShowNothing},
       std::string("is of version \"\", the program of \"1.2.3\"")},
      {"no function", {kWindowModuleInterface, "1.2.3", nullptr, ShowNothing}, std::string("lacks a function")},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowModuleMismatch(c.module, "1.2.3"), c.mismatch) << c.name;
}

}  // namespace
}  // namespace orvel::shell
