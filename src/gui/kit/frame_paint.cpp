#include "gui/kit/frame_paint.h"

#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "gui/kit/qt_colors.h"

namespace wrenmoor::gui {
namespace {

void DrawShape(QPainter& painter, const QRectF& path_box, double radius, Color fill, Color border,
               double border_width) {
  QPainterPath path;
  path.addRoundedRect(path_box, radius, radius);
  if (fill.a > 0) painter.fillPath(path, ToQColor(fill));
  if (border_width > 0 && border.a > 0) {
    painter.setPen(QPen(ToQColor(border), border_width));
    painter.drawPath(path);
  }
}

// What a shape's picture depends on: its size and where it falls within a
// device pixel, in 1/256 px, and its look.
struct ShapeKey {
  std::int64_t width, height, phase_x, phase_y, radius, border_width, ratio;
  std::uint32_t fill, border;
  bool antialiased;
  bool operator==(const ShapeKey&) const = default;
};

struct ShapeKeyHash {
  std::size_t operator()(const ShapeKey& k) const noexcept {
    std::size_t h = 0;
    for (const std::int64_t v :
         {k.width, k.height, k.phase_x, k.phase_y, k.radius, k.border_width, k.ratio, static_cast<std::int64_t>(k.fill),
          static_cast<std::int64_t>(k.border), static_cast<std::int64_t>(k.antialiased)}) {
      h = h * 1000003u ^ std::hash<std::int64_t>{}(v);
    }
    return h;
  }
};

std::int64_t Fixed(double v) { return std::llround(v * 256); }

std::uint32_t Packed(Color c) {
  return static_cast<std::uint32_t>(c.r) << 24 | static_cast<std::uint32_t>(c.g) << 16 |
         static_cast<std::uint32_t>(c.b) << 8 | static_cast<std::uint32_t>(c.a);
}

// The shape drawn once per size, look and pixel phase into a picture, then
// copied: the controls of a list's rows draw the same few frames in every
// row. A painter that scales, rotates, fades or composes otherwise draws the
// path itself.
bool DrawFromPicture(QPainter& painter, const QRectF& path_box, double radius, Color fill, Color border,
                     double border_width) {
  // Only a raster device keeps the copy as sharp as the path: a recorded
  // picture, a printer or another engine draws the path itself.
  if (!painter.device() || !painter.paintEngine() || painter.paintEngine()->type() != QPaintEngine::Raster ||
      painter.opacity() != 1.0 || painter.compositionMode() != QPainter::CompositionMode_SourceOver ||
      painter.transform().type() > QTransform::TxTranslate) {
    return false;
  }
  // Device pixels are the painter's own, moved and scaled by the pixel ratio.
  const qreal ratio = painter.device()->devicePixelRatioF();
  const QTransform device = painter.deviceTransform();
  if (!(ratio > 0) || device.type() > QTransform::TxScale || device.m11() != ratio || device.m22() != ratio) {
    return false;
  }
  // The pen reaches half its width past the path, antialiasing a pixel more.
  const double reach = (border_width > 0 && border.a > 0 ? border_width / 2 : 0) + 1;
  const QRectF area = path_box.adjusted(-reach, -reach, reach, reach);
  const QPointF origin = device.map(area.topLeft());
  const QPointF whole(std::floor(origin.x()), std::floor(origin.y()));
  const QPointF phase = origin - whole;
  const bool antialiased = painter.testRenderHint(QPainter::Antialiasing);
  const ShapeKey key{Fixed(path_box.width()),
                     Fixed(path_box.height()),
                     Fixed(phase.x()),
                     Fixed(phase.y()),
                     Fixed(radius),
                     Fixed(border_width),
                     Fixed(ratio),
                     Packed(fill),
                     Packed(border),
                     antialiased};
  static auto& pictures = *new std::unordered_map<ShapeKey, QPixmap, ShapeKeyHash>();
  auto known = pictures.find(key);
  if (known == pictures.end()) {
    const QSize pixels(static_cast<int>(std::ceil(area.width() * ratio + phase.x())),
                       static_cast<int>(std::ceil(area.height() * ratio + phase.y())));
    if (pixels.isEmpty() || pixels.width() > 4096 || pixels.height() > 4096) return false;
    QPixmap picture(pixels);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    {
      QPainter p(&picture);
      p.setRenderHint(QPainter::Antialiasing, antialiased);
      p.translate(phase / ratio - area.topLeft());
      DrawShape(p, path_box, radius, fill, border, border_width);
    }
    if (pictures.size() >= 512) pictures.clear();
    known = pictures.emplace(key, std::move(picture)).first;
  }
  painter.drawPixmap(device.inverted().map(whole), known->second);
  // The painter is left as drawing the path leaves it.
  if (border_width > 0 && border.a > 0) painter.setPen(QPen(ToQColor(border), border_width));
  return true;
}

}  // namespace

void PaintRoundedShape(QPainter& painter, const QRectF& path_box, double radius, Color fill, Color border,
                       double border_width) {
  if (fill.a == 0 && (border_width <= 0 || border.a == 0)) return;
  if (!DrawFromPicture(painter, path_box, radius, fill, border, border_width)) {
    DrawShape(painter, path_box, radius, fill, border, border_width);
  }
}

void PaintRoundedFrame(QPainter& painter, const QRectF& box, double radius, Color fill, Color border) {
  painter.setRenderHint(QPainter::Antialiasing);
  PaintRoundedShape(painter, box.adjusted(0.5, 0.5, -0.5, -0.5), radius, fill, border, 1);
}

}  // namespace wrenmoor::gui
