/*
 * Feeds argument lists to the command-line parser and checks the fields it fills in, or that it
 * throws UsageError. Most tests are tables of cases run through Parse, which supplies the program
 * name, so a table lists only what a user would type after it. The functions that work out the app
 * folder from an argument, the executable's path or the environment are also called directly, with
 * fixed paths as input.
 */
#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orvel::shell {
namespace {

// Takes the list by value, so putting the program name in front leaves the caller's table
// unchanged. Unlike main's argv, the array has no closing null pointer: the parser must go by the
// count.
CommandLine Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "orvel-server");
  return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

// On Linux /proc/self/exe links to the running binary, so this is the test program's own folder,
// expected wherever a case names none.
std::string ExecutableFolder() {
  return AppFolderFromExecutable(std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST(CommandLineTest, FlagsAndAppFolder) {
  struct Case {
    const char* label;
    std::vector<const char*> args;
    std::string app_folder;  // empty: the executable's folder
    bool headless, quiet, help, version;
  };
  // In the normalised case the doubled slash and "." drop out, "app/.." cancels itself and the
  // closing slashes become one, which leaves /srv/site/.
  const Case cases[] = {
      {"no arguments", {}, "", false, false, false, false},
      {"all flags", {"--headless", "--quiet", "--help", "--version"}, "", true, true, true, true},
      {"-h is --help", {"-h"}, "", false, false, true, false},
      {"folder as next argument", {"--app-folder", "/srv/app", "--quiet"}, "/srv/app/", false, true,
       false, false},
      {"folder after equals sign", {"--app-folder=/srv/app/"}, "/srv/app/", false, false, false, false},
      {"folder normalised", {"--app-folder", "/srv//./app/../site//"}, "/srv/site/", false, false, false,
       false},
      {"last folder wins", {"--app-folder=/a", "--app-folder=/b"}, "/b/", false, false, false, false},
      {"root folder", {"--app-folder=/"}, "/", false, false, false, false},
  };
  for (const Case& c : cases) {
    CommandLine line = Parse(c.args);
    std::string expected = c.app_folder.empty() ? ExecutableFolder() : c.app_folder;
    EXPECT_EQ(line.app_folder, expected) << c.label;
    EXPECT_EQ(line.headless, c.headless) << c.label;
    EXPECT_EQ(line.quiet, c.quiet) << c.label;
    EXPECT_EQ(line.help, c.help) << c.label;
    EXPECT_EQ(line.version, c.version) << c.label;
  }
}

TEST(CommandLineTest, SeedIsAFlagOfItsOwn) {
  EXPECT_FALSE(Parse({}).seed);
  const CommandLine line = Parse({"--headless", "--seed", "--app-folder", "/var/lib/orvel-server/www"});
  EXPECT_TRUE(line.seed);
  EXPECT_TRUE(line.headless);
  EXPECT_EQ(line.app_folder, "/var/lib/orvel-server/www/");
}

TEST(CommandLineTest, RelativeFolderIsTakenFromTheCurrentFolder) {
  std::string cwd = std::filesystem::current_path().string();
  // The joining rules have a table of their own below; this shows that the parser applies them to
  // the process's current folder.
  EXPECT_EQ(Parse({"--app-folder", "site"}).app_folder, AppFolderFromArgument("site", cwd));
  EXPECT_EQ(Parse({"--app-folder=."}).app_folder, AppFolderFromArgument(".", cwd));
  // As with getopt, the word after --app-folder is the folder whatever it looks like.
  CommandLine line = Parse({"--app-folder", "--headless"});
  EXPECT_EQ(line.app_folder, AppFolderFromArgument("--headless", cwd));
  // The word was used up as the folder's name and is not read again as a flag.
  EXPECT_FALSE(line.headless);
}

TEST(CommandLineTest, UsageErrors) {
  // An option's name must match whole, so --portx=1 is not taken for --port. A port is plain
  // decimal digits up to 65535: a sign, a space or 0x is refused.
  const std::vector<const char*> cases[] = {
      {"--verbose"}, {"-x"}, {"--app-folder"}, {"--app-folder="}, {"--headless", "--app-folder", ""},
      {"stray"},     {"--app-folderx=/a"}, {"--port"}, {"--port", "70000"}, {"--port=-1"}, {"--port= 80"},
      {"--port=0x50"}, {"--port="}, {"--address"}, {"--address="}, {"--address", "example.org"},
      {"--address=1.2.3"}, {"--portx=1"},
  };
  for (const auto& args : cases) {
    // back() needs at least one word in each list.
    EXPECT_THROW(Parse(args), UsageError) << args.back();
  }
}

// --port and --address for one run, and --check.
TEST(CommandLineTest, PortAddressAndCheck) {
  CommandLine plain = Parse({"--app-folder=/srv"});
  EXPECT_FALSE(plain.port);
  EXPECT_FALSE(plain.address);
  EXPECT_FALSE(plain.check);
  CommandLine line = Parse({"--port", "0", "--address", "::1", "--check", "--app-folder=/srv"});
  EXPECT_EQ(line.port, 0);
  EXPECT_EQ(line.address, "::1");
  EXPECT_TRUE(line.check);
  // 65535, the highest port, raises no error, and then 8917 replaces it.
  line = Parse({"--port=65535", "--address=localhost", "--port=8917", "--app-folder=/srv"});
  EXPECT_EQ(line.port, 8917) << "the last one wins";
  EXPECT_EQ(line.address, "localhost");
  // localhost and * are accepted though they are not numeric addresses; another host name, such as
  // example.org, is a usage error.
  EXPECT_EQ(Parse({"--address", "*", "--app-folder=/srv"}).address, "*");
}

TEST(CommandLineTest, NewApp) {
  struct Case {
    const char* label;
    std::vector<const char*> args;
    std::string name, folder;
    bool headless;
    // The default lets the rows that do not ask for C leave the field out.
    bool in_c = false;
  };
  // The folder is optional, so a following word that is an option stays an option: --headless sets
  // its flag here, whereas --app-folder would take it as its value.
  const Case cases[] = {
      {"name only", {"--new-app", "shop"}, "shop", "", false},
      {"name and folder", {"--new-app", "shop", "src/shop"}, "shop", "src/shop", false},
      {"name after equals sign", {"--new-app=shop", "/tmp/s"}, "shop", "/tmp/s", false},
      {"an option is no folder", {"--new-app", "shop", "--headless"}, "shop", "", true},
      {"in C", {"--new-app", "shop", "--c"}, "shop", "", false, true},
      {"in C, folder given", {"--c", "--new-app", "shop", "src/shop"}, "shop", "src/shop", false, true},
  };
  for (const Case& c : cases) {
    CommandLine line = Parse(c.args);
    EXPECT_EQ(line.new_app_name, c.name) << c.label;
    EXPECT_EQ(line.new_app_folder, c.folder) << c.label;
    EXPECT_EQ(line.headless, c.headless) << c.label;
    EXPECT_EQ(line.new_app_in_c, c.in_c) << c.label;
  }
  // An empty name means that no new app was asked for, which is why --new-app= has to be an error.
  EXPECT_EQ(Parse({"--headless"}).new_app_name, "");

  // A slash, a space, a leading dash or ".." is refused in the name, as is a word left over after
  // the folder. --c is valid only together with --new-app.
  const std::vector<const char*> errors[] = {
      {"--new-app"},         {"--new-app="},           {"--new-app", "a/b"},     {"--new-app", "-x"},
      {"--new-app", "a b"},  {"--new-app", ".."},      {"--new-app", "shop", "dir", "stray"},
      {"--c"},               {"--headless", "--c"},
  };
  for (const auto& args : errors) {
    EXPECT_THROW(Parse(args), UsageError) << args.back();
  }
}

TEST(CommandLineTest, AppFolderFromArgument) {
  struct Case {
    std::string dir, cwd, expected;
  };
  // ".." at the root stays at the root: from /home/u two steps reach it and the other two change
  // nothing. "..." is an ordinary name, and an absolute argument ignores cwd.
  const Case cases[] = {
      {"site", "/home/u", "/home/u/site/"},
      {"site/", "/home/u/", "/home/u/site/"},
      {".", "/home/u", "/home/u/"},
      {"..", "/home/u", "/home/"},
      {"../../../..", "/home/u", "/"},
      {"/abs//x/./y/..", "/home/u", "/abs/x/"},
      {"a/./b/../c", "/", "/a/c/"},
      {"/..", "/home/u", "/"},
      {"...", "/home", "/home/.../"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppFolderFromArgument(c.dir, c.cwd), c.expected) << c.dir << " in " << c.cwd;
  }
}

TEST(CommandLineTest, AnInstalledProgramServesThePerUserFolder) {
  struct Case {
    const char* exe;
    const char* xdg_data_home;
    const char* home;
    std::string expected;
  };
  // What decides is the executable's folder being named exactly bin or sbin; /srv/binaries only
  // begins that way and is served itself. The data folder then comes from xdg_data_home if that is
  // an absolute path; null, empty or relative falls back to .local/share under home.
  const Case cases[] = {
      {"/usr/bin/orvel-server", nullptr, "/home/u", "/home/u/.local/share/orvel-server/www/"},
      {"/usr/local/bin/orvel-server", "/data/u", "/home/u", "/data/u/orvel-server/www/"},
      {"/opt/orvel/bin/orvel-server", "", "/home/u/", "/home/u/.local/share/orvel-server/www/"},
      {"/home/u/.local/bin/orvel-server", "relative/ignored", "/home/u", "/home/u/.local/share/orvel-server/www/"},
      {"/usr/sbin/orvel-server", nullptr, "/root", "/root/.local/share/orvel-server/www/"},
      // A self-contained folder is served itself.
      {"/home/u/src/orvel/build/orvel-server", "/data/u", "/home/u", "/home/u/src/orvel/build/"},
      {"/srv/site/orvel-server", nullptr, "/home/u", "/srv/site/"},
      {"/srv/binaries/orvel-server", nullptr, "/home/u", "/srv/binaries/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultAppFolder(c.exe, c.xdg_data_home, c.home), c.expected) << c.exe;
  }
  // With no absolute path in either variable there is nothing to build the folder on, so it throws
  // instead of returning a relative one.
  EXPECT_THROW(UserAppFolder(nullptr, nullptr), std::runtime_error);
  EXPECT_THROW(UserAppFolder("relative", "also/relative"), std::runtime_error);
}

TEST(CommandLineTest, AppFolderFromExecutable) {
  EXPECT_EQ(AppFolderFromExecutable(std::string("/opt/orvel/orvel-server")), "/opt/orvel/");
  // The result keeps its closing slash, so a program in the root gives "/" and not an empty
  // string.
  EXPECT_EQ(AppFolderFromExecutable(std::string("/orvel-server")), "/");
}

}  // namespace
}  // namespace orvel::shell
