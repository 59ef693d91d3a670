/*
 * Turns a theme's colours, which may be translucent, into an opaque Qt palette and installs it for
 * the application. Each translucent colour is first flattened over the theme background, or over
 * the surface for the selection. ThemePalette only computes; InstallThemePalette changes the
 * application.
 */
#include "gui/theme_palette.h"

#include <QApplication>

#include "gui/qt_colors.h"

namespace wrenmoor::gui {
namespace {

// `top` painted over the opaque `back`.
QColor Over(Color back, Color top) {
  // Black with alpha 128 over white gives 255 + (0 - 255) * 128 / 255 = 127. Alpha 0 leaves the
  // back colour, 255 gives the top one.
  const double a = top.a / 255.0;
  const auto channel = [a](std::uint8_t b, std::uint8_t t) { return static_cast<int>(std::lround(b + (t - b) * a)); };
  return QColor(channel(back.r, top.r), channel(back.g, top.g), channel(back.b, top.b));
}

}  // namespace

QPalette ThemePalette(const ThemeRecord& t, const DesignColors& colors) {
  // The alpha is forced to 255, since Over ignores the back colour's alpha and returns an opaque
  // colour.
  const Color back{t.background.r, t.background.g, t.background.b, 255};
  QPalette p;
  const auto all = [&p](QPalette::ColorRole role, const QColor& c) { p.setColor(QPalette::All, role, c); };
  all(QPalette::Window, ToQColor(back));
  all(QPalette::WindowText, Over(back, t.text));
  all(QPalette::Base, Over(back, t.surface));
  all(QPalette::AlternateBase, Over(back, t.surface_hover));
  all(QPalette::Text, Over(back, t.text));
  all(QPalette::PlaceholderText, Over(back, t.text_muted));
  all(QPalette::Button, Over(back, colors.control));
  all(QPalette::ButtonText, Over(back, t.text));
  all(QPalette::BrightText, Over(back, t.text));
  all(QPalette::ToolTipBase, Over(back, t.inverse));
  all(QPalette::ToolTipText, Over(back, t.inverse_text));
  all(QPalette::Highlight, Over(Color{t.surface.r, t.surface.g, t.surface.b, 255}, t.selection));
  all(QPalette::HighlightedText, Over(back, t.text));
  all(QPalette::Link, Over(back, colors.accent_ink));
  all(QPalette::LinkVisited, Over(back, colors.accent_ink));
  // The frame shades of the toolkit's own controls, from the borders.
  const Color border = t.border;
  all(QPalette::Light, Over(back, t.surface_hover));
  all(QPalette::Midlight, Over(back, t.surface_hover));
  all(QPalette::Mid, Over(back, border));
  all(QPalette::Dark, Over(back, colors.control_border));
  all(QPalette::Shadow, t.dark ? QColor(0, 0, 0) : Over(back, colors.control_border));
  const QColor faded = Over(back, Mix(t.text_muted, back, 0.25));
  // Must follow the calls of all(), which write the disabled group too and would overwrite the
  // faded text.
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, faded);
  }
  return p;
}

void InstallThemePalette(const QPalette& palette) {
  // Setting a palette makes widgets take it up and repaint, so an equal one is left alone.
  if (QApplication::palette() == palette) return;
  QApplication::setPalette(palette);
}

}  // namespace wrenmoor::gui
