// The refresh button of the control window: each click reads the app folder
// again, so apps added or removed since show in the app list at once; and
// without a click, page plug-ins added, replaced or removed show too.

#include <gtest/gtest.h>

#include <QListWidget>
#include <QTest>
#include <QToolButton>

#include <cstdio>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/in_process_plugins.h"
#include "shell/control_window.h"
#include "tests/support/temp_dir.h"

namespace orvel::shell {
namespace {

std::vector<std::string> Captions(const QListWidget& list) {
  std::vector<std::string> captions;
  for (int i = 0; i < list.count(); ++i) captions.push_back(list.item(i)->text().toStdString());
  return captions;
}

TEST(WindowRefreshTest, RefreshListsAddedAppsAndDropsRemovedOnes) {
  test::TempDir app;
  const std::string folder = app.Path() + "/";
  const std::string built = std::string(ORVEL_TEST_PLUGIN_DIR) + "/test_pages.qrl";
  test::WriteFile(app.File("main.ini"), "[Main]\nPort=0\n");
  std::filesystem::copy_file(built, app.File("first.qrl"));
  platform::EventLoop loop;
  apps::InProcessPlugins plugins;
  ControlWindow window(loop, folder, plugins);
  window.show();
  auto* apps = window.findChild<QListWidget*>("app_list_widget");
  auto* refresh = window.findChild<QToolButton*>("refresh_button");
  ASSERT_NE(apps, nullptr);
  ASSERT_NE(refresh, nullptr);
  ASSERT_EQ(Captions(*apps), std::vector<std::string>{"first"});

  std::filesystem::copy_file(built, app.File("second.qrl"));
  std::filesystem::copy_file(built, app.File("third.qrl"));
  std::filesystem::remove(app.File("first.qrl"));
  refresh->click();

  EXPECT_EQ(Captions(*apps), (std::vector<std::string>{"second", "third"}));
  EXPECT_TRUE(apps->item(0)->isSelected());
  EXPECT_EQ(test::ReadFile(app.File("third.html")), "folder=" + folder + ";name=third;reserved=empty\r\n");
  // The removed app's page file goes with it.
  EXPECT_FALSE(std::filesystem::exists(app.File("first.html")));
}

TEST(WindowRefreshTest, TheAppListFollowsPagePluginsWithoutAClick) {
  test::TempDir app;
  const std::string folder = app.Path() + "/";
  const std::string plugins_dir = std::string(ORVEL_TEST_PLUGIN_DIR) + "/";
  test::WriteFile(app.File("main.ini"), "[Main]\nPort=0\n");
  std::filesystem::copy_file(plugins_dir + "test_pages.qrl", app.File("b.qrl"));
  std::filesystem::copy_file(plugins_dir + "test_pages.qrl", app.File("c.qrl"));
  platform::EventLoop loop;
  apps::InProcessPlugins plugins;
  ControlWindow window(loop, folder, plugins);
  window.show();
  auto* apps = window.findChild<QListWidget*>("app_list_widget");
  ASSERT_NE(apps, nullptr);
  ASSERT_EQ(Captions(*apps), (std::vector<std::string>{"b", "c"}));
  apps->item(1)->setSelected(true);
  ASSERT_EQ(window.AppList().SelectedIndex(), 1);

  // Added (renamed into place): listed in name order, the selection stays on c.
  std::filesystem::copy_file(plugins_dir + "test_pages.qrl", app.File("a.tmp"));
  ASSERT_EQ(std::rename(app.File("a.tmp").c_str(), app.File("a.qrl").c_str()), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return apps->count() == 3; }, 5000));
  EXPECT_EQ(Captions(*apps), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(apps->item(2)->isSelected());
  EXPECT_EQ(test::ReadFile(app.File("a.html")), "folder=" + folder + ";name=a;reserved=empty\r\n");

  // Replaced: rendered again by the new plug-in.
  std::filesystem::copy_file(plugins_dir + "test_failing.qrl", app.File("b.tmp"));
  ASSERT_EQ(std::rename(app.File("b.tmp").c_str(), app.File("b.qrl").c_str()), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return test::ReadFile(app.File("b.html")) == "<p>page of b</p>\r\n"; }, 5000));

  // Removed: the app leaves the list and its page goes.
  std::filesystem::remove(app.File("c.qrl"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return apps->count() == 2; }, 5000));
  EXPECT_EQ(Captions(*apps), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(apps->item(1)->isSelected());
  EXPECT_FALSE(std::filesystem::exists(app.File("c.html")));
}

}  // namespace
}  // namespace orvel::shell
