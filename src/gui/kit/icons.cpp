/*
 * Loads SVG and PNG pictures from Qt resources and hands them out as parsed renderers, decoded
 * images and tinted pixmaps. A line icon parses its SVG once, then keeps each pixmap it draws in a
 * shared map keyed by its look. Brand logos go through two maps under one mutex, which store
 * successful loads only. A line icon that cannot be read or parsed aborts the program, while a
 * brand that fails gives null.
 */
#include "gui/kit/icons.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>

#include "base/log.h"
#include "base/sprintf.h"

namespace wrenmoor::gui::icons {
namespace {

// Held over the lookup, the file read and the insert, so two threads cannot load the same name at
// once.
std::mutex brand_mu;
// Entries are never erased, so the raw pointers handed out last as long as the map. `std::less<>`
// lets `find` take a string_view without building a string.
std::map<std::string, std::unique_ptr<QSvgRenderer>, std::less<>> brand_logos;
std::map<std::string, std::unique_ptr<QImage>, std::less<>> brand_bitmaps;

QByteArray ReadResource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

// The icons drawn so far by icon, size, colour and pixel ratio: rows and
// buttons draw the same few again on every paint. Never destroyed, so no
// pixmap outlives the application.
using PixmapKey = std::tuple<const LineIcon*, int, int, quint64, qreal>;
std::mutex pixmaps_mu;
auto& pixmaps = *new std::map<PixmapKey, QPixmap>();
// Counts entries, not bytes.
constexpr std::size_t kKeptPixmaps = 1024;

}  // namespace

const QSvgRenderer& LineIcon::Renderer() const {
  std::call_once(once_, [this] {
    const QByteArray source = ReadResource(QStringLiteral(":/lucide/%1.svg").arg(QLatin1StringView(file_name_)));
    auto renderer = std::make_unique<QSvgRenderer>(source);
    if (source.isEmpty() || !renderer->isValid()) {
      base::log::Error(base::Sprintf("line icon %q does not parse", std::string(file_name_)));
      std::abort();
    }
    renderer_ = std::move(renderer);
  });
  return *renderer_;
}

QPixmap LineIcon::Pixmap(QSize size, const QColor& color, qreal device_pixel_ratio) const {
  // The address identifies the icon, which works because a LineIcon can be neither copied nor
  // moved.
  const PixmapKey key{this, size.width(), size.height(), static_cast<quint64>(color.rgba64()), device_pixel_ratio};
  {
    std::lock_guard lock(pixmaps_mu);
    if (const auto known = pixmaps.find(key); known != pixmaps.end()) return known->second;
  }
  QImage image(size * device_pixel_ratio, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the image is moved into the pixmap.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const_cast<QSvgRenderer&>(Renderer()).render(&painter);
    // The stroke is drawn in black; the text colour takes its place.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
  }
  QPixmap pixmap = QPixmap::fromImage(std::move(image));
  pixmap.setDevicePixelRatio(device_pixel_ratio);
  // The lock was released for the drawing, so two threads may draw the same icon; `emplace` then
  // keeps the first.
  std::lock_guard lock(pixmaps_mu);
  if (pixmaps.size() >= kKeptPixmaps) pixmaps.clear();
  pixmaps.emplace(key, pixmap);
  return pixmap;
}

#define WRENMOOR_LUCIDE_ICON(name, file) \
  const LineIcon& name() {               \
    static const LineIcon icon(file);    \
    return icon;                         \
  }
#include "gui/lucide_icons.inc"
#undef WRENMOOR_LUCIDE_ICON

// The name becomes part of a resource path, so slashes and dots must not pass: "a-1" is valid,
// "a/b" and "A1" are not.
bool ValidBrandID(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c != '-' && !(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z')) return false;
  }
  return true;
}

const QSvgRenderer* Brand(std::string_view name) {
  if (!ValidBrandID(name)) return nullptr;
  std::lock_guard lock(brand_mu);
  if (auto it = brand_logos.find(name); it != brand_logos.end()) return it->second.get();
  const QByteArray source = ReadResource(QStringLiteral(":/brands/%1.svg").arg(QLatin1StringView(name)));
  if (source.isEmpty()) return nullptr;
  auto renderer = std::make_unique<QSvgRenderer>(source);
  if (!renderer->isValid()) return nullptr;
  return brand_logos.emplace(std::string(name), std::move(renderer)).first->second.get();
}

const QImage* BrandBitmap(std::string_view name) {
  if (!ValidBrandID(name)) return nullptr;
  std::lock_guard lock(brand_mu);
  if (auto it = brand_bitmaps.find(name); it != brand_bitmaps.end()) return it->second.get();
  const QByteArray bytes = ReadResource(QStringLiteral(":/brands/%1.png").arg(QLatin1StringView(name)));
  if (bytes.isEmpty()) return nullptr;
  // The format is fixed, so data of another kind gives a null image.
  auto image = std::make_unique<QImage>(QImage::fromData(bytes, "PNG"));
  if (image->isNull()) return nullptr;
  return brand_bitmaps.emplace(std::string(name), std::move(image)).first->second.get();
}

QPixmap RoundedImage(const QImage& image, int size, int radius, qreal device_pixel_ratio) {
  // The pixmap is in device pixels, the drawing below in logical ones: size 40 at ratio 2 makes 80
  // x 80 pixels, still painted as 0 to 40.
  QPixmap out(QSize(size, size) * device_pixel_ratio);
  out.setDevicePixelRatio(device_pixel_ratio);
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(0, 0, size, size), radius, radius);
  painter.setClipPath(clip);
  painter.drawImage(QRectF(0, 0, size, size), image);
  return out;
}

}  // namespace wrenmoor::gui::icons
