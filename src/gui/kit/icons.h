// The GUI's pictures: the line icons (each parsed once, on first use, and
// drawn in the colour of the text around it) and the brand logos by name.
#pragma once

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QSvgRenderer>
#include <memory>
#include <mutex>
#include <string_view>

namespace wrenmoor::gui::icons {

// One line icon: a 24 x 24 outline whose stroke is the current colour.
class LineIcon {
 public:
  explicit LineIcon(std::string_view file_name) : file_name_(file_name) {}
  LineIcon(const LineIcon&) = delete;
  LineIcon& operator=(const LineIcon&) = delete;

  // The parsed drawing; the first call parses it (a drawing of ours that
  // does not parse stops the program).
  const QSvgRenderer& Renderer() const;

  // The icon at `size` logical pixels in `color`.
  QPixmap Pixmap(QSize size, const QColor& color, qreal device_pixel_ratio = 1) const;

  std::string_view file_name() const noexcept { return file_name_; }

 private:
  std::string_view file_name_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<QSvgRenderer> renderer_;
};

#define WRENMOOR_LUCIDE_ICON(name, file) const LineIcon& name();
#include "gui/lucide_icons.inc"
#undef WRENMOOR_LUCIDE_ICON

// Brand names are non-empty and hold only "-", ASCII digits and lower-case
// ASCII letters.
bool ValidBrandID(std::string_view name);

// The vector logo "brands/<name>.svg", or null. Parsed once per name; a
// name without a file is looked up again at every call.
const QSvgRenderer* Brand(std::string_view name);

// The bitmap logo "brands/<name>.png", or null; decoded once per name.
const QImage* BrandBitmap(std::string_view name);

// `image` drawn into a `size` square with corners of `radius`.
QPixmap RoundedImage(const QImage& image, int size, int radius, qreal device_pixel_ratio);

}  // namespace wrenmoor::gui::icons
