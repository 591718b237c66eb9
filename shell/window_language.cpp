#include "shell/window_language.h"

#include <QCoreApplication>
#include <QString>

// The translations are compiled into the window library; a library's
// resources are registered by hand. The macro must stand outside any
// namespace.
static void RegisterWindowTranslations() { Q_INIT_RESOURCE(window_translations); }

namespace orvel::shell {
namespace {

// Where the compiled translations lie among the resources, and the first
// part of their names: "orvel_zh.qm" serves every Chinese locale.
constexpr const char* kTranslationFolder = ":/orvel/i18n";
constexpr const char* kTranslationName = "orvel";

}  // namespace

std::unique_ptr<QTranslator> InstallWindowTranslation(const QLocale& locale) {
  RegisterWindowTranslations();
  auto translator = std::make_unique<QTranslator>();
  // QTranslator tries each interface language of the locale in turn, from
  // the most specific name ("zh_Hans_CN") to the language alone ("zh").
  if (!translator->load(locale, QString::fromLatin1(kTranslationName), QStringLiteral("_"),
                        QString::fromLatin1(kTranslationFolder)))
    return nullptr;
  QCoreApplication::installTranslator(translator.get());
  return translator;
}

}  // namespace orvel::shell
