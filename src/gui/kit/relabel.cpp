#include "gui/kit/relabel.h"

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QWidget>
#include <utility>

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

void AnnounceLanguageChange() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    QEvent changed(QEvent::LanguageChange);
    QCoreApplication::sendEvent(window, &changed);
  }
}

}  // namespace wrenmoor::gui
