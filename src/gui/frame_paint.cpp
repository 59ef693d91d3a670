/*
 * Fills one antialiased rounded path and then strokes it, so the border covers the fill's edge.
 */
#include "gui/frame_paint.h"

#include <QPainter>
#include <QPainterPath>

#include "gui/qt_colors.h"

namespace wrenmoor::gui {

void PaintRoundedFrame(QPainter& painter, const QRectF& box, double radius, Color fill, Color border) {
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // On a whole-pixel `box`, the inset puts the 1-px pen on pixel centres.
  path.addRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
  if (fill.a > 0) painter.fillPath(path, ToQColor(fill));
  if (border.a > 0) {
    painter.setPen(QPen(ToQColor(border), 1));
    painter.drawPath(path);
  }
}

}  // namespace wrenmoor::gui
