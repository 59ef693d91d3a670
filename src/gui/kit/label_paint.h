// Plain-text labels drawn from pictures made once per look: a list's rows
// show the same texts in the same fonts and colours again and again, and
// laying a text out is the costly part of painting it.
#pragma once

class QColor;
class QFont;
class QPainter;
class QRect;
class QString;
class QWidget;

namespace wrenmoor::gui {

// The labels below `root` (and `root` when it is one) paint their text from
// the shared pictures while they show one plain text; any other content
// (a pixmap, rich text, a frame or indent, a style sheet of their own)
// paints as it would.
void PaintLabelsFromPictures(QWidget* root);

// Paints `text` into `box` of `device` (which `painter` paints) as such a
// label would, from the same pictures: `flags` are the text's alignment
// and wrapping.
void PaintTextFromPicture(QPainter& painter, QWidget* device, const QRect& box, const QString& text, const QFont& font,
                          const QColor& color, int flags);

}  // namespace wrenmoor::gui
