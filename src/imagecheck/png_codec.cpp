#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "imagecheck/codecs.h"

namespace wrenmoor::imagecheck {
namespace internal {
namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
  char message[128];
};

void ReadFromSource(png_structp png, png_bytep out, png_size_t length) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (src->size - src->pos < length) png_error(png, "unexpected end of data");
  std::memcpy(out, src->data + src->pos, length);
  src->pos += length;
}

void OnError(png_structp png, png_const_charp message) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(src->message, sizeof src->message, "%s", message);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// The libpng calls that may long-jump live in these two functions, whose
// frames hold no C++ objects.
bool ReadInfo(png_structp png, png_infop info, int* passes, png_size_t* row_bytes) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  *passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  *row_bytes = png_get_rowbytes(png, info);
  return true;
}

bool ReadRows(png_structp png, png_infop info, int passes, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  const png_uint_32 height = png_get_image_height(png, info);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, nullptr);
  }
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

base::Result<ImageInfo> PngHeader(Bytes data) {
  // Signature, then IHDR: length 13, type, 13 bytes of fields, CRC.
  if (data.size() < 8 + 8 + 13 + 4) return base::Fail(base::Error::New("png: short header"));
  const std::uint8_t* chunk = data.data() + 8;
  if (BigEndian32(chunk) != 13 || std::memcmp(chunk + 4, "IHDR", 4) != 0) {
    return base::Fail(base::Error::New("png: IHDR chunk missing"));
  }
  if (crc32(crc32(0, nullptr, 0), chunk + 4, 4 + 13) != BigEndian32(chunk + 8 + 13)) {
    return base::Fail(base::Error::New("png: IHDR checksum mismatch"));
  }
  const std::uint8_t* f = chunk + 8;
  const std::uint32_t width = BigEndian32(f);
  const std::uint32_t height = BigEndian32(f + 4);
  const int depth = f[8], colour = f[9];
  bool depth_ok = false;
  switch (colour) {
    case 0:
      depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
      break;
    case 3:
      depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8;
      break;
    case 2:
    case 4:
    case 6:
      depth_ok = depth == 8 || depth == 16;
      break;
    default:
      break;
  }
  if (!depth_ok || f[10] != 0 || f[11] != 0 || f[12] > 1) {
    return base::Fail(base::Error::New("png: unsupported IHDR fields"));
  }
  if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu) {
    return base::Fail(base::Error::New("png: invalid dimensions"));
  }
  return ImageInfo{Format::kPng, width, height};
}

base::Result<ImageInfo> PngDecode(Bytes data) {
  PngSource src{data.data(), data.size(), 0, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, OnError, OnWarning);
  if (png == nullptr) return base::Fail(base::Error::New("png: out of memory"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return base::Fail(base::Error::New("png: out of memory"));
  }
  png_set_read_fn(png, &src, ReadFromSource);
  // Every chunk's checksum counts, not only those of the critical chunks.
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);

  int passes = 1;
  png_size_t row_bytes = 0;
  bool ok = ReadInfo(png, info, &passes, &row_bytes);
  ImageInfo result{Format::kPng, 0, 0};
  if (ok) {
    result.width = png_get_image_width(png, info);
    result.height = png_get_image_height(png, info);
    std::vector<png_byte> row(row_bytes);
    ok = ReadRows(png, info, passes, row.data());
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return base::Fail(base::Error::New(std::string("png: ") + src.message));
  return result;
}

base::Result<Pixels> PngPixels(Bytes data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    return base::Fail(base::Error::New(std::string("png: ") + image.message));
  }
  image.format = PNG_FORMAT_RGBA;
  Pixels pixels;
  pixels.width = image.width;
  pixels.height = image.height;
  pixels.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.rgba.data(), 0, nullptr)) {
    const std::string message = image.message;
    png_image_free(&image);
    return base::Fail(base::Error::New("png: " + message));
  }
  return pixels;
}

}  // namespace internal

base::Result<std::vector<std::uint8_t>> EncodePng(const Pixels& pixels) {
  if (pixels.width <= 0 || pixels.height <= 0 ||
      pixels.rgba.size() != std::size_t(pixels.width) * std::size_t(pixels.height) * 4) {
    return base::Fail(base::Error::New("png: invalid pixels"));
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(pixels.width);
  image.height = static_cast<png_uint_32>(pixels.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.rgba.data(), 0, nullptr)) {
    return base::Fail(base::Error::New(std::string("png: ") + image.message));
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.rgba.data(), 0, nullptr)) {
    return base::Fail(base::Error::New(std::string("png: ") + image.message));
  }
  out.resize(size);
  return out;
}

}  // namespace wrenmoor::imagecheck
