// The rounded frame that the kit's self-painted controls draw under their
// content.
#pragma once

#include "gui/color.h"

class QPainter;
class QRectF;

namespace wrenmoor::gui {

// Antialiased: `fill` and a 1-px `border` on a rectangle half a pixel
// inside `box`, its corners rounded by `radius`; a transparent fill or
// border is left out.
void PaintRoundedFrame(QPainter& painter, const QRectF& box, double radius, Color fill, Color border);

}  // namespace wrenmoor::gui
