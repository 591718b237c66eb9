/*
 * Builds each box in RunBox, which the ShowErrorBox overloads, ShowWarningBox and the decode
 * notifier share, so caption, plain-text format and OK button are set in one place. The callers
 * differ in icon and wording; a warning's text is shown without an added period.
 */
#include "shell/message_boxes.h"

#include <QMessageBox>
#include <QString>

#include "shell/error_text.h"

namespace orvel::shell {
namespace {

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void RunBox(QMessageBox::Icon icon, QWidget* parent, std::string_view text) {
  QMessageBox box(icon, FromUtf8(kApplicationTitle), FromUtf8(text), QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

}  // namespace

void ShowErrorBox(QWidget* parent, std::string_view text) {
  RunBox(QMessageBox::Critical, parent, WithFinalPeriod(text));
}

void ShowErrorBox(QWidget* parent, std::exception_ptr error) {
  RunBox(QMessageBox::Critical, parent, ErrorBoxText(error));
}

void ShowWarningBox(QWidget* parent, std::string_view text) { RunBox(QMessageBox::Warning, parent, text); }

void BoxDecodeNotifier::MalformedEscape(std::string_view decoded_so_far) {
  if (open_) return;
  // The text is copied into the box before its nested loop runs, in which
  // the caller's buffers may change.
  open_ = true;
  // The flag must fall on a throw too; left set, it would silence later malformed escapes.
  try {
    RunBox(QMessageBox::NoIcon, parent_, decoded_so_far);
  } catch (...) {
    open_ = false;
    throw;
  }
  open_ = false;
}

}  // namespace orvel::shell
