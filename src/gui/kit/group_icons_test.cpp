#include "gui/kit/group_icons.h"

#include <QBuffer>
#include <QSvgRenderer>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "gui/kit/qt_colors.h"
#include "gui/testing/gui_fixture.h"

namespace wrenmoor::gui {
namespace {

using testing::ColorNear;

// Encodes a 4 x 4 image of one colour as a padded Base64 data URL, the form IsCustomGroupIcon
// accepts. The PNG is written to memory, so the tests need no image file.
std::string PngDataUrl(QColor fill) {
  QImage image(4, 4, QImage::Format_ARGB32);
  image.fill(fill);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  // The length is passed explicitly because PNG data contains zero bytes, at which a view built
  // from the pointer alone would end.
  return "data:image/png;base64," +
         base::EncodeBase64(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                            base::Base64Alphabet::kStandard, true);
}

// Holds one theme, built from default preferences, with the two colour sets derived from it. A
// failed ASSERT in SetUp keeps the test body from running with unfilled colours.
class GroupIconsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    // Rebuild has to come first: record and colors are taken from the theme's state at this point
    // and are not refreshed later.
    theme.Rebuild(Prefs{}, SystemAppearance{}, false);
    record = theme.record();
    colors = Colors(theme);
  }
  // The tile of `icon` drawn on a transparent image twice its size.
  QImage Paint(const std::string& icon, const std::string& color, int size, CustomIconCache& cache) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    PaintGroupTile(painter, QPointF(0, 0), PlanGroupTile(record, colors, icon, color, size), icon, cache);
    // Ends painting before the image is handed back, since a QImage should not be copied or read
    // while a painter is still active on it.
    painter.end();
    return image;
  }
  Theme theme;
  ThemeRecord record;
  DesignColors colors;
};

// The sizes are asserted first, so an empty table cannot let the loop over the brands pass without
// checking anything.
TEST_F(GroupIconsTest, TablesAndEveryBrandHasArtwork) {
  ASSERT_EQ(BrandMarkKeys().size(), 37u);
  ASSERT_EQ(GeneralGroupIconKeys().size(), 10u);
  for (std::string_view key : BrandMarkKeys()) {
    const BrandMark* mark = FindBrandMark(key);
    ASSERT_NE(mark, nullptr) << key;
    const BrandArtwork art = LoadBrandArtwork(*mark);
    EXPECT_TRUE(art.svg || art.bitmap) << key;
  }
  const BrandArtwork antigravity = LoadBrandArtwork(*FindBrandMark("antigravity"));
  EXPECT_EQ(antigravity.svg, nullptr);
  ASSERT_NE(antigravity.bitmap, nullptr) << "the only brand drawn from its PNG";
  // A key and its asset name may differ, so artwork has to be looked up through the mark and not
  // by the key.
  EXPECT_EQ(FindBrandMark("chatgpt")->asset, "openai");
  EXPECT_EQ(GeneralGroupIcon("globe"), &icons::Earth());
  EXPECT_EQ(GeneralGroupIcon("x"), nullptr);
}

