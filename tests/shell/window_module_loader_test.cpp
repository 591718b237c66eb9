// Where the program looks for its window module, and which modules it takes.

#include "shell/window_module_loader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvel::shell {
namespace {

int RunNothing(const CommandLine&, int&, char**) { return 0; }
int ShowNothing(const std::string&, int&, char**) { return 1; }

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
  EXPECT_TRUE(kInstalledWindowModuleFolder.starts_with("lib/")) << kInstalledWindowModuleFolder;
  EXPECT_TRUE(kInstalledWindowModuleFolder.ends_with("/orvel-server/")) << kInstalledWindowModuleFolder;
}

TEST(WindowModuleLoaderTest, OnlyAModuleOfThisInterfaceAndVersionIsTaken) {
  struct Case {
    const char* name;
    WindowModule module;
    std::optional<std::string> mismatch;
  };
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
