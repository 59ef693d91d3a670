// Custom group icons from image files: placement in the square, the
// resampled picture on transparency, and every refusal.
#include "gui/profiles/custom_icon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/testing/temp_dir.h"
#include "imagecheck/testing/test_images.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui::profiles {
namespace {

namespace samples = imagecheck::testing;

class CustomIconTest : public ::testing::Test {
 protected:
  CustomIconTest() { locales::SetLocale("en"); }
  ~CustomIconTest() override { locales::SetLocale(""); }

  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = (std::filesystem::path(dir_.path()) / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // The icon's pixels, decoded again from the data URL.
  imagecheck::Pixels Decoded(const std::string& url) {
    const std::string prefix = "data:image/png;base64,";
    EXPECT_TRUE(url.starts_with(prefix));
    auto bytes = base::DecodeBase64Strict(url.substr(prefix.size()));
    EXPECT_TRUE(bytes.has_value());
    auto pixels = imagecheck::DecodePixels(*bytes);
    EXPECT_TRUE(pixels.has_value());
    return *pixels;
  }
  static std::uint8_t Alpha(const imagecheck::Pixels& p, int x, int y) {
    return p.rgba[(static_cast<std::size_t>(y) * p.width + x) * 4 + 3];
  }

  base::testing::TempDir dir_;
};

TEST_F(CustomIconTest, PlacementFitsAndCentres) {
  struct Case {
    std::int64_t width, height;
    IconPlacement want;
  } cases[] = {
      {1024, 512, {0, 32, 128, 64}}, {1, 8192, {63, 0, 1, 128}},   {64, 64, {0, 0, 128, 128}},
      {8192, 1, {0, 63, 128, 1}},    {300, 200, {0, 21, 128, 85}},
  };
  for (const auto& c : cases) EXPECT_EQ(PlaceIcon(c.width, c.height), c.want) << c.width << "x" << c.height;
}

TEST_F(CustomIconTest, PicturesLandOnTransparency) {
  const auto wide = PrepareCustomIcon(Write("wide.png", samples::EncodePng(1024, 512)));
  ASSERT_TRUE(wide.has_value()) << wide.error().message();
  const imagecheck::Pixels icon = Decoded(*wide);
  ASSERT_EQ(icon.width, 128);
  ASSERT_EQ(icon.height, 128);
  for (int x : {0, 64, 127}) {
    EXPECT_EQ(Alpha(icon, x, 31), 0) << x;
    EXPECT_EQ(Alpha(icon, x, 32), 255) << x;
    EXPECT_EQ(Alpha(icon, x, 95), 255) << x;
    EXPECT_EQ(Alpha(icon, x, 96), 0) << x;
  }
  const auto column = PrepareCustomIcon(Write("column.PNG", samples::EncodeSolidPng(1, 8192)));
  ASSERT_TRUE(column.has_value()) << column.error().message();
  const imagecheck::Pixels thin = Decoded(*column);
  for (int y : {0, 127}) {
    EXPECT_EQ(Alpha(thin, 62, y), 0);
    EXPECT_EQ(Alpha(thin, 63, y), 255);
    EXPECT_EQ(Alpha(thin, 64, y), 0);
  }
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::vector<std::uint8_t>>>{
           {"small.jpg", samples::EncodeJpeg(64, 64)}, {"small.webp", samples::EncodeWebp(64, 64)}}) {
    const auto up = PrepareCustomIcon(Write(name, bytes));
    ASSERT_TRUE(up.has_value()) << name << ": " << up.error().message();
    const imagecheck::Pixels full = Decoded(*up);
    EXPECT_EQ(Alpha(full, 0, 0), 255) << name;
    EXPECT_EQ(Alpha(full, 127, 127), 255) << name;
  }
}

TEST_F(CustomIconTest, RefusesWrongTypesSizesAndDimensions) {
  const std::string type = "Choose a PNG, JPG or WebP image. SVG is not supported.";
  const std::string invalid = "This image could not be processed. Try another image.";
  const std::string size = "Choose an image smaller than 4 MB.";
  const std::string dimensions = "Image dimensions must not exceed 8192 × 8192.";
  std::vector<std::uint8_t> exact = samples::EncodePng(16, 16);
  exact.resize(4 * 1024 * 1024, 0);  // trailing bytes after the image's end
  std::vector<std::uint8_t> over = exact;
  over.push_back(0);
  struct Case {
    std::string what;
    std::string path;
    std::string error;  // empty: accepted
  } cases[] = {
      {"an SVG, never read", (std::filesystem::path(dir_.path()) / "missing.svg").string(), type},
      {"no extension", Write("icon", samples::EncodePng(8, 8)), type},
      {"a dot in a folder name", (std::filesystem::path(dir_.path()) / "a.png" / "icon").string(), type},
      {"a PNG named .jpg", Write("fake.jpg", samples::EncodePng(8, 8)), type},
      {"a missing file", (std::filesystem::path(dir_.path()) / "missing.png").string(), invalid},
      {"not an image", Write("text.webp", {'h', 'e', 'l', 'l', 'o'}), invalid},
      {"exactly 4 MiB", Write("exact.png", exact), ""},
      {"one byte more", Write("over.png", over), size},
      {"8193 wide", Write("wide.png", samples::EncodeSolidPng(8193, 1)), dimensions},
  };
  for (const auto& c : cases) {
    const auto got = PrepareCustomIcon(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().message(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace wrenmoor::gui::profiles
