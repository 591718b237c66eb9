/*
 * Tests how a folder of .qrl page plug-ins becomes a list of apps with one .html page file each,
 * and how the address of an app's page is formed. Most tests copy built plug-ins into a temporary
 * folder, run a full build or a single-app update with the plug-ins in this process, then compare
 * the list's captions, image indexes and selection and the files left on disk. A build changes the
 * process's current directory, so tests that build save it first and put it back. The rest check
 * text normalisation, page addresses and the list model's notices without touching a folder.
 */
#include "apps/app_catalogue.h"

#include "apps/in_process_plugins.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "apps/plugin_loader.h"
#include "tests/support/temp_dir.h"

namespace orvel::apps {
namespace {

// Builds with the plug-ins run in this process, which completes the build
// before Build returns; the error that ended it is thrown.
void BuildNow(AppCatalogue& catalogue, const std::string& folder, AppListModel& list) {
  // One plug-in runner serves every call of this helper for the life of the process.
  static InProcessPlugins plugins;
  bool done = false;
  std::exception_ptr error;
  // The callback writes to locals by reference, which holds only because it runs before Build
  // returns. The check on `done` catches a build that ended without reporting. The error is
  // rethrown here rather than inside the callback, so it reaches the calling test as an ordinary
  // exception.
  catalogue.Build(folder, list, plugins, [&](std::exception_ptr outcome) {
    done = true;
    error = outcome;
  });
  ASSERT_TRUE(done);
  if (error) std::rethrow_exception(error);
}

std::string BuiltPlugin(const std::string& file_name) {
  return std::string(ORVEL_TEST_PLUGIN_DIR) + "/" + file_name;
}

std::vector<std::string> Captions(const AppListModel& list) {
  std::vector<std::string> captions;
  for (const AppListItem& item : list.Items()) captions.push_back(item.caption);
  return captions;
}

// An app folder in a temporary folder. A build makes it the current
// directory, so the test's own is restored afterwards.
class AppFolder : public ::testing::Test {
 protected:
  AppFolder() : saved_cwd_(std::filesystem::current_path()), path(dir.Path() + "/") {}
  // The body runs before the members are destroyed, so the process has left the temporary folder
  // by the time `dir` goes.
  ~AppFolder() override { std::filesystem::current_path(saved_cwd_); }

