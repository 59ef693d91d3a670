#include "gui/editor_views.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <cmath>

#include "gui/qt_colors.h"

namespace wrenmoor::gui::editor_views {

int Px(double size) { return std::max(1, static_cast<int>(std::lround(size))); }

void Colour(QLabel* label, Color color) {
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, ToQColor(color));
  label->setPalette(p);
}

std::size_t CodePoints(std::string_view text) {
  std::size_t n = 0;
  for (const char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

std::string CutCodePoints(const std::string& text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == limit) return text.substr(0, i);
    ++seen;
  }
  return text;
}

Button* EditorButton(const std::string& key, const std::string& label, const icons::LineIcon* icon, int kind,
                     QWidget* parent) {
  auto* button = new Button(key, Q(label), icon, kind, parent);
  button->setFixedHeight(kind == kButtonLink ? 30 : 36);
  return button;
}

QPlainTextEdit* EditorArea(const std::string& key, const std::string& placeholder, int height, bool monospace,
                           QWidget* parent) {
  auto* area = new QPlainTextEdit(parent);
  area->setObjectName(Q(key));
  area->setPlaceholderText(Q(placeholder));
  area->setFixedHeight(height);
  area->setTabChangesFocus(true);
  if (monospace) area->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  return area;
}

void Transparent(QScrollArea* area) {
  area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  area->viewport()->setAutoFillBackground(false);
  if (QWidget* inner = area->widget()) inner->setAutoFillBackground(false);
}

QString InputStyle(const KitStyle& style) {
  return QStringLiteral(
             "QLineEdit, QPlainTextEdit { background: %1; border: 1px solid %2; border-radius: 5px;"
             " padding: 6px 10px; color: %3; font-size: %4px; }"
             " QLineEdit:focus, QPlainTextEdit:focus { border-color: %5; }")
      .arg(Css(style.theme.surface), Css(style.colors.control_border), Css(style.theme.text))
      .arg(Px(style.font(13.0 / 14)))
      .arg(Css(style.theme.accent));
}

}  // namespace wrenmoor::gui::editor_views
