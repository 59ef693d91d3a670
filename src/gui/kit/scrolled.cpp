#include "gui/kit/scrolled.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLayout>
#include <QResizeEvent>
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

// Asks the area to size its content again once the viewport's width has
// changed (asked on the next turn: the area may be in the middle of
// placing its bars).
class WidthFitter : public QObject {
 public:
  explicit WidthFitter(QScrollArea* area) : QObject(area), area_(area) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == area_->viewport() && event->type() == QEvent::Resize) {
      const auto* resize = static_cast<QResizeEvent*>(event);
      if (resize->size().width() != resize->oldSize().width()) {
        QCoreApplication::postEvent(area_, new QEvent(QEvent::LayoutRequest));
      }
    }
    return false;
  }

 private:
  QScrollArea* area_;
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

void PlaceScrollBarsOnResize(QAbstractScrollArea* area) { area->installEventFilter(new BarPlacer(area)); }

void FitContentToWidth(QScrollArea* area) { area->viewport()->installEventFilter(new WidthFitter(area)); }

void ClearScrolledBackground(QScrollArea* area) {
  area->setStyleSheet(QStringLiteral(
      "QScrollArea, QScrollArea > QWidget#qt_scrollarea_viewport, QScrollArea > QWidget#qt_scrollarea_viewport > QWidget"
      " { background: transparent; }"));
}

}  // namespace wrenmoor::gui
