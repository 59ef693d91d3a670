// A user's image file made into a group's custom icon: a 128 × 128 PNG
// data URL with the picture fitted and centred on transparency.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "imagecheck/image.h"

namespace wrenmoor::gui::profiles {

inline constexpr int kIconSide = 128;
inline constexpr std::int64_t kMaxIconFileBytes = 4 * 1024 * 1024;
inline constexpr std::int64_t kMaxIconSourceSide = 8192;
inline constexpr std::size_t kMaxIconPngBytes = 128 * 1024;

// Where a picture of width × height lands in the square: scaled to fit
// (up or down), at least one pixel each way, centred.
struct IconPlacement {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const IconPlacement&) const = default;
};
IconPlacement PlaceIcon(std::int64_t width, std::int64_t height);

// The whole source resampled with the Catmull-Rom kernel into `place` of a
// transparent 128 × 128 canvas.
imagecheck::Pixels RenderIcon(const imagecheck::Pixels& source, const IconPlacement& place);

// The file at `path` (".png", ".jpg", ".jpeg" or ".webp", with content of
// that format, at most 4 MiB and 8192 pixels a side) as "data:image/png;
// base64,…"; the errors' texts are the catalog's messages.
base::Result<std::string> PrepareCustomIcon(const std::string& path);

}  // namespace wrenmoor::gui::profiles
