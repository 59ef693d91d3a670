#include "gui/kit/flat_button.h"

#include <QFontMetricsF>
#include <QLayout>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <algorithm>
#include <cmath>

#include "gui/kit/frame_paint.h"
#include "gui/kit/label_paint.h"
#include "gui/kit/painted_lines.h"

namespace wrenmoor::gui {

void PaintFocusFrame(QPainter& p, QWidget* w) {
  QStyleOptionFocusRect focus;
  focus.initFrom(w);
  w->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &p, w);
}

void FlatButton::SetFill(Color fill, double radius) {
  if (fill == fill_ && radius == radius_) return;
  fill_ = fill;
  radius_ = radius;
  update();
}

void FlatButton::SetShownText(const QString& text, const QFont& font, const QColor& ink, QMargins padding,
                              const QPixmap& icon, int icon_gap) {
  if (text == shown_ && font == shown_font_ && ink == ink_ && padding == padding_ &&
      icon.cacheKey() == icon_.cacheKey() && icon_gap == icon_gap_) {
    return;
  }
  shown_ = text;
  shown_font_ = font;
  shown_width_ = static_cast<int>(std::ceil(TextAdvance(font, text)));
  ink_ = ink;
  padding_ = padding;
  icon_ = icon;
  icon_gap_ = icon_gap;
  updateGeometry();
  update();
}

namespace {

QSize IconSize(const QPixmap& icon) {
  return icon.isNull() ? QSize() : (QSizeF(icon.size()) / icon.devicePixelRatio()).toSize();
}

}  // namespace

// The text within its padding, and at least what the layout's own items
// (an icon before the text, a spinner) ask for.
QSize FlatButton::sizeHint() const {
  const QSize laid = layout() ? layout()->totalSizeHint() : QSize(0, 0);
  if (shown_.isEmpty()) return laid;
  const QSize icon = IconSize(icon_);
  const int lead = icon.isValid() ? icon.width() + icon_gap_ : 0;
  return QSize(padding_.left() + padding_.right() + lead + shown_width_,
               padding_.top() + padding_.bottom() + std::max(TextLineHeight(shown_font_), icon.height()))
      .expandedTo(laid);
}

QSize FlatButton::minimumSizeHint() const {
  const QSize laid = layout() ? layout()->totalMinimumSize() : QSize(0, 0);
  if (shown_.isEmpty()) return laid;
  return QSize(laid.width(), sizeHint().height());
}

QRect FlatButton::TextBox() const {
  QRect box = rect().marginsRemoved(padding_);
  if (const QSize icon = IconSize(icon_); icon.isValid()) box.setLeft(box.left() + icon.width() + icon_gap_);
  return box;
}

QString FlatButton::DrawnText() const {
  const int room = TextBox().width();
  // The measure rounds up: a box one pixel short of it still holds the text.
  if (shown_.isEmpty() || room + 1 >= shown_width_) return shown_;
  return QFontMetricsF(shown_font_).elidedText(shown_, Qt::ElideRight, std::max(0, room));
}

void FlatButton::paintEvent(QPaintEvent*) {
  if (fill_.a == 0 && !hasFocus() && shown_.isEmpty()) return;
  QPainter p(this);
  if (fill_.a > 0) {
    p.setRenderHint(QPainter::Antialiasing);
    PaintRoundedFrame(p, QRectF(rect()), radius_, fill_, Color{});
  }
  if (!shown_.isEmpty()) {
    const QRect box = TextBox();
    if (const QSize icon = IconSize(icon_); icon.isValid()) {
      const QRect inner = rect().marginsRemoved(padding_);
      p.drawPixmap(QRect(QPoint(inner.left(), inner.top() + (inner.height() - icon.height()) / 2), icon), icon_);
    }
    // A name longer than its place ends in an ellipsis, never in a glyph
    // cut at the padding.
    p.save();
    p.setClipRect(box);
    PaintTextFromPicture(p, this, box, DrawnText(), shown_font_, ink_, Qt::AlignLeft | Qt::AlignVCenter);
    p.restore();
  }
  if (hasFocus()) PaintFocusFrame(p, this);
}

}  // namespace wrenmoor::gui