  // Copies the built page plug-in `built` into the app folder as `name`.
  void AddPlugin(const std::string& name, const std::string& built = "test_pages.qrl") {
    // Overwriting lets a test put the same names in place again for each of its cases.
    std::filesystem::copy_file(BuiltPlugin(built), path + name,
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::string Page(const std::string& name) const { return test::ReadFile(path + name); }

 private:
  std::filesystem::path saved_cwd_;

 protected:
  test::TempDir dir;
  // Declared after `dir`, since members are initialised in order of declaration and this one reads
  // dir.Path(). It ends in "/", so a file name can be appended directly.
  const std::string path;
  AppCatalogue catalogue;
  AppListModel list;
};

TEST_F(AppFolder, ListsMatchingRegularFilesInCaseBlindOrder) {
  for (const char* name : {"b.qrl", "A.QRL", ".qrl", "a.b.qrl"}) AddPlugin(name);
  // A link counts by what it leads to: link.qrl reaches a regular file and is listed, while the
  // dangling link and the folder below are left out in spite of their extension.
  std::filesystem::create_symlink("b.qrl", path + "link.qrl");
  std::filesystem::create_symlink("gone.qrl", path + "dangling.qrl");
  std::filesystem::create_directory(path + "folder.qrl");
  AddPlugin("c.qrl.bak");
  AddPlugin("c.qrlx");

  BuildNow(catalogue, path, list);

  // The order fits a comparison of whole file names, not of captions: "a.b.qrl" comes before
  // "A.QRL" because after "a." the "b" sorts before the "q". By caption alone "A" would come
  // first. The file ".qrl" has an empty caption and is still an app.
  EXPECT_EQ(Captions(list), (std::vector<std::string>{"", "a.b", "A", "b", "link"}));
  for (int i = 0; i < list.Count(); ++i) EXPECT_EQ(list.Item(i).image_index, i);
  // Nothing was selected before the build, so the first app is.
  EXPECT_EQ(list.SelectedIndex(), 0);
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(dir.Path()));
  // Each app's page file is named after the plug-in less its last extension,
  // and its plug-in got the app folder and its app name (empty as null).
  EXPECT_EQ(Page(".html"), "folder=" + path + ";name=(null);reserved=empty\r\n");
  EXPECT_EQ(Page("a.b.html"), "folder=" + path + ";name=a.b;reserved=empty\r\n");
  EXPECT_EQ(Page("A.html"), "folder=" + path + ";name=A;reserved=empty\r\n");
  EXPECT_EQ(Page("link.html"), "folder=" + path + ";name=link;reserved=empty\r\n");
  // Neither c.qrl.bak nor c.qrlx ends in the extension, so no page was written for a "c".
  EXPECT_FALSE(test::FileExists(path + "c.html"));
}

TEST_F(AppFolder, PageFilesHoldTheNormalisedText) {
  // One plug-in file is copied under six names and gives a different page for each, so the app
  // name it is called with decides the text. A null and an empty text both give a file of no
  // bytes, without even a line end.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"lf", "<p>\r\none\r\n"},
      {"crlf", "<p>\r\none\r\n"},
      {"lfcr", "<p>\r\n\r\none\r\n"},
      {"nonascii", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD!\r\n"},
      {"null", ""},
      {"empty", ""},
  };
  for (const auto& [name, expected] : pages) AddPlugin(name + ".qrl");
  // Missing GetHtml gives an empty page, and existing contents are replaced.
  AddPlugin("wrong.qrl", "test_wrong_names.qrl");
  // The old text is longer than the new, empty page, so a write that did not truncate the file
  // would leave some of it behind.
  test::WriteFile(path + "wrong.html", "old contents that are longer");

  BuildNow(catalogue, path, list);

  // Six pages from the table and wrong.qrl, which is listed although its page is empty.
  EXPECT_EQ(list.Count(), 7);
  for (const auto& [name, expected] : pages) EXPECT_EQ(Page(name + ".html"), expected) << name;
  EXPECT_EQ(Page("wrong.html"), "");
}

TEST(NormalisePageTextTest, EndsEveryLineWithCrLf) {
  struct Case {
    const char* label;
    std::string input;
    std::string expected;
  };
  // A CR directly followed by LF is one break; any other CR or LF is a break of its own. So in
  // "a\r\r\nb" the first CR stands alone and the next two bytes are a pair, two breaks in all,
  // while "a\n\rb" has two because LF CR is no pair. The last row gives its lengths, 6 and 8
  // bytes, because a string built from a plain literal would end at the zero byte.
  const Case cases[] = {
      {"empty text stays empty", "", ""},
      {"one line gets a line end", "a", "a\r\n"},
      {"LF", "a\nb", "a\r\nb\r\n"},
      {"final CR LF adds no empty line", "a\r\n", "a\r\n"},
      {"lone CR", "a\rb\r", "a\r\nb\r\n"},
      {"LF CR is two breaks", "a\n\rb", "a\r\n\r\nb\r\n"},
      {"CR CR LF is two breaks", "a\r\r\nb", "a\r\n\r\nb\r\n"},
      {"empty lines kept", "\n\n", "\r\n\r\n"},
      {"only CR", "\r", "\r\n"},
      {"other bytes untouched", std::string("\xEF\xBB\xBF\0x\t", 6), std::string("\xEF\xBB\xBF\0x\t\r\n", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(NormalisePageText(c.input), c.expected);
  }
}

TEST(CatalogueSelectionTest, RestoresTheSelectionAfterABuild) {
  struct Case {
    const char* label;
    int items_before;
    int selected_before;
    int plugins;
    int expected;
  };
  // A build keeps the selected position and fits it to the new list: index 4 with two apps becomes
  // 1, the last one. With no earlier selection (-1) it takes 0, and an empty list leaves -1.
  const Case cases[] = {
      {"third of five stays third", 5, 2, 5, 2},
      {"nothing selected selects the first", 5, -1, 5, 0},
      {"index beyond the list selects the last", 5, 4, 2, 1},
      {"empty list selects nothing", 5, 2, 0, -1},
  };
  const std::filesystem::path saved_cwd = std::filesystem::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    for (int i = 0; i < c.plugins; ++i) {
      std::filesystem::copy_file(BuiltPlugin("test_pages.qrl"), dir.File("app" + std::to_string(i) + ".qrl"));
    }
    AppListModel list;
    // These entries stand for an earlier list and match no plug-in, so the final count also shows
    // that the build replaced them instead of adding to them.
    for (int i = 0; i < c.items_before; ++i) list.Add("old", i);
    list.Select(c.selected_before);
    AppCatalogue catalogue;
    BuildNow(catalogue, dir.Path() + "/", list);
    EXPECT_EQ(list.Count(), c.plugins);
    EXPECT_EQ(list.SelectedIndex(), c.expected);
  }
  std::filesystem::current_path(saved_cwd);
}

TEST_F(AppFolder, EachBuildReadsTheFolderAnew) {
  struct Case {
    const char* label;
    std::vector<std::string> before;   // apps of the first build
    int selected;                      // selected after the first build
    std::vector<std::string> added;    // then added
    std::vector<std::string> removed;  // then removed
    std::vector<std::string> expected;
    int expected_selection;
  };
  // A full build keeps the position, not the app. In the first row "c" is selected at 1; "B" then
  // takes index 1, and the selection stays at 1, now on "B". In the second row index 2 is past the
  // end of the two remaining apps and becomes 1.
  const Case cases[] = {
      {"an added app is listed in name order", {"a", "c"}, 1, {"B"}, {}, {"a", "B", "c"}, 1},
      {"a removed app leaves the list", {"a", "b", "c"}, 2, {}, {"b"}, {"a", "c"}, 1},
      {"added and removed at once", {"a", "b"}, 0, {"z"}, {"a"}, {"b", "z"}, 0},
      {"every app removed", {"a"}, 0, {}, {"a"}, {}, AppListModel::kNoSelection},
      {"the first app added", {}, AppListModel::kNoSelection, {"a"}, {}, {"a"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir folder;
    const std::string app_folder = folder.Path() + "/";
    auto add = [&](const std::string& name) {
      std::filesystem::copy_file(BuiltPlugin("test_pages.qrl"), app_folder + name + ".qrl");
    };
    for (const std::string& name : c.before) add(name);
    // There is no x.qrl, so this page belongs to no app and must survive both builds.
    test::WriteFile(app_folder + "x.html", "by hand");
    AppCatalogue same_catalogue;
    AppListModel apps;
    BuildNow(same_catalogue, app_folder, apps);
    // Set after the first build, which makes a selection of its own.
    apps.Select(c.selected);

    for (const std::string& name : c.added) add(name);
    for (const std::string& name : c.removed) std::filesystem::remove(app_folder + name + ".qrl");
    // The same catalogue and list go through both builds, so the second has the first one's pages
    // and selection to deal with.
    BuildNow(same_catalogue, app_folder, apps);

    EXPECT_EQ(Captions(apps), c.expected);
    EXPECT_EQ(apps.SelectedIndex(), c.expected_selection);
    for (const std::string& name : c.added) {
      EXPECT_EQ(test::ReadFile(app_folder + name + ".html"),
                "folder=" + app_folder + ";name=" + name + ";reserved=empty\r\n");
    }
    // A removed app's page file goes with it, so its page is not served on.
    for (const std::string& name : c.removed) EXPECT_FALSE(test::FileExists(app_folder + name + ".html")) << name;
    EXPECT_EQ(test::ReadFile(app_folder + "x.html"), "by hand") << "a page no build wrote stays";
  }
}

// One app brought up to date with its page plug-in, as a build would for it
// alone; the other apps stay listed and the selected app stays selected.
TEST(CatalogueUpdateTest, AnAppFollowsItsPagePlugin) {
  using Kind = AppCatalogue::UpdateKind;
  struct Case {
    const char* label;
    std::vector<std::string> before;  // apps of the build
    int selected;                     // selected after it
    std::string app;                  // then this app's plug-in...
    const char* built;                // ...is copied over from this one, or removed (null)
    std::vector<std::string> expected;
    int expected_selection;
    Kind kind;
    // Looked for as a part of the page, not compared with the whole of it.
    std::string page;   // the app's page file afterwards ("-": none)
    std::string error;  // the update's error, if any
  };
  const std::string pages = "test_pages.qrl";
  // Unlike a full build, an update follows the selected app: with "c" selected at 1, adding "B"
  // before it moves the selection to 2, and removing "b" from before a "c" at 2 moves it to 1. If
  // the selected app itself goes, the one that takes its index is selected. A dropped app loses
  // its page file, but a failed one leaves the list and keeps the page from the build, hence
  // "name=b" in the last row.
  const Case cases[] = {
      {"an added app takes its place", {"a", "c"}, 1, "B", "test_pages.qrl", {"a", "B", "c"}, 2, Kind::kAdded,
       "name=B", ""},
      {"the first app added", {}, AppListModel::kNoSelection, "a", "test_pages.qrl", {"a"}, 0, Kind::kAdded,
       "name=a", ""},
      {"a replaced app is rendered again", {"a", "b"}, 0, "b", "test_failing.qrl", {"a", "b"}, 0, Kind::kRendered,
       "<p>page of b</p>\r\n", ""},
      {"a removed app leaves with its page", {"a", "b", "c"}, 2, "b", nullptr, {"a", "c"}, 1, Kind::kDropped, "-",
       ""},
      {"the selected app removed", {"a", "b", "c"}, 1, "b", nullptr, {"a", "c"}, 1, Kind::kDropped, "-", ""},
      {"the last app removed", {"a"}, 0, "a", nullptr, {}, AppListModel::kNoSelection, Kind::kDropped, "-", ""},
      {"a page the catalogue never wrote stays", {"a"}, 0, "x", nullptr, {"a"}, 0, Kind::kNone, "by hand", ""},
      {"a failing page drops its app and keeps its old page", {"a", "b", "c"}, 2, "b", "test_throwing.qrl",
       {"a", "c"}, 1, Kind::kFailed, "name=b", "page plug-in failed"},
  };
  const std::filesystem::path saved_cwd = std::filesystem::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir folder;
    const std::string app_folder = folder.Path() + "/";
    for (const std::string& name : c.before) std::filesystem::copy_file(BuiltPlugin(pages), app_folder + name + ".qrl");
    test::WriteFile(app_folder + "x.html", "by hand");
    AppCatalogue catalogue;
    AppListModel apps;
    BuildNow(catalogue, app_folder, apps);
    apps.Select(c.selected);

    if (c.built != nullptr)
      std::filesystem::copy_file(BuiltPlugin(c.built), app_folder + c.app + ".qrl",
                                 std::filesystem::copy_options::overwrite_existing);
    else
      std::filesystem::remove(app_folder + c.app + ".qrl");
    InProcessPlugins plugins;
    // Empty until the callback runs, so the check below tells a missing report from a report that
    // nothing was done.
    std::optional<AppCatalogue::UpdateOutcome> outcome;
    catalogue.Update(c.app + ".qrl", apps, plugins,
                     [&](const AppCatalogue::UpdateOutcome& update) { outcome = update; });

    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, c.kind);
    EXPECT_EQ(outcome->app_name, c.app);
    std::string error;
    // An exception pointer can only be examined by rethrowing it. Without an error the text stays
    // empty, which is what the rows without one expect.
    try {
      if (outcome->error) std::rethrow_exception(outcome->error);
    } catch (const std::exception& raised) {
      error = raised.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(Captions(apps), c.expected);
    // An app added or removed in the middle shifts those after it, and their image indexes must
    // shift too.
    for (int i = 0; i < apps.Count(); ++i) EXPECT_EQ(apps.Item(i).image_index, i);
    EXPECT_EQ(apps.SelectedIndex(), c.expected_selection);
    const std::string page_file = app_folder + c.app + ".html";
    if (c.page == "-")
      EXPECT_FALSE(test::FileExists(page_file));
    else
      EXPECT_NE(test::ReadFile(page_file).find(c.page), std::string::npos) << test::ReadFile(page_file);
  }
  std::filesystem::current_path(saved_cwd);
}

TEST_F(AppFolder, AFailingAppStopsTheBuild) {
  struct Case {
    const char* label;
    // A plain function pointer, so the lambdas cannot capture the fixture and are handed the
    // folder instead.
    void (*prepare)(const std::string& path);
    std::string expected_error;
  };
  // Both cases make "b" fail, the middle of three apps, so that one app comes before the failure
  // and one after it.
  const Case cases[] = {
      {"page file cannot be created",
       [](const std::string& folder) { std::filesystem::create_directory(folder + "b.html"); },
       "Cannot create file \"" + path + "b.html\". Is a directory"},
      {"GetHtml raises an error",
       [](const std::string& folder) {
         std::filesystem::copy_file(BuiltPlugin("test_throwing.qrl"), folder + "b.qrl",
                                    std::filesystem::copy_options::overwrite_existing);
       },
       "page plug-in failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* name : {"a.qrl", "b.qrl", "c.qrl"}) AddPlugin(name);
    // The first case leaves a folder of this name, which would make the second fail for the wrong
    // reason. It must go before `prepare` runs, and the plug-ins must be in place by then, as
    // `prepare` may overwrite b.qrl.
    std::filesystem::remove_all(path + "b.html");
    c.prepare(path);
    AppCatalogue fresh;
    list.Clear();
    // An old, selected entry shows that even a failed build has cleared the list and its
    // selection.
    list.Add("old", 0);
    list.Select(0);
    try {
      BuildNow(fresh, path, list);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), c.expected_error);
    }
    // "a" was finished before the failure and stays listed. The build stops at "b", so "c" gets no
    // page and no selection is made.
    EXPECT_EQ(Captions(list), (std::vector<std::string>{"a"}));
    EXPECT_EQ(list.SelectedIndex(), AppListModel::kNoSelection);
    EXPECT_FALSE(test::FileExists(path + "c.html"));
  }
}

TEST(OpenPageTest, AddressOfTheSelectedApp) {
  struct Case {
    const char* label;
    int32_t port;
    std::string caption;
    std::string expected;
    std::string_view host = kPageAddressHost;
  };
  // The text after the caption's last dot gives way to "html", so "a.b.c" becomes "a.b.html"; a
  // caption without a dot just gets the extension. The host goes in as given, so an IPv6 address
  // must come with its brackets.
  const Case cases[] = {
      {"plain name", 8080, "demo", "http://127.0.0.1:8080/demo.html"},
      {"last dot part replaced", 81, "a.b", "http://127.0.0.1:81/a.html"},
      {"only the last dot part", 81, "a.b.c", "http://127.0.0.1:81/a.b.html"},
      {"empty caption", 8080, "", "http://127.0.0.1:8080/.html"},
      {"blank and non-ASCII unescaped", 8080, "my caf\xC3\xA9", "http://127.0.0.1:8080/my caf\xC3\xA9.html"},
      {"port in decimal as it is", -1, "x", "http://127.0.0.1:-1/x.html"},
      {"an IPv6 host", 8917, "x", "http://[::1]:8917/x.html", "[::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(OpenPageAddress(c.host, c.port, c.caption), c.expected);
  }
}

// Adding items selects none of them, so the second check still starts without a selection and
// falls back to index 0. An existing selection is returned as it is.
TEST(OpenPageTest, SelectsTheFirstAppWhenNoneIsSelected) {
  AppListModel list;
  EXPECT_EQ(OpenPageSelection(list), AppListModel::kNoSelection);
  list.Add("a", 0);
  list.Add("b", 1);
  EXPECT_EQ(OpenPageSelection(list), 0);
  list.Select(1);
  EXPECT_EQ(OpenPageSelection(list), 1);
}

// What a view mirroring the list is told.
class RecordingObserver : public AppListObserver {
 public:
  // Each notice becomes one string with its index, so a single comparison checks which notices
  // came, how often and in what order.
  void ItemsCleared() override { events.push_back("clear"); }
  void ItemAdded(int index) override { events.push_back("add " + std::to_string(index)); }
  void SelectionChanged(int index) override { events.push_back("select " + std::to_string(index)); }
  std::vector<std::string> events;
};

TEST(AppListModelTest, TellsTheObserverAndRejectsBadIndexes) {
  AppListModel list;
  RecordingObserver observer;
  list.SetObserver(&observer);
  list.Add("a", 0);
  list.Add("b", 1);
  list.Select(1);
  // Selecting the selected item again sends no second notice.
  list.Select(1);
  // With two items, 2 is one past the end. -2 is refused as well, although -1 is accepted as no
  // selection. Neither attempt reaches the observer.
  EXPECT_THROW(list.Select(2), std::out_of_range);
  EXPECT_THROW(list.Select(-2), std::out_of_range);
  // Clearing also drops the selection but sends only "clear", so an observer must take that notice
  // as the end of the selection too.
  list.Clear();
  EXPECT_EQ(observer.events, (std::vector<std::string>{"add 0", "add 1", "select 1", "clear"}));
  EXPECT_EQ(list.SelectedIndex(), AppListModel::kNoSelection);
}

}  // namespace
}  // namespace orvel::apps
