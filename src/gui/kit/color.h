// RGBA colours with 8 bits per channel and the few operations the theme
// builds on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wrenmoor::gui {

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Color&) const = default;
};

// "#rrggbb" or "#rrggbbaa" (alpha last); three and four digits repeat each
// one. Anything else gives none.
std::optional<Color> ParseHexColor(std::string_view text);

// A colour literal of this program; an invalid one stops the build.
consteval Color Hex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw "not a hex digit";
  };
  if (text.size() != 7 && text.size() != 9) throw "a colour literal has six or eight digits";
  if (text[0] != '#') throw "a colour literal starts with #";
  auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(digit(text[at]) * 16 + digit(text[at + 1])); };
  return Color{byte(1), byte(3), byte(5), text.size() == 9 ? byte(7) : std::uint8_t{255}};
}

// "#rrggbb" for an opaque colour, else "#rrggbbaa".
std::string FormatHexColor(Color c);

// `a` mixed `t` of the way towards `b`, every channel (alpha too) rounded;
// t is clamped to 0..1.
Color Mix(Color a, Color b, double t);

// The colour with its alpha multiplied by `k` and rounded.
Color WithAlpha(Color c, double k);

// The WCAG 2 relative luminance (alpha ignored).
double RelativeLuminance(Color c);

// The contrast ratio of white (or black) text on `background`.
double WhiteContrast(Color background);
double BlackContrast(Color background);

// The contrast ratio of two colours (alpha ignored).
double ContrastRatio(Color a, Color b);

// `ink` moved towards `toward` (the theme's text) only as far as it takes to
// read at `minimum` against `background`; itself when it already does. A
// colour of the user's (a group's) or of the theme's accent keeps its hue
// where it is readable.
Color Legible(Color ink, Color background, Color toward, double minimum = 4.5);

}  // namespace wrenmoor::gui
