// A box that places its few children itself, when resized and when one of
// them asks for another size, instead of holding a layout: a list's rows
// hold many such boxes and a layout costs more than the placing.
#pragma once

#include <QEvent>
#include <QWidget>

namespace wrenmoor::gui {

class SelfPlaced : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  virtual void Place() = 0;
  bool event(QEvent* e) override {
    if (e->type() == QEvent::LayoutRequest) Place();
    return QWidget::event(e);
  }
  void resizeEvent(QResizeEvent* e) override {
    Place();
    QWidget::resizeEvent(e);
  }
};

}  // namespace wrenmoor::gui
