#pragma once
// The window's message boxes: the application error box and the box that
// reports a malformed escape in a request path. Both are modal and run Qt's
// nested loop until the user closes them; texts are shown as plain text, so a
// request path cannot bring markup into a box.

#include <exception>
#include <string_view>

#include "apps/request_text_decoder.h"

class QWidget;

namespace orvel::shell {

// The application error box: caption "Quarlo Server", error icon, one OK
// button, the text with a "." appended when it lacks one.
void ShowErrorBox(QWidget* parent, std::string_view text);
// The same for an exception, worded by ErrorBoxText.
void ShowErrorBox(QWidget* parent, std::exception_ptr error);
// A box with the same caption and a warning icon, for a problem the program
// works around (a setting it cannot use as written).
void ShowWarningBox(QWidget* parent, std::string_view text);

// Reports a malformed escape in a box captioned with the application title,
// without icon, with one OK button, whose text is the output decoded so far.
// At most one is open at a time: a malformed escape found while one is open
// (by a request served in its nested loop) is not shown, so the boxes cannot
// nest without bound. Decoding goes on either way.
class BoxDecodeNotifier : public apps::DecodeNotifier {
 public:
  // `parent` is the window the box belongs to; it may be null.
  explicit BoxDecodeNotifier(QWidget* parent) : parent_(parent) {}

  void MalformedEscape(std::string_view decoded_so_far) override;
  bool BoxOpen() const { return open_; }

 private:
  QWidget* parent_;
  bool open_ = false;
};

}  // namespace orvel::shell
