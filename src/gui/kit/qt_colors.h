// Theme colours as Qt colours and style-sheet values.
#pragma once

#include <QColor>
#include <QString>

#include "gui/kit/color.h"

namespace wrenmoor::gui {

inline QColor ToQColor(Color c) { return QColor(c.r, c.g, c.b, c.a); }

// "rgba(r, g, b, a)" for style sheets.
inline QString Css(Color c) { return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.r).arg(c.g).arg(c.b).arg(c.a); }

}  // namespace wrenmoor::gui
