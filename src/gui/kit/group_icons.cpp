/*
 * Turns a group's stored icon and colour strings into a painted tile, and a platform string into
 * an operating system mark. PlanGroupTile decides the kind, sizes and colours without painting;
 * PaintGroupTile then draws that plan, so the two must be given the same icon string. Brand and
 * general icons come from constant tables, while images embedded in the string itself go through a
 * mutex-guarded cache of decoded bitmaps. PaintSvg does the vector drawing for brand tiles,
 * platform marks and the Chromium icon.
 */
#include "gui/kit/group_icons.h"

#include <re2/re2.h>

#include <QByteArray>
#include <QPainterPath>
#include <QSvgRenderer>
#include <algorithm>
#include <cmath>

#include "base/base64.h"
#include "base/strings.h"
#include "gui/kit/qt_colors.h"

namespace wrenmoor::gui {
namespace {

constexpr Color kDefaultGroupColor = Hex("#71717A");
// Compared with the length of the whole string, prefix included, and strictly: 174800 characters
// is the longest value accepted.
constexpr std::size_t kCustomIconLimit = 174801;

// A mark without a foreground is drawn in the artwork's own colours; one with a foreground is
// flattened to that single colour by PaintSvg.
struct BrandEntry {
  std::string_view key;
  BrandMark mark;
};

// Built on the first call and never changed afterwards. FindBrandMark hands out pointers into this
// vector and GroupTile stores them, so it must stay constant once built.
const std::vector<BrandEntry>& BrandTable() {
  static const std::vector<BrandEntry> table = [] {
    auto tinted = [](std::string_view asset, Color fg, Color bg) { return BrandMark{asset, fg, bg}; };
    auto own = [](std::string_view asset, Color bg) { return BrandMark{asset, std::nullopt, bg}; };
    const Color white = Hex("#FFFFFF");
    return std::vector<BrandEntry>{
        {"chatgpt", tinted("openai", Hex("#000000"), white)},
        {"claude", tinted("claude", Hex("#D97757"), Hex("#F4F1EA"))},
        {"anthropic", tinted("anthropic", Hex("#191919"), white)},
        {"gemini", own("gemini", white)},
        {"antigravity", own("antigravity", white)},
        {"grok", tinted("grok", Hex("#000000"), white)},
        {"kimi", own("kimi", white)},
        {"deepseek", own("deepseek", white)},
        {"minimax", own("minimax", white)},
        {"opencode", tinted("opencode", Hex("#211E1E"), white)},
        {"kiro", own("kiro", Hex("#9046FF"))},
        {"facebook", tinted("facebook", Hex("#0866FF"), white)},
        {"instagram", own("instagram", white)},
        {"tiktok", own("tiktok", Hex("#000000"))},
        {"youtube", tinted("youtube", Hex("#FF0033"), white)},
        {"x", tinted("x", white, Hex("#000000"))},
        {"google", own("google", white)},
        {"telegram", tinted("telegram", Hex("#26A5E4"), white)},
        {"github", own("github", white)},
        {"discord", own("discord", white)},
        {"whatsapp", own("whatsapp", white)},
        {"amazon", own("amazon", white)},
        {"temu", own("temu", Hex("#FB7701"))},
        {"shein", own("shein", Hex("#000000"))},
        {"shopify", own("shopify", white)},
        {"ebay", own("ebay", white)},
        {"walmart", own("walmart", Hex("#0053E2"))},
        {"aliexpress", own("aliexpress", Hex("#FF474C"))},
        {"etsy", own("etsy", Hex("#F1641E"))},
        {"shopee", tinted("shopee", white, Hex("#EE4D2D"))},
        {"lazada", own("lazada", Hex("#0F146D"))},
        {"mercadolibre", own("mercadolibre", Hex("#FFE600"))},
        {"paypal", own("paypal", white)},
        {"stripe", own("stripe", white)},
        {"payoneer", own("payoneer", white)},
        {"wise", own("wise", Hex("#9FE870"))},
        {"airwallex", own("airwallex", white)},
    };
  }();
  return table;
}

// Holds a function rather than an icon, so the table can be constexpr and an icon is fetched only
// when its key is looked up.
struct GeneralEntry {
  std::string_view key;
  const icons::LineIcon& (*icon)();
};

constexpr GeneralEntry kGeneralIcons[] = {
    {"folder", icons::Folder},
    {"user", icons::UserRound},
    {"briefcase", icons::BriefcaseBusiness},
    {"shopping", icons::ShoppingBag},
    {"globe", icons::Earth},
    {"code", icons::CodeXml},
    {"mail", icons::Mail},
    {"star", icons::Star},
    {"shield", icons::Shield},
    {"gamepad", icons::Gamepad2},
};

// Accepts the colour with or without its leading '#': "3366FF" is parsed as "#3366FF". Empty or
// unparseable text gives the default grey, so callers always receive a usable colour.
Color ParseGroupColor(std::string_view text) {
  if (text.empty()) return kDefaultGroupColor;
  std::string with_hash(text);
  if (with_hash.front() != '#') with_hash.insert(with_hash.begin(), '#');
  return ParseHexColor(with_hash).value_or(kDefaultGroupColor);
}

// The image scaled to fit `box` without distortion, centred.
void DrawFitted(QPainter& painter, const QRectF& box, const QImage& image) {
  // A null or zero-sized image must leave here, because the scale below divides by its width and
  // height.
  if (image.isNull() || image.width() <= 0 || image.height() <= 0) return;
  // The smaller ratio wins, so the whole image stays inside the box. A 200x100 image in a 40x40
  // box gets min(0.2, 0.4) = 0.2 and is drawn 40x20, with 10 free above and below.
  const double scale = std::min(box.width() / image.width(), box.height() / image.height());
  const QSizeF size(image.width() * scale, image.height() * scale);
  const QRectF target(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2, size.width(),
                      size.height());
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, image);
  painter.restore();
}

}  // namespace

