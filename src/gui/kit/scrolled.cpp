#include "gui/kit/scrolled.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>

namespace wrenmoor::gui {
namespace {

// Delivers the area's resize first, then places the bars for the ranges
// that resize set.
class BarPlacer : public QObject {
 public:
  explicit BarPlacer(QAbstractScrollArea* area) : QObject(area), area_(area) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (busy_ || watched != area_ || event->type() != QEvent::Resize) return false;
    busy_ = true;
    QCoreApplication::sendEvent(area_, event);
    PlaceScrollBars(area_);
    busy_ = false;
    return true;
  }

 private:
  QAbstractScrollArea* area_;
  bool busy_ = false;
};

}  // namespace

void ReplaceScrolled(QScrollArea* area, QWidget* content) {
  QScrollBar* vertical = area->verticalScrollBar();
  QScrollBar* horizontal = area->horizontalScrollBar();
  const int top = vertical->value();
  const int left = horizontal->value();
  if (QWidget* old = area->takeWidget()) old->deleteLater();
  area->setWidget(content);
  // The new content's size is known once its layout has run.
  if (content->layout()) content->layout()->activate();
  PlaceScrollBars(area);
  vertical->setValue(top);
  horizontal->setValue(left);
}

void PlaceScrollBars(QAbstractScrollArea* area) {
  const auto wrong = [area](QScrollBar* bar, Qt::ScrollBarPolicy policy) {
    return policy == Qt::ScrollBarAsNeeded && (bar->maximum() > bar->minimum()) != bar->isVisibleTo(area);
  };
  if (!wrong(area->horizontalScrollBar(), area->horizontalScrollBarPolicy()) &&
      !wrong(area->verticalScrollBar(), area->verticalScrollBarPolicy())) {
    return;
  }
  // What the toolkit runs on its turn.
  QEvent place(QEvent::LayoutRequest);
  QCoreApplication::sendEvent(area, &place);
}

void PlaceScrollBarsOnResize(QAbstractScrollArea* area) {
  area->installEventFilter(new BarPlacer(area));
}

void ClearScrolledBackground(QScrollArea* area) {
  area->setStyleSheet(QStringLiteral(
      "QScrollArea, QScrollArea > QWidget#qt_scrollarea_viewport, QScrollArea > QWidget#qt_scrollarea_viewport > QWidget"
      " { background: transparent; }"));
}

}  // namespace wrenmoor::gui
