// A list cell's clickable area: it paints its fill (none unless set), an
// optional one-line text and the focus frame, and is as large as its
// content (its layout's, or its text within the padding).
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QMargins>
#include <QPixmap>
#include <QString>

#include "gui/kit/color.h"

class QPainter;

namespace wrenmoor::gui {

// The style's focus frame around `w`.
void PaintFocusFrame(QPainter& p, QWidget* w);

class FlatButton : public QAbstractButton {
 public:
  using QAbstractButton::QAbstractButton;
  void SetFill(Color fill, double radius);
  // A text painted on one line within `padding`, as a label in the button
  // would show it (a row's name takes no label of its own); empty: none.
  // Unlike the button's own text it makes no shortcut of an "&".
  // `icon` (of its device size), when given, leads the text, `icon_gap` px
  // before it and centred on its line.
  void SetShownText(const QString& text, const QFont& font, const QColor& ink, QMargins padding,
                    const QPixmap& icon = {}, int icon_gap = 0);
  const QString& shown_text() const noexcept { return shown_; }
  // The text as it is drawn at the button's width: whole, or its start and
  // an ellipsis when it is longer than its place.
  QString DrawnText() const;
  // Where the text is drawn: within the padding, after the icon.
  QRect TextBox() const;
  const QFont& shown_font() const noexcept { return shown_font_; }
  bool shows_icon() const noexcept { return !shown_.isEmpty() && !icon_.isNull(); }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Color fill_{0, 0, 0, 0};
  double radius_ = 0;
  QString shown_;
  QFont shown_font_;
  int shown_width_ = 0;
  QColor ink_;
  QMargins padding_;
  QPixmap icon_;
  int icon_gap_ = 0;
};

}  // namespace wrenmoor::gui