const std::vector<std::string_view>& BrandMarkKeys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const BrandEntry& e : BrandTable()) out.push_back(e.key);
    return out;
  }();
  return keys;
}

const std::vector<std::string_view>& GeneralGroupIconKeys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const GeneralEntry& e : kGeneralIcons) out.push_back(e.key);
    return out;
  }();
  return keys;
}

// Matches the key exactly, case included. Null means "not a brand", which PlanGroupTile and
// GroupTextColor both use to choose their branch.
const BrandMark* FindBrandMark(std::string_view key) {
  for (const BrandEntry& e : BrandTable()) {
    if (e.key == key) return &e.mark;
  }
  return nullptr;
}

const icons::LineIcon* GeneralGroupIcon(std::string_view key) {
  for (const GeneralEntry& e : kGeneralIcons) {
    if (e.key == key) return &e.icon();
  }
  return nullptr;
}

// The bitmap is looked up only when there is no vector artwork. Both may be missing, in which case
// PaintGroupTile shows just the tile's background and ring.
BrandArtwork LoadBrandArtwork(const BrandMark& mark) {
  BrandArtwork art;
  art.svg = icons::Brand(mark.asset);
  if (!art.svg) art.bitmap = icons::BrandBitmap(mark.asset);
  return art;
}

// The length is tested first, so an oversized string never reaches the pattern. A match proves
// only the form of the text; the payload may still fail to decode as an image, which
// CustomIconCache::Get answers with null.
bool IsCustomGroupIcon(std::string_view value) {
  static const RE2 pattern("^data:image/(?:png|jpeg|webp);base64,[A-Za-z0-9+/]+={0,2}$");
  return value.size() < kCustomIconLimit && RE2::FullMatch(value, pattern);
}

// The lock is held through the decoding, so two threads asking for the same new value decode it
// once. The full string is the key.
std::shared_ptr<const QImage> CustomIconCache::Get(const std::string& value) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(value); it != entries_.end()) return it->second;
  // Counts every miss, including those whose decoding then fails.
  ++decodes_;
  std::shared_ptr<const QImage> bitmap;
  constexpr std::string_view kMarker = ";base64,";
  if (const std::size_t at = value.find(kMarker); at != std::string::npos) {
    const auto bytes =
        base::DecodeBase64(std::string_view(value).substr(at + kMarker.size()), base::Base64Alphabet::kStandard, true);
    if (bytes) {
      QImage image = QImage::fromData(QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())));
      if (!image.isNull()) bitmap = std::make_shared<const QImage>(std::move(image));
    }
  }
  // A failed decode is stored too, as a null pointer, so a broken icon is not decoded again on
  // each repaint.
  entries_.emplace(value, bitmap);
  return bitmap;
}

int CustomIconCache::decodes() const {
  std::lock_guard lock(mu_);
  return decodes_;
}

CustomIconCache& CustomIcons() {
  static CustomIconCache cache;
  return cache;
}

