#include "gui/profiles/custom_icon.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "db/group.h"
#include "locales/messages.h"
#include "services/group_service.h"

namespace wrenmoor::gui::profiles {
namespace {

base::Error Invalid() { return base::Error::New(locales::GroupsIconFileInvalid()); }

double CatmullRom(double x) {
  x = std::abs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// The source pixels and their weights for every destination pixel of one
// axis; a reduction widens the kernel by its factor.
struct Tap {
  int first = 0;
  std::vector<float> weights;
};

std::vector<Tap> AxisTaps(std::int64_t source, int target) {
  const double scale = static_cast<double>(source) / target;
  const double widen = std::max(scale, 1.0);
  const double support = 2 * widen;
  std::vector<Tap> taps(static_cast<std::size_t>(target));
  for (int d = 0; d < target; ++d) {
    const double center = (d + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support)));
    const auto hi = static_cast<std::int64_t>(std::min<double>(source, std::ceil(center + support)));
    Tap& tap = taps[static_cast<std::size_t>(d)];
    tap.first = static_cast<int>(lo);
    double total = 0;
    std::vector<double> raw;
    for (std::int64_t i = lo; i < hi; ++i) {
      const double w = CatmullRom((i + 0.5 - center) / widen);
      raw.push_back(w);
      total += w;
    }
    for (double w : raw) tap.weights.push_back(static_cast<float>(total != 0 ? w / total : 0));
  }
  return taps;
}

std::uint8_t Byte(float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

}  // namespace

IconPlacement PlaceIcon(std::int64_t width, std::int64_t height) {
  const double s = std::min(static_cast<double>(kIconSide) / width, static_cast<double>(kIconSide) / height);
  const int w = std::max(1, static_cast<int>(std::lround(s * width)));
  const int h = std::max(1, static_cast<int>(std::lround(s * height)));
  return {.left = (kIconSide - w) / 2, .top = (kIconSide - h) / 2, .width = w, .height = h};
}

imagecheck::Pixels RenderIcon(const imagecheck::Pixels& source, const IconPlacement& place) {
  imagecheck::Pixels out{.width = kIconSide,
                         .height = kIconSide,
                         .rgba = std::vector<std::uint8_t>(std::size_t{kIconSide} * kIconSide * 4, 0)};
  const std::vector<Tap> across = AxisTaps(source.width, place.width);
  const std::vector<Tap> down = AxisTaps(source.height, place.height);
  // Across first, in premultiplied floats, one source row at a time.
  const auto sw = static_cast<std::size_t>(source.width);
  const auto pw = static_cast<std::size_t>(place.width);
  std::vector<float> rows(static_cast<std::size_t>(source.height) * pw * 4, 0.0f);
  for (std::int64_t y = 0; y < source.height; ++y) {
    const std::uint8_t* in = source.rgba.data() + static_cast<std::size_t>(y) * sw * 4;
    float* row = rows.data() + static_cast<std::size_t>(y) * pw * 4;
    for (std::size_t x = 0; x < pw; ++x) {
      const Tap& tap = across[x];
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < tap.weights.size(); ++k) {
        const std::uint8_t* p = in + (static_cast<std::size_t>(tap.first) + k) * 4;
        const float a = p[3] / 255.0f;
        const float w = tap.weights[k];
        acc[0] += w * a * (p[0] / 255.0f);
        acc[1] += w * a * (p[1] / 255.0f);
        acc[2] += w * a * (p[2] / 255.0f);
        acc[3] += w * a;
      }
      std::copy(acc, acc + 4, row + x * 4);
    }
  }
  for (int y = 0; y < place.height; ++y) {
    const Tap& tap = down[static_cast<std::size_t>(y)];
    for (std::size_t x = 0; x < pw; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < tap.weights.size(); ++k) {
        const float* p = rows.data() + ((static_cast<std::size_t>(tap.first) + k) * pw + x) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += tap.weights[k] * p[c];
      }
      const float a = std::clamp(acc[3], 0.0f, 1.0f);
      std::uint8_t* o = out.rgba.data() + ((static_cast<std::size_t>(place.top + y) * kIconSide) + place.left + x) * 4;
      for (int c = 0; c < 3; ++c) o[c] = a > 0 ? Byte(std::min(acc[c], a) / a) : 0;
      o[3] = Byte(a);
    }
  }
  return out;
}

base::Result<std::string> PrepareCustomIcon(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  const std::string extension =
      dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : base::ToLower(path.substr(dot));
  imagecheck::Format expected = imagecheck::Format::kUnknown;
  if (extension == ".png") expected = imagecheck::Format::kPng;
  if (extension == ".jpg" || extension == ".jpeg") expected = imagecheck::Format::kJpeg;
  if (extension == ".webp") expected = imagecheck::Format::kWebp;
  if (expected == imagecheck::Format::kUnknown) return base::Fail(base::Error::New(locales::GroupsIconFileType()));

  std::vector<std::uint8_t> bytes;
  {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) return base::Fail(Invalid());
    bytes.resize(static_cast<std::size_t>(kMaxIconFileBytes) + 1);
    const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file.get());
    if (std::ferror(file.get())) return base::Fail(Invalid());
    bytes.resize(got);
  }
  if (static_cast<std::int64_t>(bytes.size()) > kMaxIconFileBytes) {
    return base::Fail(base::Error::New(locales::GroupsIconFileSize()));
  }
  auto header = imagecheck::ReadHeader(bytes);
  if (!header) return base::Fail(Invalid());
  if (header->format != expected) return base::Fail(base::Error::New(locales::GroupsIconFileType()));
  if (header->width < 1 || header->height < 1 || header->width > kMaxIconSourceSide ||
      header->height > kMaxIconSourceSide) {
    return base::Fail(base::Error::New(locales::GroupsIconDimensions()));
  }
  auto pixels = imagecheck::DecodePixels(bytes);
  if (!pixels) return base::Fail(Invalid());
  bytes = {};
  const imagecheck::Pixels icon = RenderIcon(*pixels, PlaceIcon(pixels->width, pixels->height));
  auto png = imagecheck::EncodePng(icon);
  if (!png || png->size() > kMaxIconPngBytes) return base::Fail(Invalid());
  std::string url = "data:image/png;base64," + base::EncodeBase64(*png);
  db::Group check;
  check.Name = "icon";
  check.Icon = url;
  if (services::ValidateGroupInput(check, "")) return base::Fail(Invalid());
  return url;
}

}  // namespace wrenmoor::gui::profiles
