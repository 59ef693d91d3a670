#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "base/base64.h"
#include "db/errors.h"
#include "db/group.h"
#include "imagecheck/testing/test_images.h"

namespace wrenmoor::db {
namespace {

namespace img = imagecheck::testing;
using img::Bytes;

constexpr std::string_view kPng = "data:image/png;base64,";
constexpr std::string_view kJpeg = "data:image/jpeg;base64,";
constexpr std::string_view kWebp = "data:image/webp;base64,";

std::string DataURL(std::string_view prefix, const Bytes& bytes) {
  return std::string(prefix) + base::EncodeBase64(bytes);
}

Bytes PaddedTo(Bytes bytes, std::size_t size) {
  bytes.resize(size, 0);  // after IEND: not part of the image
  return bytes;
}

Bytes Cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// Every line of 76 characters ends in CR LF, as mail-style encoders write.
std::string WithLineBreaks(std::string text) {
  for (std::size_t at = 76; at < text.size(); at += 78) text.insert(at, "\r\n");
  return text;
}

constexpr std::string_view kAccepted = "";
constexpr std::string_view kPrefix = "仅支持内置图标或 PNG、JPEG、WebP 图片";
constexpr std::string_view kTooLarge = "图片不能超过 128 KiB";
constexpr std::string_view kEncoding = "图片编码或大小不合法";
constexpr std::string_view kMismatch = "图片内容与格式不匹配";
constexpr std::string_view kDimensions = "图片尺寸不能超过 2560 × 2560";
constexpr std::string_view kAnimated = "请使用静态图片";
constexpr std::string_view kCorrupt = "图片内容不完整或损坏";

struct IconCase {
  std::string name;
  std::function<std::string()> icon;
  std::string_view refusal;                                         // kAccepted, or the reason of the refusal
  std::function<std::string(const std::string&)> stored = nullptr;  // default: the input as it is
};

void PrintTo(const IconCase& c, std::ostream* os) { *os << c.name; }

class NormalizeGroupIconTest : public ::testing::TestWithParam<IconCase> {};

TEST_P(NormalizeGroupIconTest, Outcome) {
  const IconCase& c = GetParam();
  const std::string icon = c.icon();
  auto got = NormalizeGroupIcon(icon);
  if (c.refusal == kAccepted) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.stored ? c.stored(icon) : icon);
    return;
  }
  ASSERT_FALSE(got.has_value()) << "accepted as " << got->substr(0, 60);
  EXPECT_TRUE(got.error().Is(ErrInvalidGroupIcon));
  EXPECT_EQ(got.error().message(), "无效的分组图标: " + std::string(c.refusal));
}

auto Text(std::string s) {
  return [s] { return s; };
}
auto Is(std::string s) {
  return [s](const std::string&) { return s; };
}

