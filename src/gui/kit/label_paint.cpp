#include "gui/kit/label_paint.h"

#include <QEvent>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QTextDocument>

namespace wrenmoor::gui {
namespace {

// Pictures kept before the store starts over.
constexpr std::size_t kKeptPictures = 2000;

// What a label's picture is made of.
struct Key {
  QString text;
  QFont font;
  QSize size;
  int flags;
  quint64 ink;
  bool enabled;
  qreal ratio;
  int dpi_x, dpi_y;
  bool operator==(const Key&) const = default;
};

size_t qHash(const Key& k, size_t seed = 0) noexcept {
  return qHashMulti(seed, k.text, k.font, k.size.width(), k.size.height(), k.flags, k.ink, k.enabled, k.ratio, k.dpi_x,
                    k.dpi_y);
}

// Draws a label's text as QLabel does (its style's item text in the label's
// contents rectangle less its margin), from a picture of that text.
class LabelPictures : public QObject {
 public:
  static LabelPictures& Get() {
    // Never destroyed: no picture outlives the application.
    static auto* pictures = new LabelPictures();
    return *pictures;
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint) return false;
    auto* label = qobject_cast<QLabel*>(watched);
    if (!label || !Plain(*label)) return false;
    const QString& text = label->text();
    if (text.isEmpty()) return false;
    const int m = label->margin();
    const QRect box = label->contentsRect().adjusted(m, m, -m, -m);
    if (box.isEmpty()) return false;
    QStyleOption option;
    option.initFrom(label);
    const QBrush ink = option.palette.brush(label->foregroundRole());
    if (ink.style() != Qt::SolidPattern) return false;
    // The text's own direction, as QLabel takes it.
    const Qt::LayoutDirection direction = text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    const int flags = QStyle::visualAlignment(direction, label->alignment()) |
                      (label->wordWrap() ? Qt::TextWordWrap : 0) |
                      (direction == Qt::RightToLeft ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight);
    const qreal ratio = label->devicePixelRatioF();
    Key key{text,  label->font(),        box.size(),          flags, ink.color().rgba64(), label->isEnabled(),
            ratio, label->logicalDpiX(), label->logicalDpiY()};
    const QImage& picture = Picture(std::move(key), [&](QPainter& painter) {
      painter.setLayoutDirection(label->layoutDirection());
      painter.setFont(label->font());
      label->style()->drawItemText(&painter, QRect(QPoint(0, 0), box.size()), flags, option.palette, label->isEnabled(),
                                   text, label->foregroundRole());
    });
    QPainter painter(label);
    painter.drawImage(box.topLeft(), picture);
    return true;
  }

  // The picture of `key`, drawn by `draw` when it is not kept yet.
  template <class Draw>
  const QImage& Picture(Key key, Draw draw) {
    auto it = pictures_.constFind(key);
    if (it == pictures_.constEnd()) {
      if (static_cast<std::size_t>(pictures_.size()) >= kKeptPictures) pictures_.clear();
      QImage image((QSizeF(key.size) * key.ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
      // The label's resolution: fonts sized in points come out the same.
      image.setDotsPerMeterX(static_cast<int>(key.dpi_x / 0.0254 + 0.5));
      image.setDotsPerMeterY(static_cast<int>(key.dpi_y / 0.0254 + 0.5));
      image.setDevicePixelRatio(key.ratio);
      image.fill(Qt::transparent);
      {
        QPainter painter(&image);
        draw(painter);
      }
      it = pictures_.insert(std::move(key), std::move(image));
    }
    return it.value();
  }

 private:
  // Only what QLabel draws as one item text: no pixmap, movie or rich
  // text, no frame, indent, shortcut, selection or sheet of its own.
  static bool Plain(const QLabel& label) {
    const bool plain = label.textFormat() == Qt::PlainText ||
                       (label.textFormat() == Qt::AutoText && !Qt::mightBeRichText(label.text()));
    return plain && label.pixmap().isNull() && label.frameShape() == QFrame::NoFrame && label.frameWidth() == 0 &&
           label.indent() <= 0 && !label.buddy() &&
           !(label.textInteractionFlags() &
             (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::TextEditable)) &&
           label.styleSheet().isEmpty();
  }

  QHash<Key, QImage> pictures_;
};

}  // namespace

void PaintTextFromPicture(QPainter& painter, QWidget* device, const QRect& box, const QString& text, const QFont& font,
                          const QColor& color, int flags) {
  if (text.isEmpty() || box.isEmpty()) return;
  const qreal ratio = device->devicePixelRatioF();
  Key key{text, font, box.size(), flags, color.rgba64(), true, ratio, device->logicalDpiX(), device->logicalDpiY()};
  const QImage& picture = LabelPictures::Get().Picture(std::move(key), [&](QPainter& p) {
    p.setLayoutDirection(device->layoutDirection());
    p.setFont(font);
    p.setPen(color);
    p.drawText(QRect(QPoint(0, 0), box.size()), flags, text);
  });
  painter.drawImage(box.topLeft(), picture);
}

void PaintLabelsFromPictures(QWidget* root) {
  LabelPictures& pictures = LabelPictures::Get();
  if (auto* label = qobject_cast<QLabel*>(root)) label->installEventFilter(&pictures);
  for (QLabel* label : root->findChildren<QLabel*>()) label->installEventFilter(&pictures);
}

}  // namespace wrenmoor::gui
