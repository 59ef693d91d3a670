// Per-format readers behind image.h; each assumes the caller sniffed the
// format already.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "imagecheck/image.h"

namespace wrenmoor::imagecheck::internal {

base::Result<ImageInfo> PngHeader(std::span<const std::uint8_t> data);
base::Result<ImageInfo> PngDecode(std::span<const std::uint8_t> data);
base::Result<ImageInfo> JpegHeader(std::span<const std::uint8_t> data);
base::Result<ImageInfo> JpegDecode(std::span<const std::uint8_t> data);
base::Result<ImageInfo> WebpHeader(std::span<const std::uint8_t> data);
base::Result<ImageInfo> WebpDecode(std::span<const std::uint8_t> data);
base::Result<Pixels> PngPixels(std::span<const std::uint8_t> data);
base::Result<Pixels> JpegPixels(std::span<const std::uint8_t> data);
base::Result<Pixels> WebpPixels(std::span<const std::uint8_t> data);

}  // namespace wrenmoor::imagecheck::internal
