// Inspection of small PNG, JPEG and WebP images held in memory: which format
// the bytes are, their dimensions, whether they are animated, and whether
// every pixel decodes. Nothing here keeps the decoded pixels.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wrenmoor::imagecheck {

enum class Format { kUnknown, kPng, kJpeg, kWebp };

// "png", "jpeg", "webp", or "" for kUnknown.
std::string_view FormatName(Format format);

// The format announced by the leading magic bytes, kUnknown when none fits.
// WebP counts only in its RIFF container with a VP8, VP8L or VP8X first chunk.
Format Sniff(std::span<const std::uint8_t> data);

struct ImageInfo {
  Format format = Format::kUnknown;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// Format and dimensions, read from as little of the data as they need (for
// PNG the IHDR chunk, for JPEG the markers up to the frame header, for WebP
// the container and frame headers). Fails on unknown or unreadable headers.
base::Result<ImageInfo> ReadHeader(std::span<const std::uint8_t> data);

// Whether the image carries an animation: a PNG with an "acTL" chunk, a WebP
// with an "ANIM" or "ANMF" chunk or with the animation flag of its "VP8X"
// chunk. JPEG and other formats are never animated.
bool IsAnimated(std::span<const std::uint8_t> data, Format format);

// Decodes the whole image and reports the format and the decoded dimensions.
// Fails when the data is truncated, corrupt, or not one of the three formats.
base::Result<ImageInfo> Decode(std::span<const std::uint8_t> data);

// Decoded pixels: straight (not premultiplied) RGBA, four bytes a pixel,
// rows top to bottom.
struct Pixels {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The whole image decoded into pixels; fails as Decode does.
base::Result<Pixels> DecodePixels(std::span<const std::uint8_t> data);

// The pixels as a PNG at the default compression level.
base::Result<std::vector<std::uint8_t>> EncodePng(const Pixels& pixels);

}  // namespace wrenmoor::imagecheck
