// A display-only block of lines painted by one widget: each line a row of
// icons and one-line texts (clipped at the end of their share, as a label
// would be), a row of a list's cell without a label per text. The texts'
// widths are measured once per font and text for all such blocks, and
// their pictures are shared with the labels of gui/kit/label_paint.h.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QMargins>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>
#include <vector>

namespace wrenmoor::gui {

// One piece of a line: a text, or an icon of `icon_size`, or the place of
// a child widget of `icon_size` (it is moved there).
struct PaintedItem {
  QString text;
  QFont font;
  QColor color;
  QPixmap icon;
  QSize icon_size;
  QPointer<QWidget> widget;
  // The share of a too narrow line's lack this piece gives up, in
  // proportion to its width; 0 keeps its width.
  double shrink = 0;
  // The share of a wider line's spare width it takes.
  double grow = 0;
  bool operator==(const PaintedItem& o) const;
};

struct PaintedLine {
  std::vector<PaintedItem> items;
  int gap = 6;          // between the pieces
  int space_above = 0;  // from the line above (none for the first)
  int min_height = 0;
  QString tooltip;  // shown while the pointer is over the line
  bool operator==(const PaintedLine&) const = default;
};

class PaintedLines : public QWidget {
 public:
  explicit PaintedLines(QWidget* parent = nullptr);
  // Unchanged lines neither lay out nor paint again.
  void SetLines(std::vector<PaintedLine> lines, QMargins padding = {});
  const std::vector<PaintedLine>& lines() const noexcept { return lines_; }
  // What the block reads as: one entry per line, its texts joined by
  // spaces.
  QStringList Texts() const;
  // The line's box (of the widget's width) and each of its pieces' boxes.
  QRect LineRect(std::size_t line) const;
  std::vector<QRect> ItemRects(std::size_t line) const;
  // What each piece of the line shows: its text, or where its box is
  // narrower than the text, the text's start and an ellipsis (a glyph is
  // never cut off at the box's end); empty for an icon.
  QStringList ShownTexts(std::size_t line) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Measured {
    std::vector<double> widths;
    int height = 0;
  };
  void PlaceWidgets();

  std::vector<PaintedLine> lines_;
  std::vector<Measured> measured_;
  QMargins padding_;
  QSize hint_;
};

// A plain-text label sized from the shared measures rather than a layout
// of its own text: a list's cells show the same few texts again and
// again. A wrapping label whose text needs more than one line sizes as a
// label does.
class MeasuredLabel : public QLabel {
 public:
  explicit MeasuredLabel(QWidget* parent = nullptr);
  MeasuredLabel(const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  int heightForWidth(int width) const override;

 private:
  // The text's one-line size within the margins, none when the label's
  // own layout must size it.
  std::optional<QSize> Line() const;
  // Whether the label's own answers hold for every label of its Key: not
  // with a picture or a style sheet of its own, which the key leaves out.
  bool Shareable() const;
  // What the label's own hints depend on, for the hint of `kind` at `width`.
  QString Key(char kind, int width) const;
  mutable QString measured_text_;
  mutable QFont measured_font_;
  mutable QSize measured_;
};

// `base` at a pixel size of `size` rounded (1 at least) and `weight`.
QFont SizedFont(QFont base, double size, QFont::Weight weight = QFont::Normal);

// Gives a label its own font size, weight and text colour (rather than a
// style sheet, which would polish it again on every restyle).
void SetLabelLook(QWidget* label, int pixel_size, QFont::Weight weight, const QColor& ink);

// The advance of `text` in `font` and the font's line height, measured once
// for all the blocks.
double TextAdvance(const QFont& font, const QString& text);
int TextLineHeight(const QFont& font);

}  // namespace wrenmoor::gui
