// The refresh button of the control window: each click reads the app folder
// again, so apps added or removed since show in the app list at once.

#include <gtest/gtest.h>

#include <QListWidget>
#include <QToolButton>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/in_process_plugins.h"
#include "shell/orvel_serv_form.h"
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
  TOrvelServForm form(loop, folder, plugins);
  form.show();
  auto* apps = form.findChild<QListWidget*>("ListView_Apps");
  auto* refresh = form.findChild<QToolButton*>("ToolButton_Update");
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
  // The removed app's page file stays as its last build wrote it.
  EXPECT_EQ(test::ReadFile(app.File("first.html")), "folder=" + folder + ";name=first;reserved=empty\r\n");
}

}  // namespace
}  // namespace orvel::shell
