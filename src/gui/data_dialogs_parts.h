// The small pieces both data dialogs draw with: texts, their colour and
// size, and the theme's base font size.
#pragma once

#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QString>
#include <algorithm>
#include <cmath>
#include <string>

#include "gui/qt_colors.h"
#include "gui/widgets.h"

namespace wrenmoor::gui::data_parts {

inline QString Q(const std::string& s) { return QString::fromStdString(s); }

// A plain-text label keyed `key`.
inline QLabel* Text(QWidget* parent, const QString& text, const char* key, bool wrap = false) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(key);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wrap);
  return label;
}

inline void Colour(QWidget* w, Color c) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, ToQColor(c));
  w->setPalette(p);
}

inline QFont Sized(QFont f, double size, int weight = QFont::Normal) {
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

// The theme's font size F (13 when it has none).
inline double Base(const KitStyle& style) { return style.theme.font_size > 0 ? style.theme.font_size : 13; }

}  // namespace wrenmoor::gui::data_parts
