// The square icon of an installed extension with the process's bitmap
// cache (each icon file read and decoded once, off the main loop), and the
// version label of an extension.
#pragma once

#include <QImage>
#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "gui/kit/theme.h"

namespace wrenmoor::gui {

class App;

// What the icon and the label read of an extension record.
struct ExtensionIconSource {
  std::string id;
  std::string version;
  std::string path;       // the unpacked extension's folder
  std::string icon_path;  // the manifest's icon, relative to the folder
  std::int64_t manifest_version = 0;
};

// "v<version>", then " · MV<n>" when the manifest version is above 0.
std::string ExtensionsVersion(const ExtensionIconSource& extension);

// The icon file inside the extension's folder; none when either part is
// empty, or the icon path is absolute or climbs out of the folder.
std::optional<std::filesystem::path> ExtensionIconFile(const ExtensionIconSource& extension);

// The cache key: ID, NUL, Version, NUL, the icon file; none without a file.
std::optional<std::string> ExtensionIconKey(const ExtensionIconSource& extension);

// The icon file's bitmap; null when it cannot be read or decoded.
QImage ReadExtensionIcon(const std::filesystem::path& file);

// Bitmaps by key, touched only on the main loop; entries are never dropped.
class ExtensionIconCache {
 public:
  // The bitmap of the extension, or null while loading, after a failure or
  // without a key. The first call for a key starts the load through `app`.
  const QImage* Get(App& app, const ExtensionIconSource& extension);
  // Keys with an entry (loaded, loading or failed).
  std::size_t size() const noexcept { return entries_->size(); }

 private:
  using Entries = std::map<std::string, QImage, std::less<>>;
  // Shared with the loads in flight, which find it gone when the cache is.
  std::shared_ptr<Entries> entries_ = std::make_shared<Entries>();
};
ExtensionIconCache& ExtensionIcons();

// App.extensionsIcon: the tile of `size`, the bitmap on "#282828" (dark) or
// "#f1f4f8", else the puzzle piece at half the size in the accent ink.
class ExtensionIconTile : public QWidget {
 public:
  ExtensionIconTile(int size, QWidget* parent = nullptr);
  // Looks the bitmap up again (a finished load shows at the next call).
  void Set(App& app, const ThemeRecord& theme, const DesignColors& colors, const ExtensionIconSource& extension,
           ExtensionIconCache& cache = ExtensionIcons());
  // The colours alone: the placeholder, without a bitmap to look up.
  void SetLook(const ThemeRecord& theme, const DesignColors& colors);
  bool has_bitmap() const noexcept { return !bitmap_.isNull(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int size_;
  QImage bitmap_;
  ThemeRecord theme_;
  DesignColors colors_;
};

}  // namespace wrenmoor::gui
