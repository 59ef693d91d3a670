// Sample images built in memory for tests, so that no test depends on
// image files.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace wrenmoor::imagecheck::testing {

using Bytes = std::vector<std::uint8_t>;

// An 8-bit RGBA PNG with a smooth pattern (compresses well at any size).
Bytes EncodePng(int width, int height, bool interlaced = false);

// A one-colour 8-bit grey PNG: tiny even at large dimensions.
Bytes EncodeSolidPng(int width, int height);

// A PNG whose pixels are noise, so its size grows with its area.
Bytes EncodeNoisyPng(int width, int height);

// A colour JPEG at `quality` (1 to 100).
Bytes EncodeJpeg(int width, int height, bool progressive = false, int quality = 90);

// A still WebP, lossy or lossless.
Bytes EncodeWebp(int width, int height, bool lossless = false);

// An animated WebP of `frames` frames (ANIM and ANMF chunks).
Bytes EncodeAnimatedWebp(int width, int height, int frames);

// `png` with one more chunk (correct length and CRC) right after IHDR.
Bytes InsertPngChunk(const Bytes& png, std::string_view type, const Bytes& payload);

// An animated PNG marker: `png` with an acTL chunk announcing `frames`.
Bytes MakeApng(const Bytes& png, std::uint32_t frames = 2);

}  // namespace wrenmoor::imagecheck::testing
