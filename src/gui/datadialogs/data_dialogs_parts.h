// The small pieces both data dialogs draw with: texts, their colour and
// size, and the theme's base font size.
#pragma once

#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QString>
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "gui/kit/qt_colors.h"
#include "gui/kit/relabel.h"
#include "gui/kit/widgets.h"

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

// `label` showing `text`, set again when the interface language changes.
inline QLabel* Relabelled(QLabel* label, std::function<QString()> text) {
  Relabel(label, [label, text = std::move(text)] { label->setText(text()); });
  return label;
}

inline void Colour(QWidget* w, Color c) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, ToQColor(c));
  w->setPalette(p);
}

// The look of the profile data dialog's action buttons over their kind's:
// raised and bordered, the danger ones in red.
inline ButtonLook DataActionLook(const KitStyle& style, ButtonLook look, bool hovered, bool danger) {
  constexpr Color kRed = Hex("#e05252");
  look.metrics.height = 36;
  look.metrics.padding_x = 12;
  look.metrics.gap = 8;
  look.metrics.radius = 7;
  look.metrics.font_size = 13;
  look.background = style.colors.elevated;
  if (danger) {
    look.text = look.icon = kRed;
    look.border = Mix(style.colors.control_border, kRed, 0.45);
    if (hovered) {
      look.background = Mix(style.theme.surface, kRed, 0.10);
      look.border = kRed;
    }
  } else if (hovered) {
    look.background = style.colors.accent_softer;
    look.border = style.colors.accent_border;
  }
  return look;
}

inline QFont Sized(QFont f, double size, int weight = QFont::Normal) {
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

// The theme's font size F (13 when it has none).
inline double Base(const KitStyle& style) { return style.theme.font_size > 0 ? style.theme.font_size : 13; }

}  // namespace wrenmoor::gui::data_parts