// Every brand tile and system mark shows a drawing: part of its glyph box,
// not all of it, is ink that stands out from what is behind it. A missing
// logo left the tile in its background colour; the old placeholder filled
// nearly the whole box in black.
TEST_F(GroupIconsTest, EveryBrandAndSystemDrawsAMark) {
  constexpr int kSize = 38;
  auto ink_share = [](const QImage& image, const QRect& box, auto is_ink) {
    int ink = 0;
    for (int y = box.top(); y <= box.bottom(); ++y) {
      for (int x = box.left(); x <= box.right(); ++x) ink += is_ink(image.pixelColor(x, y));
    }
    return static_cast<double>(ink) / (box.width() * box.height());
  };
  for (std::string_view key : BrandMarkKeys()) {
    CustomIconCache cache;
    const GroupTile tile = PlanGroupTile(record, colors, key, "", kSize);
    const QImage image = Paint(std::string(key), "", kSize, cache);
    const QColor background = ToQColor(tile.background);
    const int inset = (kSize - tile.glyph) / 2;
    const double share = ink_share(image, QRect(inset, inset, tile.glyph, tile.glyph),
                                   [&](QColor c) { return !ColorNear(c, background, 60); });
    EXPECT_GT(share, 0.04) << key;
    EXPECT_LT(share, 0.75) << key;
  }
  for (const char* key : {"ios", "macos", "linux", "ubuntu", "android", "windows"}) {
    QImage image(24, 24, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter painter(&image);
      PaintOsMark(painter, QRectF(0, 0, 24, 24), OsIcon(key));
    }
    const double share = ink_share(image, image.rect(), [](QColor c) { return c.alpha() >= 128; });
    EXPECT_GT(share, 0.04) << key;
    EXPECT_LT(share, 0.75) << key;
  }
}

TEST_F(GroupIconsTest, TileMetricsForTheSizesInUse) {
  struct Case {
    int size, radius, brand_glyph, general_glyph;
  };
  // The radius stays at 4 for the three small sizes. The brand glyphs listed equal 0.8 of the
  // size, rounded (38 gives 30.4, so 30), while the general glyphs are 2 less than the small sizes
  // and take a smaller share of the large ones.
  const Case cases[] = {{14, 4, 11, 12}, {16, 4, 13, 14}, {18, 4, 14, 16}, {32, 7, 26, 19}, {38, 9, 30, 22}};
  for (const Case& c : cases) {
    const GroupTile brand = PlanGroupTile(record, colors, "github", "#123456", c.size);
    const GroupTile general = PlanGroupTile(record, colors, "star", "#123456", c.size);
    EXPECT_EQ(brand.radius, c.radius) << c.size;
    EXPECT_EQ(general.radius, c.radius) << c.size;
    EXPECT_EQ(brand.glyph, c.brand_glyph) << c.size;
    EXPECT_EQ(general.glyph, c.general_glyph) << c.size;
  }
}

