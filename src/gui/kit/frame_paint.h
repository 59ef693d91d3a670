// The rounded frame that the kit's self-painted controls draw under their
// content.
#pragma once

#include "gui/kit/color.h"

class QPainter;
class QRectF;

namespace wrenmoor::gui {

// Antialiased: `fill` and a 1-px `border` on a rectangle half a pixel
// inside `box`, its corners rounded by `radius`; a transparent fill or
// border is left out.
void PaintRoundedFrame(QPainter& painter, const QRectF& box, double radius, Color fill, Color border);

// `fill` and a `border_width` border on the rounded rectangle `path_box`,
// with the painter's antialiasing; a transparent fill or border, or a
// border of no width, is left out. The painter keeps the border's pen, as
// drawing the path itself would leave it.
void PaintRoundedShape(QPainter& painter, const QRectF& path_box, double radius, Color fill, Color border,
                       double border_width);

}  // namespace wrenmoor::gui
