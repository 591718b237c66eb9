// The window's message boxes show their texts as plain text: a decoder box
// quotes a request path and an error box may quote a driver, and neither may
// bring markup (links, pictures, formatting) into the window.

#include "shell/message_boxes.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <string>

namespace orvel::shell {
namespace {

struct SeenBox {
  bool seen = false;
  Qt::TextFormat format = Qt::AutoText;
  QString text;
};

// Runs `show`, which opens a modal box, records the box and closes it.
SeenBox WatchBox(const std::function<void()>& show) {
  SeenBox result;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    result = {true, box->textFormat(), box->text()};
    box->button(QMessageBox::Ok)->click();
  });
  poll.start(5);
  show();
  return result;
}

TEST(MessageBoxesTest, MarkupInTheirTextsIsShownAsItIs) {
  const std::string markup = "/<img src=\"file:///etc/passwd\"><a href=\"http://x/\"><b>click</b></a>";
  BoxDecodeNotifier notifier(nullptr);
  const SeenBox decoder = WatchBox([&] { notifier.MalformedEscape(markup); });
  ASSERT_TRUE(decoder.seen);
  EXPECT_EQ(decoder.format, Qt::PlainText);
  EXPECT_EQ(decoder.text.toStdString(), markup);

  const SeenBox error = WatchBox([&] { ShowErrorBox(nullptr, markup); });
  ASSERT_TRUE(error.seen);
  EXPECT_EQ(error.format, Qt::PlainText);
  EXPECT_EQ(error.text.toStdString(), markup + ".");
}

}  // namespace
}  // namespace orvel::shell
