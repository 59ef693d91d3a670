#include "gui/kit/painted_lines.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QHash>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>
#include <algorithm>
#include <array>
#include <cmath>

#include "gui/kit/label_paint.h"

namespace wrenmoor::gui {
namespace {

// Measures kept before the store starts over.
constexpr qsizetype kKeptMeasures = 20000;

struct Measures {
  QHash<QString, double> advances;    // font key, U+001F, text
  QHash<QString, int> heights;        // font key
  QHash<QString, QSize> label_sizes;  // what labels answered, by MeasuredLabel::Key
};

Measures& Store() {
  // Never destroyed: measures may be asked for until the application ends.
  static auto* store = new Measures();
  return *store;
}

// A font's key, for the few fonts a list's cells use over and over: the
// key spells out every attribute of the font, while comparing two fonts
// is cheap.
QString FontKey(const QFont& font) {
  struct Known {
    QFont font;
    QString key;
  };
  static auto& known = *new std::array<Known, 16>();
  static std::size_t next = 0;
  for (const Known& k : known) {
    if (!k.key.isEmpty() && k.font == font) return k.key;
  }
  Known& slot = known[next++ % known.size()];
  slot.font = font;
  slot.key = font.key();
  return slot.key;
}

// What labels of `key` answered, asked of `ask` the first time.
template <class Ask>
QSize KeptLabelSize(const QString& key, Ask ask) {
  QHash<QString, QSize>& kept = Store().label_sizes;
  if (const auto it = kept.constFind(key); it != kept.constEnd()) return it.value();
  if (kept.size() >= kKeptMeasures) kept.clear();
  return kept.insert(key, ask()).value();
}

}  // namespace

QFont SizedFont(QFont base, double size, QFont::Weight weight) {
  base.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  base.setWeight(weight);
  return base;
}

void SetLabelLook(QWidget* label, int pixel_size, QFont::Weight weight, const QColor& ink) {
  label->setFont(SizedFont(label->font(), pixel_size, weight));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, ink);
  label->setPalette(palette);
}

double TextAdvance(const QFont& font, const QString& text) {
  if (text.isEmpty()) return 0;
  Measures& m = Store();
  QString key = FontKey(font);
  key += QChar(0x1f);
  key += text;
  if (const auto it = m.advances.constFind(key); it != m.advances.constEnd()) return it.value();
  if (m.advances.size() >= kKeptMeasures) m.advances.clear();
  const double advance = QFontMetricsF(font).horizontalAdvance(text);
  m.advances.insert(std::move(key), advance);
  return advance;
}

int TextLineHeight(const QFont& font) {
  Measures& m = Store();
  const QString key = FontKey(font);
  if (const auto it = m.heights.constFind(key); it != m.heights.constEnd()) return it.value();
  const int height = QFontMetrics(font).height();
  m.heights.insert(key, height);
  return height;
}

bool PaintedItem::operator==(const PaintedItem& o) const {
  return text == o.text && font == o.font && color == o.color && icon.cacheKey() == o.icon.cacheKey() &&
         icon_size == o.icon_size && widget == o.widget && shrink == o.shrink && grow == o.grow;
}

MeasuredLabel::MeasuredLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

MeasuredLabel::MeasuredLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
}

std::optional<QSize> MeasuredLabel::Line() const {
  const QString& shown = text();
  if (textFormat() != Qt::PlainText || !pixmap().isNull() || indent() > 0 || frameWidth() > 0 ||
      shown.contains(QLatin1Char('\n')) || !styleSheet().isEmpty()) {
    return std::nullopt;
  }
  if (measured_text_ != shown || measured_font_ != font() || !measured_.isValid()) {
    measured_text_ = shown;
    measured_font_ = font();
    measured_ = QSize(static_cast<int>(std::ceil(TextAdvance(font(), shown))), TextLineHeight(font()));
  }
  // A wrapping label lays a text out narrower than a fourth of 80
  // characters on one line.
  if (wordWrap() && measured_.width() * 4 > fontMetrics().averageCharWidth() * 80) return std::nullopt;
  return measured_;
}

bool MeasuredLabel::Shareable() const { return pixmap().isNull() && styleSheet().isEmpty(); }

