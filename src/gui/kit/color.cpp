#include "gui/kit/color.h"

#include <algorithm>
#include <cmath>

#include "base/hex.h"
#include "base/sprintf.h"

namespace wrenmoor::gui {
namespace {

// Clamped before the cast, since converting a double outside the byte's range is undefined.
std::uint8_t RoundChannel(double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

// Undoes the sRGB transfer curve, as luminance must be summed in linear light.
double Linear(std::uint8_t channel) {
  const double c = channel / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

}  // namespace

std::optional<Color> ParseHexColor(std::string_view text) {
  if (text.empty() || text[0] != '#') return std::nullopt;
  const std::string_view digits = text.substr(1);
  int values[8];
  for (std::size_t i = 0; i < digits.size() && i < 8; ++i) {
    values[i] = base::HexDigitValue(digits[i]);
    if (values[i] < 0) return std::nullopt;
  }
  auto pair = [&](int hi, int lo) { return static_cast<std::uint8_t>(hi * 16 + lo); };
  switch (digits.size()) {
    case 3:
    case 4: {
      Color c{pair(values[0], values[0]), pair(values[1], values[1]), pair(values[2], values[2]), 255};
      if (digits.size() == 4) c.a = pair(values[3], values[3]);
      return c;
    }
    case 6:
    case 8: {
      Color c{pair(values[0], values[1]), pair(values[2], values[3]), pair(values[4], values[5]), 255};
      if (digits.size() == 8) c.a = pair(values[6], values[7]);
      return c;
    }
    default:
      return std::nullopt;
  }
}

std::string FormatHexColor(Color c) {
  if (c.a == 255) return base::Sprintf("#%02x%02x%02x", int{c.r}, int{c.g}, int{c.b});
  return base::Sprintf("#%02x%02x%02x%02x", int{c.r}, int{c.g}, int{c.b}, int{c.a});
}

Color Mix(Color a, Color b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  // Halfway from 0 to 255 is 127.5, which rounds to 128.
  auto mix = [t](std::uint8_t x, std::uint8_t y) { return RoundChannel(x * (1 - t) + y * t); };
  return Color{mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), mix(a.a, b.a)};
}

Color WithAlpha(Color c, double k) {
  // `k` itself is not limited: a product above 255 stays at 255.
  c.a = RoundChannel(c.a * k);
  return c;
}

double RelativeLuminance(Color c) { return 0.2126 * Linear(c.r) + 0.7152 * Linear(c.g) + 0.0722 * Linear(c.b); }

// White has luminance 1, hence 1 + 0.05 on top; the result runs from 1 on white to 21 on black.
double WhiteContrast(Color background) { return 1.05 / (RelativeLuminance(background) + 0.05); }

double BlackContrast(Color background) { return (RelativeLuminance(background) + 0.05) / 0.05; }

double ContrastRatio(Color a, Color b) {
  const double la = RelativeLuminance(a) + 0.05;
  const double lb = RelativeLuminance(b) + 0.05;
  // The lighter colour goes on top, so the order of the arguments does not matter and the ratio is
  // at least 1.
  return la > lb ? la / lb : lb / la;
}

Color Legible(Color ink, Color background, Color toward, double minimum) {
  // Each step moves 4 % of the way, so `toward` itself is reached.
  Color out = ink;
  // Mixes from `ink` each time, not from the last step, so rounding does not add up. If even
  // `toward` misses the minimum, `toward` is returned.
  for (int i = 1; i <= 25 && ContrastRatio(out, background) < minimum; ++i) out = Mix(ink, toward, i * 0.04);
  return out;
}

}  // namespace wrenmoor::gui
