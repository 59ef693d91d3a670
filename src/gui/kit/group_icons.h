// The pictures of groups and profiles: the square group tile (a brand mark,
// one of the general line icons, or the group's own image), the colour of a
// group's name, the marks of emulated systems, a profile's platform and the
// Chromium logo.
#pragma once

#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QWidget>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/kit/color.h"
#include "gui/kit/icons.h"
#include "gui/kit/theme.h"

class QSvgRenderer;

namespace wrenmoor::gui {

// A brand's logo file under "brands/" and its tile colours; no foreground:
// the artwork keeps its own colours.
struct BrandMark {
  std::string_view asset;
  std::optional<Color> foreground;
  Color background;
};

// The 37 brand keys and the 10 general keys, in table order.
const std::vector<std::string_view>& BrandMarkKeys();
const std::vector<std::string_view>& GeneralGroupIconKeys();
const BrandMark* FindBrandMark(std::string_view key);
// The line icon of a general key; null for any other value.
const icons::LineIcon* GeneralGroupIcon(std::string_view key);

// The loaded artwork of a brand: its SVG, else its PNG, else neither.
struct BrandArtwork {
  const QSvgRenderer* svg = nullptr;
  const QImage* bitmap = nullptr;
};
BrandArtwork LoadBrandArtwork(const BrandMark& mark);

// Shorter than 174,801 characters and a PNG, JPEG or WebP data URL of
// standard Base64.
bool IsCustomGroupIcon(std::string_view value);

// Decoded custom icons by their whole data URL; a failure is remembered as
// well, so each value is decoded once. Safe from any thread.
class CustomIconCache {
 public:
  // The bitmap, or null when the value does not decode to an image.
  std::shared_ptr<const QImage> Get(const std::string& value);
  // How many values were decoded so far.
  int decodes() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const QImage>, std::less<>> entries_;
  int decodes_ = 0;
};
// The process's cache.
CustomIconCache& CustomIcons();

// How a group tile is drawn at `size`.
struct GroupTile {
  enum class Kind { kCustom, kBrand, kGeneral };
  Kind kind = Kind::kGeneral;
  int size = 0;
  int radius = 4;
  Color background;
  // Brand: the 1-point ring; general: the glyph colour.
  Color ring, glyph_color;
  int glyph = 0;
  const BrandMark* brand = nullptr;
  const icons::LineIcon* icon = nullptr;  // general tiles
};
// An empty value counts as "folder", an empty or unreadable colour as
// "#71717A".
GroupTile PlanGroupTile(const ThemeRecord& theme, const DesignColors& colors, std::string_view icon,
                        std::string_view color, int size);
void PaintGroupTile(QPainter& painter, QPointF at, const GroupTile& tile, const std::string& icon,
                    CustomIconCache& cache = CustomIcons());

// The colour of a group's name: the text colour for brand marks and groups
// without a colour, else the group colour, moved towards the text as far as
// it takes to read at 4.5:1 on its chip's tint.
Color GroupTextColor(const ThemeRecord& theme, std::string_view icon, std::string_view color);

// groupIcon: one tile as a widget of size x size.
class GroupIconTile : public QWidget {
 public:
  GroupIconTile(int size, QWidget* parent = nullptr);
  void Set(const ThemeRecord& theme, const DesignColors& colors, const std::string& icon, const std::string& color);
  const GroupTile& tile() const noexcept { return tile_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int size_;
  std::string icon_;
  GroupTile tile_;
};

// The mark of an emulated system; `asset` empty: the monitor line icon in
// "#666666".
struct OsMark {
  std::string key;  // "ios", "macos", "linux", "ubuntu", "android", "windows" or ""
  std::string label;
  std::string_view asset;
  std::optional<Color> tint;  // none: the artwork's own colours
};
OsMark OsIcon(std::string_view key);
// Draws the mark in `box`; a missing asset draws nothing.
void PaintOsMark(QPainter& painter, const QRectF& box, const OsMark& mark);

// The platform of a profile: the fingerprint's system when it is a known
// one, else a guess from the navigator platform text (the text itself with
// the monitor mark when nothing matches); none when both are empty.
std::optional<OsMark> ProfilePlatform(std::string_view navigator_platform, std::string_view fingerprint_os);

// The Chromium logo scaled into `box` in `ink` (a one-colour mark takes the
// text colour of the theme it is drawn in); nothing when the asset is
// missing.
void PaintChromiumIcon(QPainter& painter, const QRectF& box, Color ink);

// An SVG drawn into `box` keeping its aspect ratio (centred), as a
// one-colour glyph when `tint` is given.
void PaintSvg(QPainter& painter, const QRectF& box, const QSvgRenderer& svg, std::optional<Color> tint);

}  // namespace wrenmoor::gui