QString MeasuredLabel::Key(char kind, int width) const {
  const QMargins m = contentsMargins();
  QString key = FontKey(font());
  key.reserve(key.size() + text().size() + 64);
  key += QChar(0x1f);
  key += QLatin1Char(kind);
  for (const int n :
       {static_cast<int>(textFormat()), width, static_cast<int>(wordWrap()), margin(), m.left() + m.right(),
        m.top() + m.bottom(), maximumWidth(), minimumWidth(), minimumHeight(), static_cast<int>(alignment())}) {
    key += QLatin1Char(' ');
    key += QString::number(n);
  }
  key += QChar(0x1f);
  key += text();
  return key;
}

QSize MeasuredLabel::sizeHint() const {
  const std::optional<QSize> line = Line();
  if (!line) {
    // The label's own answer, kept for all labels of that text and look.
    if (!Shareable()) return QLabel::sizeHint();
    return KeptLabelSize(Key('s', 0), [this] { return QLabel::sizeHint(); });
  }
  const QMargins m = contentsMargins();
  return (*line + QSize(m.left() + m.right() + 2 * margin(), m.top() + m.bottom() + 2 * margin()))
      .expandedTo(minimumSize());
}

QSize MeasuredLabel::minimumSizeHint() const {
  if (!wordWrap() && Line()) return sizeHint();
  if (!Shareable()) return QLabel::minimumSizeHint();
  return KeptLabelSize(Key('m', 0), [this] { return QLabel::minimumSizeHint(); });
}

int MeasuredLabel::heightForWidth(int width) const {
  const std::optional<QSize> line = Line();
  const QMargins m = contentsMargins();
  if (line && line->width() <= width - m.left() - m.right() - 2 * margin()) {
    return line->height() + m.top() + m.bottom() + 2 * margin();
  }
  if (!Shareable()) return QLabel::heightForWidth(width);
  return KeptLabelSize(Key('h', width), [&] { return QSize(width, QLabel::heightForWidth(width)); }).height();
}

PaintedLines::PaintedLines(QWidget* parent) : QWidget(parent) {
  setMinimumWidth(0);
  // As wide as its place, whatever its texts want.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void PaintedLines::SetLines(std::vector<PaintedLine> lines, QMargins padding) {
  if (lines == lines_ && padding == padding_ && !measured_.empty()) return;
  lines_ = std::move(lines);
  padding_ = padding;
  measured_.clear();
  int width = 0, height = 0;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const PaintedLine& line = lines_[i];
    Measured m;
    double w = 0;
    int h = line.min_height;
    int shown = 0;
    for (const PaintedItem& item : line.items) {
      double iw = 0;
      if (!item.text.isEmpty()) {
        iw = std::ceil(TextAdvance(item.font, item.text));
        h = std::max(h, TextLineHeight(item.font));
      } else {
        iw = item.icon_size.width();
        h = std::max(h, item.icon_size.height());
      }
      m.widths.push_back(iw);
      if (iw > 0) {
        w += iw;
        ++shown;
      }
    }
    w += std::max(0, shown - 1) * line.gap;
    m.height = h;
    width = std::max(width, static_cast<int>(std::ceil(w)));
    height += h + (i > 0 ? line.space_above : 0);
    measured_.push_back(std::move(m));
  }
  hint_ = QSize(width + padding_.left() + padding_.right(), height + padding_.top() + padding_.bottom());
  updateGeometry();
  PlaceWidgets();
  update();
}

QStringList PaintedLines::Texts() const {
  QStringList out;
  for (const PaintedLine& line : lines_) {
    QStringList texts;
    for (const PaintedItem& item : line.items) {
      if (!item.text.isEmpty()) texts << item.text;
    }
    out << texts.join(QLatin1Char(' '));
  }
  return out;
}

QRect PaintedLines::LineRect(std::size_t line) const {
  if (line >= lines_.size() || line >= measured_.size()) return QRect();
  // The block sits in the middle of a taller widget, as a layout's column
  // would; in a shorter one its lines and the space between them give way
  // alike.
  const int wanted = hint_.height() - padding_.top() - padding_.bottom();
  const int room = height() - padding_.top() - padding_.bottom();
  const double scale = wanted > 0 && room < wanted ? std::max(0.0, static_cast<double>(room) / wanted) : 1.0;
  double y = padding_.top() + (scale < 1 ? 0 : (room - wanted) / 2);
  for (std::size_t i = 0; i < line; ++i) y += (measured_[i].height + lines_[i + 1].space_above) * scale;
  const double h = measured_[line].height * scale;
  const int top = static_cast<int>(std::lround(y));
  return QRect(0, top, width(), std::max(0, static_cast<int>(std::lround(y + h)) - top));
}

