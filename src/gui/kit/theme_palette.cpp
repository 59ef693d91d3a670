/*
 * Turns a theme into what Qt's stock controls paint with: a QPalette, an application font and a
 * proxy style that draws thin rounded scroll bars. The installers change application-wide state
 * and return early when the requested look is already in place, so repeating a call with the same
 * values costs little. Translucent theme colours are flattened by Over before they enter the
 * palette. The scroll bar style keeps its own colour and thickness, and InstallThemeScrollBars
 * hands it new values and then repaints the bars.
 */
#include "gui/kit/theme_palette.h"

#include <QApplication>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <algorithm>
#include <cmath>

#include "gui/kit/qt_colors.h"

namespace wrenmoor::gui {
namespace {

// `top` painted over the opaque `back`.
QColor Over(Color back, Color top) {
  // A channel of 250 under 0 at alpha 128 gives 250 - 250 * 0.502 = 124.5, stored as 125. The
  // result carries no alpha, which is right only while the back is opaque.
  const double a = top.a / 255.0;
  const auto channel = [a](std::uint8_t b, std::uint8_t t) { return static_cast<int>(std::lround(b + (t - b) * a)); };
  return QColor(channel(back.r, top.r), channel(back.g, top.g), channel(back.b, top.b));
}

// The toolkit's style with the theme's scroll bars.
class ScrollBarStyle : public QProxyStyle {
 public:
  // Returns true only when the look changed, which tells the caller whether the scroll bars need a
  // repaint.
  bool SetLook(const QColor& thumb, int thickness) {
    if (thumb == thumb_ && thickness == thickness_) return false;
    thumb_ = thumb;
    thickness_ = thickness;
    return true;
  }

  // Lays the thumb out in proportion to the page and splits the rest of the bar into the page
  // areas before and after it, so the three parts cover the whole length without gaps.
  // drawComplexControl asks here for the thumb, which keeps the painted thumb and the one that
  // takes the mouse in the same place.
  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl part,
                       const QWidget* widget) const override {
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_ScrollBar || !bar) return QProxyStyle::subControlRect(control, option, part, widget);
    const QRect r = bar->rect;
    const bool horizontal = bar->orientation == Qt::Horizontal;
    const int length = horizontal ? r.width() : r.height();
    // Widened before subtracting, since a range from a large negative minimum to a large maximum
    // does not fit an int.
    const qint64 range = static_cast<qint64>(bar->maximum) - bar->minimum;
    int thumb = length;
    if (range > 0) {
      // A bar 200 long with range 0 to 300 and a page step of 100 gets a thumb of 200 * 100 / 400
      // = 50.
      thumb = static_cast<int>(length * static_cast<qint64>(bar->pageStep) / (range + bar->pageStep));
      // The lower bound is itself capped at the length, because std::clamp requires its low bound
      // not to exceed the high one and a very short bar would break that.
      thumb = std::clamp(thumb, std::min(length, proxy()->pixelMetric(PM_ScrollBarSliderMin, bar, widget)), length);
    }
    // The thumb travels over length - thumb: position 150 of 0 to 300 on the bar above starts it
    // at 75, leaving 75 on either side.
    const int start =
        sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition, length - thumb, bar->upsideDown);
    const auto span = [&](int from, int size) {
      return horizontal ? QRect(r.x() + from, r.y(), size, r.height()) : QRect(r.x(), r.y() + from, r.width(), size);
    };
    switch (part) {
      case SC_ScrollBarGroove:
        return r;
      case SC_ScrollBarSlider:
        return span(start, thumb);
      case SC_ScrollBarSubPage:
        return span(0, start);
      case SC_ScrollBarAddPage:
        return span(start + thumb, length - start - thumb);
      default:
        return {};  // no arrow buttons
    }
  }

  // Where the two bars meet, the surface beneath shows, as it does along
  // the bars' grooves (the toolkit's corner is a framed square in its own
  // window colour).
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (element == PE_PanelScrollAreaCorner) return;
    QProxyStyle::drawPrimitive(element, option, painter, widget);
  }

  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget) const override {
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_ScrollBar || !bar) return QProxyStyle::drawComplexControl(control, option, painter, widget);
    // With nothing to scroll the bar stays blank, though its layout above would give a thumb of
    // full length.
    if (bar->maximum <= bar->minimum) return;
    const QRect slider = subControlRect(control, option, SC_ScrollBarSlider, widget);
    const bool horizontal = bar->orientation == Qt::Horizontal;
    const int across = horizontal ? slider.height() : slider.width();
    // Keeps 2 pixels free on either side where the bar is wide enough: 8 across turns a thickness
    // of 6 into 4, while 10 across leaves it at 6.
    const int thickness = std::min(thickness_, std::max(2, across - 4));
    const int inset = (across - thickness) / 2;
    // The far side takes what the halved inset left over, so the thumb is exactly as thick as
    // computed: 11 across and 6 thick gives margins of 2 and 3.
    const QRectF thumb = horizontal ? QRectF(slider.adjusted(2, inset, -2, -(across - thickness - inset)))
                                    : QRectF(slider.adjusted(inset, 2, -(across - thickness - inset), -2));
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    QColor colour = thumb_;
    // Held or under the pointer, the thumb stands out more.
    if (bar->state & (State_Sunken | State_MouseOver)) colour.setAlphaF(std::min(1.0, colour.alphaF() * 1.6));
    painter->setBrush(colour);
    painter->drawRoundedRect(thumb, thickness / 2.0, thickness / 2.0);
    painter->restore();
  }

 private:
  QColor thumb_ = QColor(128, 128, 128, 82);
  int thickness_ = 6;
};

}  // namespace

void InstallThemeScrollBars(const ThemeRecord& theme) {
  // The application owns its style and deletes it when another is set; the QPointer then turns
  // null, and the next call installs a new one.
  static QPointer<ScrollBarStyle> installed;
  if (!installed || QApplication::style() != installed) {
    auto* style = new ScrollBarStyle();
    QApplication::setStyle(style);
    installed = style;
  }
  const QColor thumb = ToQColor(theme.scrollbar);
  const int thickness = std::max(2, static_cast<int>(std::lround(theme.scrollbar_width)));
  if (!installed->SetLook(thumb, thickness)) return;
  // Changing fields inside a style repaints nothing by itself, so the existing scroll bars are
  // asked to.
  for (QWidget* w : QApplication::allWidgets()) {
    if (qobject_cast<QScrollBar*>(w)) w->update();
  }
}

QPalette ThemePalette(const ThemeRecord& t, const DesignColors& colors) {
  // Forced opaque because Over ignores the alpha of its back colour.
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
  // The selection lies over the surface colour, which also feeds Base, rather than over the window
  // background.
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
  // A quarter of the way from the muted text to the background.
  const QColor faded = Over(back, Mix(t.text_muted, back, 0.25));
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    // Has to follow the calls that set whole roles, which would overwrite the disabled group
    // again.
    p.setColor(QPalette::Disabled, role, faded);
  }
  return p;
}

void InstallThemePalette(const QPalette& palette) {
  if (QApplication::palette() == palette) return;
  QApplication::setPalette(palette);
}

void InstallThemeFont(const QFont& font) {
  const QFont installed = QApplication::font();
  // Comparing fonts leaves out the resolve mask, which records the attributes that were set
  // explicitly and so win over inherited ones; two equal fonts can still differ in it.
  if (installed == font && installed.resolveMask() == font.resolveMask()) return;
  QApplication::setFont(font);
}

}  // namespace wrenmoor::gui
