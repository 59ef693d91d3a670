/*
 * Draws a navigation button with an icon, a label and, at its right end, either a number or a
 * small status dot. State setters, hover events and press signals feed Restyle, which caches the
 * computed colours and asks for a repaint only when something visible changed; paintEvent then
 * draws from that cache. Nothing is painted until SetState has supplied a theme. The number and
 * the dot share one slot, so setting one clears the stored value of the other.
 */
#include "gui/shell/nav_item.h"

#include <QEnterEvent>
#include <QPainter>
#include <QPainterPath>

#include "gui/kit/qt_colors.h"

namespace wrenmoor::gui {
namespace {

constexpr int kRadius = 7;
constexpr int kPadding = 12;
constexpr int kIconSize = 16;
constexpr int kGap = 12;

}  // namespace

// Active takes precedence over pressed, and pressed over hovered. An active item therefore reacts
// to hover but not to being pressed.
NavItemLook NavItemStyle(const ThemeRecord& theme, const DesignColors& colors, bool active, bool hovered,
                         bool pressed) {
  NavItemLook look;
  look.text = active ? (theme.dark ? theme.text : colors.accent_ink) : colors.nav_text;
  look.background = Color{};
  look.border = Color{};
  if (active) {
    look.background = hovered ? Mix(colors.nav_active, theme.accent, theme.dark ? 0.36 : 0.18) : colors.nav_active;
    look.border = colors.nav_active_border;
    look.weight = 500;
  } else if (pressed || hovered) {
    look.background = pressed ? Mix(colors.nav_hover, theme.text, 0.06) : colors.nav_hover;
    look.border = colors.nav_hover_border;
    look.text = colors.nav_hover_text;
  }
  return look;
}

NavItem::NavItem(std::string path, const icons::LineIcon& icon, QWidget* parent)
    : QAbstractButton(parent), path_(std::move(path)), icon_(icon) {
  setFixedHeight(34);
  setCursor(Qt::PointingHandCursor);
  setCheckable(false);
  // The pressed look is read from isDown(), so these signals only need to trigger a fresh
  // comparison.
  connect(this, &QAbstractButton::pressed, this, [this] { Restyle(); });
  connect(this, &QAbstractButton::released, this, [this] { Restyle(); });
}

void NavItem::SetState(const Theme& theme, const QString& label, bool active) {
  // Only the address is kept, so the theme must outlive this item or be replaced by another
  // SetState call.
  theme_ = &theme;
  active_ = active;
  if (text() != label) {
    setText(label);
    setAccessibleName(label);
  }
  Restyle();
}

void NavItem::SetCount(std::int64_t count) {
  // A shown dot leaves count_ at -1, so SetCount(-1) must get past this check to remove the dot.
  if (count == count_ && !running_) return;
  count_ = count;
  running_.reset();
  setAccessibleDescription(count >= 0 ? QString::number(count) : QString());
  update();
}

void NavItem::SetStatusDot(std::optional<bool> running, const QString& label) {
  // The tooltip holds the last label, so comparing it lets a changed label through even when the
  // running state is the same.
  if (running == running_ && count_ == -1 && toolTip() == (running ? label : QString())) return;
  running_ = running;
  count_ = -1;
  setToolTip(running ? label : QString());
  setAccessibleDescription(running ? label : QString());
  update();
}

void NavItem::Restyle() {
  // Hover can arrive before the first SetState; hovered_ is already stored by then and takes
  // effect once a theme exists.
  if (!theme_) return;
  const NavItemLook look = NavItemStyle(theme_->record(), Colors(*theme_), active_, hovered_, isDown());
  // The theme's font or sizes may have changed with the same colours.
  if (look == look_ && theme_->record() == record_ && font() == font_) return;
  look_ = look;
  record_ = theme_->record();
  font_ = font();
  update();
}

void NavItem::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  Restyle();
  QAbstractButton::enterEvent(event);
}

void NavItem::leaveEvent(QEvent* event) {
  hovered_ = false;
  Restyle();
  QAbstractButton::leaveEvent(event);
}

void NavItem::paintEvent(QPaintEvent*) {
  if (!theme_) return;
  const ThemeRecord& t = theme_->record();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath frame;
  // The half-pixel inset keeps the 1-pixel border inside the widget: at width 100 the path runs
  // from 0.5 to 99.5 and its stroke covers 0 to 100.
  frame.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
  painter.fillPath(frame, ToQColor(look_.background));
  painter.setPen(QPen(ToQColor(look_.border), 1));
  painter.drawPath(frame);

  const QColor text = ToQColor(look_.text);
  const int icon_y = (height() - kIconSize) / 2;
  painter.drawPixmap(kPadding, icon_y, icon_.Pixmap(QSize(kIconSize, kIconSize), text, devicePixelRatioF()));

  QFont label_font = font();
  label_font.setPixelSize(qRound(FontMultiple(t, 0.875)));
  label_font.setWeight(look_.weight >= 500 ? QFont::Medium : QFont::Normal);
  painter.setFont(label_font);
  painter.setPen(text);
  const int label_x = kPadding + kIconSize + kGap;
  // At width 200 the label starts at 40 and gets 148 pixels, ending 12 before the right edge. The
  // count is right-aligned in the same rectangle.
  QRect label_rect(label_x, 0, width() - label_x - kPadding, height());
  painter.drawText(label_rect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, this->text());

  if (count_ >= 0) {
    QFont count_font = font();
    count_font.setPixelSize(12);
    painter.setFont(count_font);
    painter.setPen(ToQColor(t.text_muted));
    // Zero is drawn as a number; only negative counts leave the slot empty.
    painter.drawText(label_rect, Qt::AlignVCenter | Qt::AlignRight | Qt::TextSingleLine, QString::number(count_));
  } else if (running_) {
    const Color dot = *running_ ? (t.dark ? Hex("#34d399") : Hex("#059669")) : WithAlpha(t.text_muted, 0.6);
    // At width 200 the dot spans 177 to 184. The corner radius of 4 exceeds half of 7, which makes
    // it a circle.
    const QRectF dot_rect(width() - kPadding - 4 - 7, (height() - 7) / 2.0, 7, 7);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ToQColor(dot));
    painter.drawRoundedRect(dot_rect, 4, 4);
  }
}

}  // namespace wrenmoor::gui
