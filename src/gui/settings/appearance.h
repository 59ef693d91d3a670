// The appearance tab's choices: the options of its segmented controls and
// selects, which one is shown for the live preferences, and the toast
// positions and accent presets.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace wrenmoor::gui::settings {

struct AppearanceOption {
  std::string value;
  std::string label;
};

inline constexpr std::array<std::string_view, 9> kAccentPresets = {
    "#687386", "#8b5cf6", "#3b82f6", "#06b6d4", "#10b981", "#f59e0b", "#f97316", "#ef4444", "#ec4899"};

// Two rows of three; the labels are the same in every language.
inline constexpr std::array<std::array<std::pair<std::string_view, std::string_view>, 3>, 2> kToastPositions = {{
    {{{"top-left", "Top Left"}, {"top-center", "Top Center"}, {"top-right", "Top Right"}}},
    {{{"bottom-left", "Bottom Left"}, {"bottom-center", "Bottom Center"}, {"bottom-right", "Bottom Right"}}},
}};

std::vector<AppearanceOption> ThemeOptions(std::string_view locale);
// "inter" is offered only while it is the current family.
std::vector<AppearanceOption> FontOptions(std::string_view current, std::string_view locale);
std::vector<AppearanceOption> ContrastOptions(std::string_view locale);
// "Follow system", then the catalogs' languages by their own names.
std::vector<AppearanceOption> LanguageOptions(const std::vector<std::string>& languages, std::string_view locale);

// The shown contrast: the stored one, else the scheme's own level.
std::string ShownContrast(std::string_view stored, bool dark);
// The segment of `bound`: the first option with that value, else 0.
int SegmentIndex(const std::vector<AppearanceOption>& options, std::string_view bound);

}  // namespace wrenmoor::gui::settings
