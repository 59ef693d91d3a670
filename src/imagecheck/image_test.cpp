#include "imagecheck/image.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "imagecheck/testing/test_images.h"

namespace wrenmoor::imagecheck {
namespace {

using testing::Bytes;

Bytes Cut(Bytes data, std::size_t keep) {
  data.resize(keep);
  return data;
}

struct Sample {
  std::string name;
  std::function<Bytes()> make;
  Format format;
  int width, height;
  bool header_ok, decode_ok, animated;
};

void PrintTo(const Sample& s, std::ostream* os) { *os << s.name; }

class ImageSampleTest : public ::testing::TestWithParam<Sample> {};

TEST_P(ImageSampleTest, HeaderDecodeAndAnimation) {
  const Sample& s = GetParam();
  const Bytes data = s.make();
  EXPECT_EQ(Sniff(data), s.format);

  auto header = ReadHeader(data);
  ASSERT_EQ(header.has_value(), s.header_ok) << (header ? "" : header.error().message());
  if (header) {
    EXPECT_EQ(header->format, s.format);
    EXPECT_EQ(header->width, s.width);
    EXPECT_EQ(header->height, s.height);
  }
  EXPECT_EQ(IsAnimated(data, s.format), s.animated);

  auto decoded = Decode(data);
  ASSERT_EQ(decoded.has_value(), s.decode_ok) << (decoded ? "" : decoded.error().message());
  if (decoded) {
    EXPECT_EQ(decoded->width, s.width);
    EXPECT_EQ(decoded->height, s.height);
  }
}

Bytes CorruptAncillaryCrc() {
  Bytes png = testing::InsertPngChunk(testing::EncodePng(8, 8), "tEXt", {'a', 0, 'b'});
  png[8 + 25 + 8 + 3] ^= 0xff;  // the CRC of the inserted chunk
  return png;
}

Bytes BadIhdrCrc() {
  Bytes png = testing::EncodePng(8, 8);
  png[8 + 8 + 13] ^= 0x01;
  return png;
}

INSTANTIATE_TEST_SUITE_P(
    Samples, ImageSampleTest,
    ::testing::Values(
        Sample{"Png", [] { return testing::EncodePng(40, 30); }, Format::kPng, 40, 30, true, true, false},
        Sample{"InterlacedPng", [] { return testing::EncodePng(33, 17, true); }, Format::kPng, 33, 17, true, true,
               false},
        Sample{"Apng", [] { return testing::MakeApng(testing::EncodePng(16, 16)); }, Format::kPng, 16, 16, true, true,
               true},
        Sample{"PngCutInImageData",
               [] {
                 Bytes png = testing::EncodeNoisyPng(64, 64);
                 return Cut(png, png.size() / 2);
               },
               Format::kPng, 64, 64, true, false, false},
        Sample{"PngWithoutEnd",
               [] {
                 Bytes png = testing::EncodePng(8, 8);
                 return Cut(png, png.size() - 12);
               },
               Format::kPng, 8, 8, true, false, false},
        Sample{"PngCutAfterSignature", [] { return Cut(testing::EncodePng(8, 8), 20); }, Format::kPng, 0, 0, false,
               false, false},
        Sample{"PngBadIhdrChecksum", BadIhdrCrc, Format::kPng, 0, 0, false, false, false},
        Sample{"PngBadAncillaryChecksum", CorruptAncillaryCrc, Format::kPng, 8, 8, true, false, false},
        Sample{"Jpeg", [] { return testing::EncodeJpeg(50, 20); }, Format::kJpeg, 50, 20, true, true, false},
        Sample{"ProgressiveJpeg", [] { return testing::EncodeJpeg(31, 9, true); }, Format::kJpeg, 31, 9, true, true,
               false},
        Sample{"JpegCutInScan",
               [] {
                 Bytes jpeg = testing::EncodeJpeg(64, 64);
                 return Cut(jpeg, jpeg.size() * 2 / 3);
               },
               Format::kJpeg, 64, 64, true, false, false},
        Sample{"JpegCutBeforeFrame", [] { return Cut(testing::EncodeJpeg(8, 8), 10); }, Format::kJpeg, 0, 0, false,
               false, false},
        Sample{"LossyWebp", [] { return testing::EncodeWebp(24, 12); }, Format::kWebp, 24, 12, true, true, false},
        Sample{"LosslessWebp", [] { return testing::EncodeWebp(7, 5, true); }, Format::kWebp, 7, 5, true, true, false},
        Sample{"AnimatedWebp", [] { return testing::EncodeAnimatedWebp(16, 16, 3); }, Format::kWebp, 16, 16, true,
               false, true},
        Sample{"WebpCut",
               [] {
                 Bytes webp = testing::EncodeWebp(64, 64);
                 return Cut(webp, webp.size() - 10);
               },
               Format::kWebp, 64, 64, true, false, false},
        Sample{"Gif", [] { return Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}; }, Format::kUnknown, 0, 0, false,
               false, false},
        Sample{"Empty", [] { return Bytes{}; }, Format::kUnknown, 0, 0, false, false, false}),
    [](const auto& info) { return info.param.name; });

Bytes RiffChunks(std::initializer_list<std::pair<std::string, Bytes>> chunks) {
  Bytes out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  for (const auto& [type, payload] : chunks) {
    out.insert(out.end(), type.begin(), type.end());
    const auto n = std::uint32_t(payload.size());
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(n >> (8 * i)));
    out.insert(out.end(), payload.begin(), payload.end());
    if (n & 1) out.push_back(0);
  }
  return out;
}

TEST(IsAnimatedTest, WebpChunkWalk) {
  struct Case {
    const char* name;
    Bytes data;
    bool animated;
  } cases[] = {
      {"vp8x animation flag", RiffChunks({{"VP8X", {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}), true},
      {"vp8x alpha flag only", RiffChunks({{"VP8X", {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}), false},
      {"anmf after an odd chunk", RiffChunks({{"ICCP", {1, 2, 3}}, {"ANMF", {}}}), true},
      {"anim chunk", RiffChunks({{"VP8 ", {}}, {"ANIM", {0, 0}}}), true},
      {"vp8x payload missing",
       Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0}, false},
      {"huge size ends the walk", RiffChunks({{"VP8L", {}}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAnimated(c.data, Format::kWebp), c.animated) << c.name;

  Bytes endless = RiffChunks({{"EXIF", {}}});
  endless[16] = endless[17] = endless[18] = endless[19] = 0xff;
  endless.insert(endless.end(), {'A', 'N', 'I', 'M', 0, 0, 0, 0});
  EXPECT_FALSE(IsAnimated(endless, Format::kWebp)) << "a chunk size past the end stops the walk";
  EXPECT_FALSE(IsAnimated(testing::EncodeJpeg(8, 8), Format::kJpeg));
}

}  // namespace
}  // namespace wrenmoor::imagecheck