TEST_F(GroupIconsTest, TileKindsAndColours) {
  // An empty icon and an empty colour fall back separately: the folder icon, and the grey that
  // tints both the background and the glyph.
  const GroupTile empty = PlanGroupTile(record, colors, "", "", 32);
  EXPECT_EQ(empty.kind, GroupTile::Kind::kGeneral);
  EXPECT_EQ(empty.icon, &icons::Folder());
  EXPECT_EQ(empty.background, Mix(colors.elevated, Hex("#71717A"), 0.13));
  EXPECT_EQ(empty.glyph_color, Mix(record.text, Hex("#71717A"), 0.78));

  // An unknown key changes only the icon to the folder; the group's own colour is kept.
  const GroupTile retired = PlanGroupTile(record, colors, "rocket", "#ff0000", 32);
  EXPECT_EQ(retired.kind, GroupTile::Kind::kGeneral);
  EXPECT_EQ(retired.icon, &icons::Folder());
  EXPECT_EQ(retired.glyph_color, Mix(record.text, Hex("#ff0000"), 0.78));
  EXPECT_EQ(PlanGroupTile(record, colors, "mail", "00ff00", 32).background, Mix(colors.elevated, Hex("#00ff00"), 0.13))
      << "a colour without # still counts";

  // A brand tile ignores the group colour: red is passed in, yet the background is the brand's
  // black and the ring comes from the theme's text colour.
  const GroupTile x = PlanGroupTile(record, colors, "x", "#ff0000", 32);
  EXPECT_EQ(x.kind, GroupTile::Kind::kBrand);
  EXPECT_EQ(x.background, Hex("#000000"));
  EXPECT_EQ(x.ring, WithAlpha(record.text, 0.08));
  CustomIconCache cache;
  const QImage grab = Paint("x", "#ff0000", 32, cache);
  // At size 32 the brand glyph is 26, so it starts at 3. Column 2 therefore lies between the
  // 1-point ring and the glyph and shows the bare background.
  EXPECT_TRUE(ColorNear(grab.pixelColor(2, 16), QColor(0, 0, 0)));
  int white = 0;
  // Rows and columns 4 to 27 stay within the glyph box, so the ring cannot add to the white count.
  for (int y = 4; y < 28; ++y) {
    for (int x_pos = 4; x_pos < 28; ++x_pos) white += ColorNear(grab.pixelColor(x_pos, y), QColor(255, 255, 255), 8);
  }
  EXPECT_GT(white, 20) << "the X logo in white";

  EXPECT_EQ(GroupTextColor(record, "x", "#ff0000"), record.text);
  EXPECT_EQ(GroupTextColor(record, "star", ""), record.text);
  // A colour that already reads well must come back unchanged, not merely close to the original.
  EXPECT_EQ(GroupTextColor(record, "star", "#b91c1c"), Hex("#b91c1c")) << "readable as it is";
  EXPECT_EQ(GroupTextColor(record, "star", "not a colour"), GroupTextColor(record, "star", "#71717A"))
      << "the fallback grey";
  // A colour too pale (light) or too deep (dark) for its tint is moved
  // towards the text until it reads.
  Theme dark;
  Prefs night;
  night.theme = "dark";
  dark.Rebuild(night, SystemAppearance{}, true);
  for (const ThemeRecord& t : {record, dark.record()}) {
    for (const char* color : {"#ff0000", "#2563eb", "#6366F1", "#fde047"}) {
      const Color ink = GroupTextColor(t, "star", color);
      const Color tint = *ParseHexColor(color);
      // The same ink has to reach 4.5:1 on both tints, because the function is not told whether
      // the chip lies on the background or on the surface.
      EXPECT_GE(ContrastRatio(ink, Mix(t.background, tint, 0.12)), 4.5) << color;
      EXPECT_GE(ContrastRatio(ink, Mix(t.surface, tint, 0.12)), 4.5) << color;
    }
  }
}

TEST_F(GroupIconsTest, CustomImagesDecodeOnceAndTheLimitHolds) {
  const std::string red = PngDataUrl(QColor(255, 0, 0));
  EXPECT_TRUE(IsCustomGroupIcon(red));
  // Refused in turn for an unsupported image type, an empty payload, padding in the middle, a
  // missing Base64 marker, and not being a data URL at all.
  for (const char* refused : {"data:image/gif;base64,AAAA", "data:image/png;base64,", "data:image/png;base64,AA=A",
                              "data:image/png,AAAA", "folder"}) {
    EXPECT_FALSE(IsCustomGroupIcon(refused)) << refused;
  }
  const std::string prefix = "data:image/png;base64,";
  // The prefix has 22 characters, so 174,778 letters bring the value to 174,800, the longest one
  // accepted. That payload is no multiple of four and has no padding, and the check is still
  // expected to pass.
  const std::string longest = prefix + std::string(174800 - prefix.size(), 'A');
  const std::string too_long = longest + "A";
  EXPECT_TRUE(IsCustomGroupIcon(longest));
  EXPECT_FALSE(IsCustomGroupIcon(too_long));
  // A data URL past the limit is treated like any unknown key and gets the folder, not an empty
  // custom tile.
  const GroupTile past = PlanGroupTile(record, colors, too_long, "", 32);
  EXPECT_EQ(past.kind, GroupTile::Kind::kGeneral);
  EXPECT_EQ(past.icon, &icons::Folder());

  CustomIconCache cache;
  const QImage tile = Paint(red, "", 32, cache);
  EXPECT_TRUE(ColorNear(tile.pixelColor(16, 16), QColor(255, 0, 0)));
  EXPECT_NE(cache.Get(red), nullptr);
  // Painting did the one decode, and the Get after it was answered from the cache.
  EXPECT_EQ(cache.decodes(), 1);

  const std::string not_an_image = "data:image/png;base64,aGVsbG8gd29ybGQ=";
  // The check looks only at the form of the URL, so this value passes it and fails later, when the
  // cache tries to decode it.
  ASSERT_TRUE(IsCustomGroupIcon(not_an_image));
  const QImage empty = Paint(not_an_image, "", 32, cache);
  EXPECT_TRUE(ColorNear(empty.pixelColor(16, 16), ToQColor(colors.control_muted))) << "an empty muted tile";
  EXPECT_EQ(cache.Get(not_an_image), nullptr);
  EXPECT_EQ(cache.decodes(), 2) << "the failure is remembered";
}