INSTANTIATE_TEST_SUITE_P(
    Icons, NormalizeGroupIconTest,
    ::testing::Values(
        IconCase{"Empty", Text(""), kAccepted, Is("folder")},
        IconCase{"OnlySpaces", Text(" \t  "), kAccepted, Is("folder")},
        IconCase{"BuiltinKeyTrimmed", Text("  github \n"), kAccepted, Is("github")},
        IconCase{"BuiltinKeyIsCaseSensitive", Text("GitHub"), kPrefix},
        IconCase{"OtherImageType", [] { return DataURL("data:image/gif;base64,", img::EncodePng(4, 4)); }, kPrefix},
        IconCase{"NoComma", Text("data:image/png;base64"), kPrefix},
        IconCase{"PrefixWithParameters",
                 [] { return DataURL("data:image/png;charset=utf-8;base64,", img::EncodePng(4, 4)); }, kPrefix},

        IconCase{"Png", [] { return DataURL(kPng, img::EncodePng(32, 24)); }, kAccepted},
        IconCase{"InterlacedPng", [] { return DataURL(kPng, img::EncodePng(9, 9, true)); }, kAccepted},
        IconCase{"Jpeg", [] { return DataURL(kJpeg, img::EncodeJpeg(20, 10)); }, kAccepted},
        IconCase{"LossyWebp", [] { return DataURL(kWebp, img::EncodeWebp(16, 16)); }, kAccepted},
        IconCase{"LosslessWebp", [] { return DataURL(kWebp, img::EncodeWebp(3, 7, true)); }, kAccepted},
        IconCase{"LineBreaksDropped", [] { return WithLineBreaks(DataURL(kPng, img::EncodePng(40, 40))); }, kAccepted,
                 [](const std::string& in) {
                   std::string out = in;
                   std::erase(out, '\r');
                   std::erase(out, '\n');
                   return out;
                 }},
        IconCase{"LargestSidesInLimit", [] { return DataURL(kPng, img::EncodeSolidPng(2560, 2560)); }, kAccepted},
        IconCase{"LargestByteSize", [] { return DataURL(kPng, PaddedTo(img::EncodePng(8, 8), 131'072)); }, kAccepted},

        IconCase{"Base64OverLimit", [] { return std::string(kPng) + std::string(174'765, 'A'); }, kTooLarge},
        IconCase{"DecodedOverLimit", [] { return DataURL(kPng, PaddedTo(img::EncodePng(8, 8), 131'073)); }, kEncoding},
        IconCase{"EmptyImage", Text("data:image/png;base64,"), kEncoding},
        IconCase{"MissingPadding",
                 [] {
                   Bytes png = img::EncodePng(5, 5);
                   std::string url = DataURL(kPng, PaddedTo(png, png.size() / 3 * 3 + 4));  // ends in "=="
                   url.resize(url.size() - 2);
                   return url;
                 },
                 kEncoding},
        IconCase{"StrayBits", Text("data:image/png;base64,QR=="), kEncoding},
        IconCase{"UrlSafeAlphabet", Text("data:image/png;base64,ab-_"), kEncoding},
        IconCase{"DataAfterPadding", Text("data:image/png;base64,QQ==QQ=="), kEncoding},
        IconCase{"InnerBlank", Text("data:image/png;base64,QUJD REVG"), kEncoding},

        IconCase{"JpegDeclaredPng", [] { return DataURL(kPng, img::EncodeJpeg(8, 8)); }, kMismatch},
        IconCase{"WebpDeclaredJpeg", [] { return DataURL(kJpeg, img::EncodeWebp(8, 8)); }, kMismatch},
        IconCase{"NotAnImage",
                 [] {
                   return DataURL(kWebp, Bytes{'h', 'e', 'l', 'l', 'o'});
                 },
                 kMismatch},
        IconCase{"PngHeaderCut", [] { return DataURL(kPng, Cut(img::EncodePng(8, 8), 24)); }, kMismatch},

        IconCase{"TooWide", [] { return DataURL(kPng, img::EncodeSolidPng(2561, 10)); }, kDimensions},
        IconCase{"TooTallJpeg", [] { return DataURL(kJpeg, img::EncodeJpeg(1, 2561)); }, kDimensions},

        IconCase{"Apng", [] { return DataURL(kPng, img::MakeApng(img::EncodePng(8, 8))); }, kAnimated},
        IconCase{"AnimatedWebp", [] { return DataURL(kWebp, img::EncodeAnimatedWebp(12, 12, 2)); }, kAnimated},

        IconCase{"PngCutInImageData",
                 [] {
                   Bytes png = img::EncodeNoisyPng(48, 48);
                   return DataURL(kPng, Cut(png, png.size() / 2));
                 },
                 kCorrupt},
        IconCase{"JpegCut",
                 [] {
                   Bytes jpeg = img::EncodeJpeg(48, 48);
                   return DataURL(kJpeg, Cut(jpeg, jpeg.size() - 40));
                 },
                 kCorrupt},
        IconCase{"WebpCut",
                 [] {
                   Bytes webp = img::EncodeWebp(48, 48);
                   return DataURL(kWebp, Cut(webp, webp.size() - 8));
                 },
                 kCorrupt}),
    [](const auto& info) { return info.param.name; });

TEST(NormalizedGroupNameTest, SpacingAndCaseDoNotCount) {
  EXPECT_EQ(NormalizedGroupName("Mercado Libre"), "mercadolibre");
  EXPECT_EQ(NormalizedGroupName("  mercado\u3000LIBRE\t"), "mercadolibre");
  EXPECT_EQ(NormalizedGroupName("MercadoLibre"), "mercadolibre");
  EXPECT_EQ(NormalizedGroupName("Ürün Grubu"), "ürüngrubu");
}

}  // namespace
}  // namespace wrenmoor::db
