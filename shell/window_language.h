#pragma once
// The window's language. Its texts are written in English; a translation
// compiled into the window module (shell/translations/) replaces them when
// the user's locale asks for its language. The one translation is Chinese,
// for every Chinese locale.

#include <QLocale>
#include <QTranslator>

#include <memory>

namespace orvel::shell {

// Loads the translation for the first of the locale's interface languages
// (LANGUAGE, LC_ALL, LC_MESSAGES, LANG for the system locale) that has one
// and installs it in the application; null when none has (English then).
// The translation stays installed while the result lives. Needs the Qt
// application, and must come before the window is created: the window takes
// its texts when it is built.
std::unique_ptr<QTranslator> InstallWindowTranslation(const QLocale& locale);

}  // namespace orvel::shell
