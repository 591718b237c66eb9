/*
 * Checks the generator of a new app: the names it accepts, the five files it makes in C++ and in
 * C, and how they reach the disk. NewAppFiles builds the files in memory, where their contents are
 * examined. Its result then serves as the reference for what WriteNewApp leaves in a folder.
 */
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
  // The limit counts bytes and is inclusive: a name of exactly this length passes.
  const std::string longest(kMaxNewAppNameBytes, 'a');
  struct Case {
    std::string_view name;
    bool accepted;
  };
  // The sv suffix keeps all three bytes of the name with a zero byte in it. Without it the view
  // would end at the zero and read as "a", which is an accepted name. A hyphen may stand inside a
  // name but not at its start.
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

TEST(NewAppTest, EveryFileCarriesTheNameInBothLanguages) {
  struct Case {
    NewAppLanguage language;
    const char* page;
    const char* request;
  };
  const Case cases[] = {{NewAppLanguage::kCpp, "shop-1_page.cpp", "shop-1_request.cpp"},
                        {NewAppLanguage::kC, "shop-1_page.c", "shop-1_request.c"}};
  for (const Case& c : cases) {
    const auto files = NewAppFiles("shop-1", c.language);
    // Fatal, because the checks below index the list by position and would read past the end of a
    // shorter one.
    ASSERT_EQ(files.size(), 5u);
    EXPECT_EQ(files[0].name, "CMakeLists.txt");
    EXPECT_EQ(files[1].name, c.page);
    EXPECT_EQ(files[2].name, c.request);
    EXPECT_EQ(files[3].name, "static/shop-1.css");
    EXPECT_EQ(files[4].name, "README.md");
    for (const NewAppFile& file : files) {
      EXPECT_EQ(file.content.find('@'), std::string::npos) << file.name;  // No placeholder is left.
      EXPECT_NE(file.content.find("shop-1"), std::string::npos) << file.name;
    }
    // The build names the sources it was given and installs the static file.
    EXPECT_NE(files[0].content.find(std::string("PAGE_SOURCES ") + c.page), std::string::npos);
    EXPECT_NE(files[0].content.find(std::string("REQUEST_SOURCES ") + c.request), std::string::npos);
    EXPECT_NE(files[0].content.find("orvel_install_app(NAME shop-1 FILES static/shop-1.css)"), std::string::npos);
    // "-" cannot stand in an SQL name without quotes.
    EXPECT_NE(files[2].content.find("CREATE TABLE IF NOT EXISTS shop_1_items ("), std::string::npos);
  }
  // A name that begins with a digit gets a table name that does not.
  EXPECT_NE(NewAppFiles("7")[2].content.find(" app_7_items "), std::string::npos);
}

TEST(NewAppTest, WritesIntoANewOrAnEmptyFolder) {
  TempDir dir;
  const std::string made = dir.File("a/b/shop");  // Its parents are made too.
  const std::string empty = dir.File("empty");
  std::filesystem::create_directory(empty);
  // One folder does not exist yet and the other exists but is empty; both must end up with the
  // same files.
  for (const std::string& folder : {made, empty}) {
    WriteNewApp("shop", folder);
    for (const NewAppFile& file : NewAppFiles("shop")) {
      EXPECT_EQ(ReadFile(folder + "/" + file.name), file.content) << folder << " " << file.name;
    }
  }
}

// The refusal has to come before the first write: the file already there keeps its text, and no
// page source appears beside it.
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
