#include "imagecheck/image.h"

#include <cstring>

#include "imagecheck/codecs.h"

namespace wrenmoor::imagecheck {
namespace {

using Bytes = std::span<const std::uint8_t>;

bool HasAt(Bytes data, std::size_t offset, std::string_view text) {
  return data.size() >= offset + text.size() && std::memcmp(data.data() + offset, text.data(), text.size()) == 0;
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint32_t LittleEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

bool PngAnimated(Bytes data) {
  // Chunks: length (4, big-endian), type (4), payload, CRC (4).
  std::uint64_t at = 8;
  while (at + 12 <= data.size()) {
    const std::uint8_t* chunk = data.data() + at;
    if (std::memcmp(chunk + 4, "acTL", 4) == 0) return true;
    at += std::uint64_t{BigEndian32(chunk)} + 12;
  }
  return false;
}

bool WebpAnimated(Bytes data) {
  // RIFF chunks after the 12-byte file header: type (4), size (4,
  // little-endian), payload padded to an even length.
  std::uint64_t at = 12;
  while (at + 8 <= data.size()) {
    const std::uint8_t* chunk = data.data() + at;
    const std::uint32_t size = LittleEndian32(chunk + 4);
    if (std::memcmp(chunk, "ANIM", 4) == 0 || std::memcmp(chunk, "ANMF", 4) == 0) return true;
    if (std::memcmp(chunk, "VP8X", 4) == 0 && size > 0 && at + 8 < data.size() && (chunk[8] & 0x02) != 0) {
      return true;
    }
    at += std::uint64_t{size} + (size & 1) + 8;
  }
  return false;
}

struct Codec {
  base::Result<ImageInfo> (*header)(Bytes);
  base::Result<ImageInfo> (*decode)(Bytes);
};

const Codec* CodecFor(Format format) {
  static constexpr Codec kPng{internal::PngHeader, internal::PngDecode};
  static constexpr Codec kJpeg{internal::JpegHeader, internal::JpegDecode};
  static constexpr Codec kWebp{internal::WebpHeader, internal::WebpDecode};
  switch (format) {
    case Format::kPng:
      return &kPng;
    case Format::kJpeg:
      return &kJpeg;
    case Format::kWebp:
      return &kWebp;
    case Format::kUnknown:
      break;
  }
  return nullptr;
}

}  // namespace

std::string_view FormatName(Format format) {
  switch (format) {
    case Format::kPng:
      return "png";
    case Format::kJpeg:
      return "jpeg";
    case Format::kWebp:
      return "webp";
    case Format::kUnknown:
      break;
  }
  return "";
}

Format Sniff(Bytes data) {
  if (HasAt(data, 0, "\x89PNG\r\n\x1a\n")) return Format::kPng;
  if (HasAt(data, 0, "\xff\xd8")) return Format::kJpeg;
  if (HasAt(data, 0, "RIFF") && HasAt(data, 8, "WEBPVP8")) return Format::kWebp;
  return Format::kUnknown;
}

base::Result<ImageInfo> ReadHeader(Bytes data) {
  const Codec* codec = CodecFor(Sniff(data));
  if (codec == nullptr) return base::Fail(base::Error::New("image: unknown format"));
  return codec->header(data);
}

bool IsAnimated(Bytes data, Format format) {
  switch (format) {
    case Format::kPng:
      return PngAnimated(data);
    case Format::kWebp:
      return WebpAnimated(data);
    case Format::kJpeg:
    case Format::kUnknown:
      break;
  }
  return false;
}

base::Result<ImageInfo> Decode(Bytes data) {
  const Codec* codec = CodecFor(Sniff(data));
  if (codec == nullptr) return base::Fail(base::Error::New("image: unknown format"));
  return codec->decode(data);
}

base::Result<Pixels> DecodePixels(Bytes data) {
  switch (Sniff(data)) {
    case Format::kPng:
      return internal::PngPixels(data);
    case Format::kJpeg:
      return internal::JpegPixels(data);
    case Format::kWebp:
      return internal::WebpPixels(data);
    case Format::kUnknown:
      break;
  }
  return base::Fail(base::Error::New("image: unknown format"));
}

}  // namespace wrenmoor::imagecheck
