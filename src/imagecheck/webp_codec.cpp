/*
 * Reads WebP data through libwebp at three depths: the header alone, a full decode that keeps only
 * the dimensions, and a full decode that hands back RGBA pixels. Each function is independent of
 * the others. Both decoding functions let libwebp allocate the output buffer and release it on
 * success and failure alike.
 */
#include <webp/decode.h>

#include <string>

#include "imagecheck/codecs.h"

namespace wrenmoor::imagecheck::internal {
namespace {

base::Error Failure(VP8StatusCode status) {
  return base::Error::New("webp: decoder status " + std::to_string(static_cast<int>(status)));
}

}  // namespace

base::Result<ImageInfo> WebpHeader(std::span<const std::uint8_t> data) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &features);
  if (status != VP8_STATUS_OK) return base::Fail(Failure(status));
  return ImageInfo{Format::kWebp, features.width, features.height};
}

// Decodes every pixel, so data with an intact header and broken image data fails here although
// WebpHeader accepts it.
base::Result<ImageInfo> WebpDecode(std::span<const std::uint8_t> data) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return base::Fail(base::Error::New("webp: decoder version mismatch"));
  config.output.colorspace = MODE_RGBA;
  const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
  ImageInfo info{Format::kWebp, config.output.width, config.output.height};
  // Released before the status is looked at, so the error return below needs no clean-up of its
  // own.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return base::Fail(Failure(status));
  return info;
}

base::Result<Pixels> WebpPixels(std::span<const std::uint8_t> data) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return base::Fail(base::Error::New("webp: decoder version mismatch"));
  config.output.colorspace = MODE_RGBA;
  const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
  Pixels pixels;
  if (status == VP8_STATUS_OK) {
    pixels.width = config.output.width;
    pixels.height = config.output.height;
    const std::uint8_t* rgba = config.output.u.RGBA.rgba;
    // Four bytes per pixel, rows joined without gaps: a 3 by 2 image copies 24 bytes. The copy
    // must come before the release below, as `rgba` points into libwebp's buffer.
    pixels.rgba.assign(rgba, rgba + std::size_t(pixels.width) * std::size_t(pixels.height) * 4);
  }
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return base::Fail(Failure(status));
  return pixels;
}

}  // namespace wrenmoor::imagecheck::internal
