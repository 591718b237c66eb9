// The window tests need one Qt application for the whole run. They use the
// offscreen platform unless the environment names another, so they run (and
// can be listed) without a display.

#include <gtest/gtest.h>

#include <QApplication>

#include "platform/signal_watcher.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  orvel::platform::IgnoreBrokenPipes();
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
