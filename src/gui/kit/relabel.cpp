#include "gui/kit/relabel.h"

#include <QApplication>
#include <QEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QTranslator>
#include <QWidget>
#include <utility>

#include "base/log.h"
#include "gui/kit/runtime_text.h"

namespace wrenmoor::gui {

namespace {

class Relabeller : public QObject {
 public:
  Relabeller(QObject* owner, std::function<void()> apply) : QObject(owner), apply_(std::move(apply)) {
    owner->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parent() && event->type() == QEvent::LanguageChange) apply_();
    return false;
  }

 private:
  std::function<void()> apply_;
};

}  // namespace

void Relabel(QObject* owner, std::function<void()> apply) {
  apply();
  new Relabeller(owner, std::move(apply));
}

void FollowToolkitLanguage() {
  static QPointer<QTranslator> installed;
  const bool chinese = AppLocale().starts_with("zh");
  if (!chinese) {
    if (installed) {
      QCoreApplication::removeTranslator(installed);
      delete installed.data();
    }
    return;
  }
  if (installed || !QCoreApplication::instance()) return;
  auto* translator = new QTranslator(QCoreApplication::instance());
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                        folder)) {
    static bool told = false;
    if (!told) {
      base::log::Warn("Qt's Chinese translations are missing: its own texts stay English",
                      {{"folder", folder.toStdString()}});
    }
    told = true;
    delete translator;
    return;
  }
  QCoreApplication::installTranslator(translator);
  installed = translator;
}

void AnnounceLanguageChange() {
  FollowToolkitLanguage();
  for (QWidget* window : QApplication::topLevelWidgets()) {
    QEvent changed(QEvent::LanguageChange);
    QCoreApplication::sendEvent(window, &changed);
  }
}

}  // namespace wrenmoor::gui