std::vector<QRect> PaintedLines::ItemRects(std::size_t line) const {
  std::vector<QRect> out;
  if (line >= lines_.size()) return out;
  const PaintedLine& l = lines_[line];
  const Measured& m = measured_[line];
  const QRect box = LineRect(line);
  const double room = std::max(0, width() - padding_.left() - padding_.right());
  double natural = 0, weights = 0, growth = 0;
  int shown = 0;
  for (std::size_t i = 0; i < l.items.size(); ++i) {
    if (m.widths[i] <= 0) continue;
    natural += m.widths[i];
    weights += m.widths[i] * l.items[i].shrink;
    growth += l.items[i].grow;
    ++shown;
  }
  const double gaps = std::max(0, shown - 1) * l.gap;
  const double lack = std::max(0.0, natural + gaps - room);
  const double spare = std::max(0.0, room - natural - gaps);
  double x = padding_.left();
  for (std::size_t i = 0; i < l.items.size(); ++i) {
    const PaintedItem& item = l.items[i];
    double w = m.widths[i];
    if (w <= 0) {
      out.emplace_back();
      continue;
    }
    if (lack > 0 && weights > 0) w = std::max(0.0, w - lack * w * item.shrink / weights);
    if (spare > 0 && growth > 0) w += spare * item.grow / growth;
    // Past the end of the widget nothing shows.
    w = std::min(w, std::max(0.0, padding_.left() + room - x));
    const int h = item.text.isEmpty() ? item.icon_size.height() : box.height();
    const int left = static_cast<int>(std::lround(x));
    out.emplace_back(left, box.y() + (box.height() - h) / 2, static_cast<int>(std::lround(x + w)) - left, h);
    x += w + l.gap;
  }
  return out;
}

QStringList PaintedLines::ShownTexts(std::size_t line) const {
  QStringList out;
  if (line >= lines_.size()) return out;
  const std::vector<QRect> boxes = ItemRects(line);
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const PaintedItem& item = lines_[line].items[i];
    // The measure rounds up: a box one pixel short of it still holds the text.
    if (item.text.isEmpty() || boxes[i].width() + 1 >= measured_[line].widths[i]) {
      out << item.text;
    } else {
      out << QFontMetricsF(item.font).elidedText(item.text, Qt::ElideRight, boxes[i].width());
    }
  }
  return out;
}

QSize PaintedLines::sizeHint() const { return hint_; }

QSize PaintedLines::minimumSizeHint() const { return QSize(0, hint_.height()); }

bool PaintedLines::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      const QRect box = LineRect(i);
      if (!lines_[i].tooltip.isEmpty() && box.contains(help->pos())) {
        QToolTip::showText(help->globalPos(), lines_[i].tooltip, this, box);
        return true;
      }
    }
    if (toolTip().isEmpty()) {
      QToolTip::hideText();
      event->ignore();
      return true;
    }
  }
  return QWidget::event(event);
}

void PaintedLines::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::vector<QRect> boxes = ItemRects(i);
    const QStringList shown = ShownTexts(i);
    for (std::size_t j = 0; j < boxes.size(); ++j) {
      const PaintedItem& item = lines_[i].items[j];
      const QRect& box = boxes[j];
      if (box.isEmpty() || item.widget) continue;
      if (!item.text.isEmpty()) {
        PaintTextFromPicture(painter, this, box, shown[static_cast<qsizetype>(j)], item.font, item.color,
                             Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine);
      } else if (!item.icon.isNull()) {
        painter.drawPixmap(QRect(box.topLeft(), item.icon_size), item.icon);
      }
    }
  }
}

void PaintedLines::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlaceWidgets();
}

void PaintedLines::PlaceWidgets() {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::vector<QRect> boxes = ItemRects(i);
    for (std::size_t j = 0; j < boxes.size(); ++j) {
      if (QWidget* w = lines_[i].items[j].widget) w->setGeometry(boxes[j]);
    }
  }
}

}  // namespace wrenmoor::gui
