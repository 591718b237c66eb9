#include "shell/new_app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace orvel::shell {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

TEST(NewAppTest, Names) {
  using namespace std::string_view_literals;
  const std::string longest(kMaxNewAppNameBytes, 'a');
  struct Case {
    std::string_view name;
    bool accepted;
  };
  const Case cases[] = {
      {"hello", true},
      {"shop-1", true},
      {"My_App", true},
      {"_x", true},
      {"7", true},
      {longest, true},
      {"", false},
      {"-x", false},
      {"a/b", false},
      {"a b", false},
      {".", false},
      {"..", false},
      {"a.b", false},
      {"a\\b", false},
      {"a\"b", false},
      {"a<b", false},
      {"caf\xC3\xA9", false},
      {"a\0b"sv, false},
      {longest + "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNewAppName(c.name), c.accepted) << c.name;
}

TEST(NewAppTest, EveryFileCarriesTheName) {
  const auto files = NewAppFiles("shop-1");
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].name, "CMakeLists.txt");
  EXPECT_EQ(files[1].name, "shop-1_page.cpp");
  EXPECT_EQ(files[2].name, "shop-1_request.cpp");
  EXPECT_EQ(files[3].name, "README.md");
  for (const NewAppFile& file : files) {
    EXPECT_EQ(file.content.find("@NAME@"), std::string::npos) << file.name;
    EXPECT_NE(file.content.find("shop-1"), std::string::npos) << file.name;
  }
  // The build names the sources it was given.
  EXPECT_NE(files[0].content.find("PAGE_SOURCES shop-1_page.cpp"), std::string::npos);
  EXPECT_NE(files[0].content.find("REQUEST_SOURCES shop-1_request.cpp"), std::string::npos);
}

TEST(NewAppTest, WritesIntoANewOrAnEmptyFolder) {
  TempDir dir;
  const std::string made = dir.File("a/b/shop");  // Its parents are made too.
  const std::string empty = dir.File("empty");
  std::filesystem::create_directory(empty);
  for (const std::string& folder : {made, empty}) {
    WriteNewApp("shop", folder);
    for (const NewAppFile& file : NewAppFiles("shop")) {
      EXPECT_EQ(ReadFile(folder + "/" + file.name), file.content) << folder << " " << file.name;
    }
  }
}

TEST(NewAppTest, RefusesAFolderThatHoldsSomethingOrIsNoFolder) {
  TempDir dir;
  const std::string used = dir.File("used");
  std::filesystem::create_directory(used);
  WriteFile(used + "/CMakeLists.txt", "mine");
  EXPECT_THROW(WriteNewApp("shop", used), std::runtime_error);
  EXPECT_EQ(ReadFile(used + "/CMakeLists.txt"), "mine");
  EXPECT_FALSE(std::filesystem::exists(used + "/shop_page.cpp"));

  const std::string file = dir.File("file");
  WriteFile(file, "x");
  EXPECT_THROW(WriteNewApp("shop", file), std::runtime_error);
  EXPECT_EQ(ReadFile(file), "x");
}

}  // namespace
}  // namespace orvel::shell