TEST_F(GroupIconsTest, PlatformsAndSystemMarks) {
  struct Case {
    const char* platform;
    const char* os;
    std::optional<std::string> label;
    std::string key;
  };
  // Each row gives the navigator text, the fingerprint system, and the expected label and key; no
  // label means no platform at all. " MacOS " shows that the fingerprint is matched without regard
  // to case or outer spaces and wins over "Win32".
  const Case cases[] = {
      {"Win32", "", "Windows", "windows"},
      {"MacIntel", "", "macOS", "macos"},
      {"Linux armv81", "", "Linux", "linux"},
      {"iPhone", "", "iOS", "ios"},
      {"iPad", "", "iOS", "ios"},
      {"Linux; Android 14", "", "Android", "android"},  // "android" is searched before "linux"
      {"Ubuntu x86_64", "", "Ubuntu", "ubuntu"},
      {"PlayStation 5", "", "PlayStation 5", ""},
      {"", "", std::nullopt, ""},
      {"Win32", " MacOS ", "macOS", "macos"},
      {"", "Android", "Android", "android"},
      {"", "ubuntu", std::nullopt, ""},  // the fingerprint names only the five families
  };
  for (const Case& c : cases) {
    const auto meta = ProfilePlatform(c.platform, c.os);
    ASSERT_EQ(meta.has_value(), c.label.has_value()) << c.platform << "/" << c.os;
    if (!meta) continue;
    EXPECT_EQ(meta->label, *c.label) << c.platform << "/" << c.os;
    EXPECT_EQ(meta->key, c.key) << c.platform << "/" << c.os;
  }

  auto paint = [](const OsMark& mark) {
    QImage image(24, 24, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    PaintOsMark(painter, QRectF(0, 0, 24, 24), mark);
    painter.end();
    return image;
  };
  // Looks for one fully opaque pixel near the wanted colour. Smoothed edge pixels are partly
  // transparent and do not count.
  auto has = [](const QImage& image, QColor want) {
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.alpha() == 255 && ColorNear(c, want, 4)) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(has(paint(OsIcon("linux")), QColor(0xFC, 0xC6, 0x24)));
  EXPECT_TRUE(has(paint(OsIcon("android")), QColor(0x3D, 0xDC, 0x84)));
  EXPECT_TRUE(has(paint(OsIcon("nothing")), QColor(0x66, 0x66, 0x66))) << "the monitor mark";
  EXPECT_EQ(OsIcon("nothing").label, "");
  // The asset is named after the artwork, not the system, so key and asset differ here too.
  EXPECT_EQ(OsIcon("ios").asset, "apple");

  // The one-colour Chromium mark in the ink it is given.
  for (const Color ink : {Color{0x11, 0x18, 0x27, 255}, Color{0xf3, 0xf4, 0xf6, 255}}) {
    QImage chromium(32, 32, QImage::Format_ARGB32_Premultiplied);
    chromium.fill(Qt::transparent);
    {
      QPainter painter(&chromium);
      PaintChromiumIcon(painter, QRectF(0, 0, 32, 32), ink);
    }
    // Finding both a dark and a light ink shows that the colour comes from the argument and not
    // from the artwork.
    EXPECT_TRUE(has(chromium, ToQColor(ink))) << Css(ink).toStdString();
  }
}

}  // namespace
}  // namespace wrenmoor::gui
