#include "imagecheck/testing/test_images.h"

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>
#include <cstdio>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace wrenmoor::imagecheck::testing {
namespace {

std::vector<std::uint8_t> Pattern(int width, int height, bool noisy) {
  std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
  std::uint32_t seed = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
      if (noisy) {
        for (int c = 0; c < 4; ++c) {
          seed = seed * 1103515245u + 12345u;
          p[c] = std::uint8_t(seed >> 16);
        }
      } else {
        p[0] = std::uint8_t(x * 255 / (width > 1 ? width - 1 : 1));
        p[1] = std::uint8_t(y * 255 / (height > 1 ? height - 1 : 1));
        p[2] = std::uint8_t((x + y) & 0xff);
        p[3] = 255;
      }
    }
  }
  return rgba;
}

void AppendToVector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void Flush(png_structp) {}

// Writes an 8-bit PNG whose row y is row(y).
Bytes WritePng(int width, int height, int colour_type, bool interlaced,
               const std::function<const std::uint8_t*(int)>& row) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png encoding failed");
  }
  png_set_write_fn(png, &out, AppendToVector, Flush);
  png_set_IHDR(png, info, width, height, 8, colour_type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(row(y)));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Bytes WriteRgbaPng(int width, int height, bool interlaced, bool noisy) {
  const std::vector<std::uint8_t> rgba = Pattern(width, height, noisy);
  return WritePng(width, height, PNG_COLOR_TYPE_RGBA, interlaced,
                  [&](int y) { return &rgba[std::size_t(y) * width * 4]; });
}

void Put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

}  // namespace

Bytes EncodePng(int width, int height, bool interlaced) { return WriteRgbaPng(width, height, interlaced, false); }

Bytes EncodeSolidPng(int width, int height) {
  const std::vector<std::uint8_t> grey(width, 0x80);
  return WritePng(width, height, PNG_COLOR_TYPE_GRAY, false, [&](int) { return grey.data(); });
}

Bytes EncodeNoisyPng(int width, int height) { return WriteRgbaPng(width, height, false, true); }

Bytes EncodeJpeg(int width, int height, bool progressive, int quality) {
  const std::vector<std::uint8_t> rgba = Pattern(width, height, false);
  std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
  for (std::size_t i = 0, n = std::size_t(width) * height; i < n; ++i) std::memcpy(&rgb[i * 3], &rgba[i * 4], 3);

  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = &rgb[std::size_t(cinfo.next_scanline) * width * 3];
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

Bytes EncodeWebp(int width, int height, bool lossless) {
  const std::vector<std::uint8_t> rgba = Pattern(width, height, false);
  std::uint8_t* encoded = nullptr;
  const std::size_t size = lossless ? WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &encoded)
                                    : WebPEncodeRGBA(rgba.data(), width, height, width * 4, 80.0f, &encoded);
  if (size == 0) throw std::runtime_error("webp encoding failed");
  Bytes out(encoded, encoded + size);
  WebPFree(encoded);
  return out;
}

Bytes EncodeAnimatedWebp(int width, int height, int frames) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  std::vector<std::uint8_t> rgba = Pattern(width, height, false);
  for (int i = 0; i < frames; ++i) {
    for (std::size_t p = 0; p < rgba.size(); p += 4) rgba[p] = std::uint8_t(rgba[p] + 97);
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.width = width;
    picture.height = height;
    picture.use_argb = 1;
    WebPPictureImportRGBA(&picture, rgba.data(), width * 4);
    WebPAnimEncoderAdd(encoder, &picture, i * 100, &config);
    WebPPictureFree(&picture);
  }
  WebPAnimEncoderAdd(encoder, nullptr, frames * 100, nullptr);
  WebPData data;
  WebPDataInit(&data);
  if (!WebPAnimEncoderAssemble(encoder, &data)) {
    WebPAnimEncoderDelete(encoder);
    throw std::runtime_error("animated webp encoding failed");
  }
  Bytes out(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return out;
}

Bytes InsertPngChunk(const Bytes& png, std::string_view type, const Bytes& payload) {
  constexpr std::size_t kAfterIhdr = 8 + 8 + 13 + 4;
  Bytes chunk;
  Put32(chunk, std::uint32_t(payload.size()));
  chunk.insert(chunk.end(), type.begin(), type.end());
  chunk.insert(chunk.end(), payload.begin(), payload.end());
  Put32(chunk, std::uint32_t(crc32(0, chunk.data() + 4, std::uint32_t(chunk.size() - 4))));
  Bytes out(png.begin(), png.begin() + kAfterIhdr);
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + kAfterIhdr, png.end());
  return out;
}

Bytes MakeApng(const Bytes& png, std::uint32_t frames) {
  Bytes actl;
  Put32(actl, frames);
  Put32(actl, 0);  // loop forever
  return InsertPngChunk(png, "acTL", actl);
}

}  // namespace wrenmoor::imagecheck::testing
