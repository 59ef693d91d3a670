/*
 * Swaps the widget inside a scroll area while keeping the reader's place, and clears the area's
 * background with a style sheet.
 */
#include "gui/scrolled.h"

#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>

namespace wrenmoor::gui {

void ReplaceScrolled(QScrollArea* area, QWidget* content) {
  QScrollBar* vertical = area->verticalScrollBar();
  QScrollBar* horizontal = area->horizontalScrollBar();
  const int top = vertical->value();
  const int left = horizontal->value();
  if (QWidget* old = area->takeWidget()) old->deleteLater();
  area->setWidget(content);
  // The new content's size is known once its layout has run.
  if (content->layout()) content->layout()->activate();
  // setValue clamps to the bar's current range, so an old offset of 400 becomes 250 when the new
  // content scrolls only to 250.
  vertical->setValue(top);
  horizontal->setValue(left);
}

void ClearScrolledBackground(QScrollArea* area) {
  area->setStyleSheet(QStringLiteral(
      "QScrollArea, QScrollArea > QWidget#qt_scrollarea_viewport, QScrollArea > QWidget#qt_scrollarea_viewport > QWidget"
      " { background: transparent; }"));
}

}  // namespace wrenmoor::gui
