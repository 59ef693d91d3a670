#include "gui/extensions/extension_icon.h"

#include <QByteArray>
#include <QPainter>
#include <QPainterPath>

#include "base/files.h"
#include "base/sprintf.h"
#include "gui/kit/icons.h"
#include "gui/kit/qt_colors.h"
#include "gui/shell/app.h"

namespace wrenmoor::gui {
namespace {

// Manifest icons are small; anything larger is not an icon.
constexpr std::size_t kIconFileLimit = std::size_t{8} << 20;

}  // namespace

std::string ExtensionsVersion(const ExtensionIconSource& extension) {
  std::string text = "v" + extension.version;
  if (extension.manifest_version > 0) text += base::Sprintf(" · MV%d", extension.manifest_version);
  return text;
}

std::optional<std::filesystem::path> ExtensionIconFile(const ExtensionIconSource& extension) {
  if (extension.path.empty() || extension.icon_path.empty()) return std::nullopt;
  const std::filesystem::path icon(extension.icon_path);
  if (icon.is_absolute() || icon.has_root_name() || icon.has_root_directory()) return std::nullopt;
  const std::filesystem::path inside = icon.lexically_normal();
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  return std::filesystem::path(extension.path) / icon;
}

std::optional<std::string> ExtensionIconKey(const ExtensionIconSource& extension) {
  const auto file = ExtensionIconFile(extension);
  if (!file) return std::nullopt;
  std::string key = extension.id;
  key.push_back('\0');
  key += extension.version;
  key.push_back('\0');
  key += file->string();
  return key;
}

QImage ReadExtensionIcon(const std::filesystem::path& file) {
  auto bytes = base::ReadFile(file, kIconFileLimit);
  if (!bytes) return {};
  return QImage::fromData(QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())));
}

const QImage* ExtensionIconCache::Get(App& app, const ExtensionIconSource& extension) {
  auto key = ExtensionIconKey(extension);
  if (!key) return nullptr;
  if (auto it = entries_->find(*key); it != entries_->end()) return it->second.isNull() ? nullptr : &it->second;
  // A completion is dropped while no window is attached; asking again
  // once one is starts the load then.
  if (!app.attached()) return nullptr;
  entries_->emplace(*key, QImage());
  std::filesystem::path file = *ExtensionIconFile(extension);
  app.Async<QImage>([file = std::move(file)]() -> base::Result<QImage> { return ReadExtensionIcon(file); },
                    [weak = std::weak_ptr<Entries>(entries_), key = *key](base::Result<QImage> image) {
                      auto entries = weak.lock();
                      if (entries && image && !image->isNull()) (*entries)[key] = std::move(*image);
                    });
  return nullptr;
}

ExtensionIconCache& ExtensionIcons() {
  static ExtensionIconCache cache;
  return cache;
}

ExtensionIconTile::ExtensionIconTile(int size, QWidget* parent) : QWidget(parent), size_(size) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TranslucentBackground);
}

void ExtensionIconTile::Set(App& app, const ThemeRecord& theme, const DesignColors& colors,
                            const ExtensionIconSource& extension, ExtensionIconCache& cache) {
  theme_ = theme;
  colors_ = colors;
  const QImage* bitmap = cache.Get(app, extension);
  bitmap_ = bitmap ? *bitmap : QImage();
  update();
}

void ExtensionIconTile::SetLook(const ThemeRecord& theme, const DesignColors& colors) {
  theme_ = theme;
  colors_ = colors;
  update();
}

void ExtensionIconTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box(0, 0, size_, size_);
  QPainterPath shape;
  const double radius = 0.21 * size_;
  shape.addRoundedRect(box, radius, radius);
  painter.setClipPath(shape);
  if (!bitmap_.isNull()) {
    painter.fillPath(shape, ToQColor(theme_.dark ? Hex("#282828") : Hex("#f1f4f8")));
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(box, bitmap_);
    return;
  }
  painter.fillPath(shape, ToQColor(colors_.accent_softer));
  const int half = size_ / 2;
  painter.drawPixmap(QPointF((size_ - half) / 2.0, (size_ - half) / 2.0),
                     icons::Puzzle().Pixmap(QSize(half, half), ToQColor(colors_.accent_ink), devicePixelRatioF()));
}

}  // namespace wrenmoor::gui