// Tests the icon in a fixed order: embedded image, brand key, then general icon. The group colour
// affects only the general kind; the other two take their background from the theme or the brand.
GroupTile PlanGroupTile(const ThemeRecord& theme, const DesignColors& colors, std::string_view icon,
                        std::string_view color, int size) {
  GroupTile tile;
  tile.size = size;
  // Adding 0.5 before the cast rounds to nearest. Size 32 gives 7.86, so radius 7; size 12 gives
  // 3.26, which the minimum lifts to 4.
  tile.radius = std::max(4, static_cast<int>(size * 0.23 + 0.5));
  if (icon.empty()) icon = "folder";
  const Color group = ParseGroupColor(color);
  if (IsCustomGroupIcon(icon)) {
    tile.kind = GroupTile::Kind::kCustom;
    tile.background = colors.control_muted;
    tile.glyph = size;
    return tile;
  }
  if (const BrandMark* brand = FindBrandMark(icon)) {
    tile.kind = GroupTile::Kind::kBrand;
    tile.brand = brand;
    tile.background = brand->background;
    tile.ring = WithAlpha(theme.text, 0.08);
    // About four fifths of the tile: size 32 gives 26.1, so 26. The minimum of 1 keeps tiny tiles
    // from a zero-sized glyph.
    tile.glyph = std::max(1, static_cast<int>(size * 0.8 + 0.5));
    return tile;
  }
  tile.kind = GroupTile::Kind::kGeneral;
  tile.background = Mix(colors.elevated, group, 0.13);
  tile.glyph_color = Mix(theme.text, group, 0.78);
  const icons::LineIcon* line = GeneralGroupIcon(icon);
  // An unknown key falls back to the folder, so a general tile always has an icon and
  // PaintGroupTile can dereference it unchecked.
  tile.icon = line ? line : &icons::Folder();
  // Small tiles leave a margin of one pixel a side, but the glyph never drops below 10: size 18
  // gives 16. Larger tiles use a proportion: size 32 gives 19.38, so 19.
  tile.glyph = size <= 18 ? std::max(10, size - 2) : static_cast<int>(size * 0.59 + 0.5);
  return tile;
}

void PaintGroupTile(QPainter& painter, QPointF at, const GroupTile& tile, const std::string& icon,
                    CustomIconCache& cache) {
  const QRectF box(at, QSizeF(tile.size, tile.size));
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(box, tile.radius, tile.radius);
  painter.fillPath(shape, ToQColor(tile.background));
  // Stroked before the clip is set, because the pen is centred on the outline and clipping to the
  // same shape would cut off its outer half.
  if (tile.kind == GroupTile::Kind::kBrand && tile.ring.a > 0) {
    painter.setPen(QPen(ToQColor(tile.ring), 1));
    painter.drawPath(shape);
  }
  painter.setClipPath(shape);
  const double g = tile.glyph;
  const QRectF glyph(box.center().x() - g / 2, box.center().y() - g / 2, g, g);
  switch (tile.kind) {
    case GroupTile::Kind::kCustom:
      // The plan carries no image, so the icon string is looked up here. A null result leaves only
      // the background.
      if (auto bitmap = cache.Get(icon)) DrawFitted(painter, box, *bitmap);
      break;
    case GroupTile::Kind::kBrand: {
      const BrandArtwork art = LoadBrandArtwork(*tile.brand);
      if (art.svg) {
        PaintSvg(painter, glyph, *art.svg, tile.brand->foreground);
      } else if (art.bitmap) {
        DrawFitted(painter, glyph, *art.bitmap);
      }
      break;
    }
    case GroupTile::Kind::kGeneral: {
      const int s = tile.glyph;
      painter.drawPixmap(glyph.topLeft(), tile.icon->Pixmap(QSize(s, s), ToQColor(tile.glyph_color),
                                                            painter.device()->devicePixelRatioF()));
      break;
    }
  }
  painter.restore();
}

// Brand groups and groups without a colour use the plain text colour. The second Legible call
// starts from the first one's result, so the ink is adjusted for the page tint and then for the
// panel tint.
Color GroupTextColor(const ThemeRecord& theme, std::string_view icon, std::string_view color) {
  if (color.empty() || FindBrandMark(icon)) return theme.text;
  const Color c = ParseGroupColor(color);
  // Readable on the chip's tint over the page and over the panels the
  // name is also shown on (cards, menus).
  Color ink = Legible(c, Mix(theme.background, c, 0.12), theme.text);
  return Legible(ink, Mix(theme.surface, c, 0.12), theme.text);
}

GroupIconTile::GroupIconTile(int size, QWidget* parent) : QWidget(parent), size_(size) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TranslucentBackground);
}

void GroupIconTile::Set(const ThemeRecord& theme, const DesignColors& colors, const std::string& icon,
                        const std::string& color) {
  // Kept beside the plan because painting an embedded image needs the original string again.
  icon_ = icon;
  tile_ = PlanGroupTile(theme, colors, icon, color, size_);
  update();
}

void GroupIconTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  PaintGroupTile(painter, QPointF(0, 0), tile_, icon_);
}

void PaintSvg(QPainter& painter, const QRectF& box, const QSvgRenderer& svg, std::optional<Color> tint) {
  QSizeF natural = svg.defaultSize();
  // An SVG without a usable default size is treated as square, which also avoids dividing by zero.
  if (natural.isEmpty()) natural = QSizeF(1, 1);
  const double scale = std::min(box.width() / natural.width(), box.height() / natural.height());
  const QSizeF size(natural.width() * scale, natural.height() * scale);
  const QRectF target(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2, size.width(),
                      size.height());
  // QSvgRenderer::render is not a const method, although drawing is all that is done with it here.
  auto& renderer = const_cast<QSvgRenderer&>(svg);
  if (!tint) {
    renderer.render(&painter, target);
    return;
  }
  const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1;
  // Sized in device pixels so the tinted glyph stays sharp: a 24x24 target at ratio 2 gets a 48x48
  // image. At least 1x1, since a painter cannot open on an empty image.
  QImage image((target.size() * ratio).toSize().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    // The inner scope ends this painter before the image is drawn. SourceIn keeps the alpha
    // already rendered and replaces the colour, so the fill tints only the glyph and its soft
    // edges.
    QPainter glyph(&image);
    glyph.setRenderHint(QPainter::Antialiasing);
    renderer.render(&glyph);
    glyph.setCompositionMode(QPainter::CompositionMode_SourceIn);
    glyph.fillRect(image.rect(), ToQColor(*tint));
  }
  painter.drawImage(target, image);
}

// An unknown key returns a mark with an empty asset, which PaintOsMark draws as a grey monitor.
OsMark OsIcon(std::string_view key) {
  struct Entry {
    std::string_view key, label, asset;
    std::optional<Color> tint;
  };
  static const Entry kMarks[] = {
      {"ios", "iOS", "apple", Hex("#A8A8A8")},           {"macos", "macOS", "apple", Hex("#A8A8A8")},
      {"linux", "Linux", "linux", Hex("#FCC624")},       {"ubuntu", "Ubuntu", "ubuntu", Hex("#E95420")},
      {"android", "Android", "android", Hex("#3DDC84")}, {"windows", "Windows", "windows", std::nullopt},
  };
  for (const Entry& e : kMarks) {
    if (e.key == key) return OsMark{std::string(e.key), std::string(e.label), e.asset, e.tint};
  }
  return OsMark{};
}

void PaintOsMark(QPainter& painter, const QRectF& box, const OsMark& mark) {
  if (mark.asset.empty()) {
    const QSize size = box.size().toSize();
    painter.drawPixmap(box.topLeft(),
                       icons::Monitor().Pixmap(size, QColor(0x66, 0x66, 0x66), painter.device()->devicePixelRatioF()));
    return;
  }
  const QSvgRenderer* svg = icons::Brand(mark.asset);
  if (!svg) return;
  PaintSvg(painter, box, *svg, mark.tint);
}

// The fingerprint's system wins when, trimmed and lowercased, it equals a known name: " MacOS "
// gives macos. Otherwise the navigator text is searched for parts, so "Win32" gives windows and
// "MacIntel" macos. No result is returned only when that text is empty as well.
std::optional<OsMark> ProfilePlatform(std::string_view navigator_platform, std::string_view fingerprint_os) {
  const std::string os = base::ToLower(base::TrimSpace(fingerprint_os));
  for (std::string_view known : {"ios", "linux", "macos", "android", "windows"}) {
    if (os == known) return OsIcon(known);
  }
  if (navigator_platform.empty()) return std::nullopt;
  const std::string text = base::ToLower(navigator_platform);
  auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  if (has("win")) return OsIcon("windows");
  if (has("mac")) return OsIcon("macos");
  if (has("iphone") || has("ipad")) return OsIcon("ios");
  // Android and Ubuntu are tested before Linux because their platform text may also contain
  // "linux"; the more specific name has to win.
  if (has("android")) return OsIcon("android");
  if (has("ubuntu")) return OsIcon("ubuntu");
  if (has("linux")) return OsIcon("linux");
  // Unrecognised text is kept as the label in its original case, with no asset, so it is painted
  // as the monitor.
  OsMark generic;
  generic.label = std::string(navigator_platform);
  return generic;
}

void PaintChromiumIcon(QPainter& painter, const QRectF& box, Color ink) {
  if (const QSvgRenderer* svg = icons::Brand("chromium")) PaintSvg(painter, box, *svg, ink);
}

}  // namespace wrenmoor::gui
