#include "gui/kit/flat_button.h"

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

void FlatButton::paintEvent(QPaintEvent*) {
  if (fill_.a == 0 && !hasFocus() && shown_.isEmpty()) return;
  QPainter p(this);
  if (fill_.a > 0) {
    p.setRenderHint(QPainter::Antialiasing);
    PaintRoundedFrame(p, QRectF(rect()), radius_, fill_, Color{});
  }
  if (!shown_.isEmpty()) {
    QRect box = rect().marginsRemoved(padding_);
    if (const QSize icon = IconSize(icon_); icon.isValid()) {
      p.drawPixmap(QRect(QPoint(box.left(), box.top() + (box.height() - icon.height()) / 2), icon), icon_);
      box.setLeft(box.left() + icon.width() + icon_gap_);
    }
    // A name longer than its place is cut at the padding, as a label's is.
    p.save();
    p.setClipRect(box);
    PaintTextFromPicture(p, this, box, shown_, shown_font_, ink_, Qt::AlignLeft | Qt::AlignVCenter);
    p.restore();
  }
  if (hasFocus()) PaintFocusFrame(p, this);
}

}  // namespace wrenmoor::gui
