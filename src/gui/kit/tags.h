// Tags as the profile pages show them: the cleaned list, the stable colour
// of each tag and its chip colours, and the minimum-width rule of short
// labels (wide scripts count a full font size per character).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/kit/color.h"
#include "gui/kit/theme.h"
#include "gui/profiles/tag_list.h"

namespace wrenmoor::gui {

using profiles::UniqueTags;

// The hue of a tag in degrees, 0.0 to 360.0 in steps of 0.1: FNV-1a over
// the code points of the trimmed text, spread by the golden ratio.
double TagHue(std::string_view tag);

// A colour from hue (degrees), saturation, lightness and alpha (0 to 1).
Color Hsl(float hue, float saturation, float lightness, float alpha);

struct TagChipColors {
  Color text, fill, border, remove_hover;
  bool operator==(const TagChipColors&) const = default;
};
TagChipColors TagChip(std::string_view tag, bool dark);

// Han, Hiragana, Katakana and Hangul letters, CJK symbols and punctuation,
// and the full- and half-width forms.
bool WideRune(char32_t rune);

// The width a short label needs: the measured text, or the narrow part
// measured plus one font size per wide character when that is more, rounded
// up, plus 1. `measure` gives the advance of a UTF-8 text.
double TextMinWidth(std::string_view text, double font_size, const std::function<double(std::string_view)>& measure);
// The same measured in the theme's font family at `weight` and `font_size`.
double TextMinWidth(const ThemeRecord& theme, std::string_view text, int weight, double font_size);

std::string Itoa(std::int64_t value);

}  // namespace wrenmoor::gui
