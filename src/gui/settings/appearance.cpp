/*
 * Builds the value and label pairs for the appearance controls and works out which entry a
 * preference selects. Labels mostly follow the given locale, while the values are fixed strings or
 * language tags that SegmentIndex compares exactly.
 */
#include "gui/settings/appearance.h"

#include "locales/catalog.h"
#include "locales/messages.h"

namespace wrenmoor::gui::settings {

std::vector<AppearanceOption> ThemeOptions(std::string_view locale) {
  const locales::Messages m{std::string(locale)};
  return {
      {"system", m.AppearanceThemeSystem()}, {"light", m.AppearanceThemeLight()}, {"dark", m.AppearanceThemeDark()}};
}

std::vector<AppearanceOption> FontOptions(std::string_view current, std::string_view locale) {
  const locales::Messages m{std::string(locale)};
  std::vector<AppearanceOption> options = {
      {"system", m.AppearanceFontSystem()}, {"mono", m.AppearanceFontMono()}, {"serif", m.AppearanceFontSerif()}};
  // Added last so that the other three keep their positions; without it, a current "inter" would
  // match nothing and select "system" at index 0.
  if (current == "inter") options.push_back({"inter", m.LabelInter()});
  return options;
}

std::vector<AppearanceOption> ContrastOptions(std::string_view locale) {
  const locales::Messages m{std::string(locale)};
  return {{"normal", m.AppearanceContrastNormal()},
          {"medium", m.AppearanceContrastMedium()},
          {"high", m.AppearanceContrastHigh()}};
}

std::vector<AppearanceOption> LanguageOptions(const std::vector<std::string>& languages, std::string_view locale) {
  const locales::Messages m{std::string(locale)};
  // The empty value stands for following the system, so an empty preference matches index 0.
  std::vector<AppearanceOption> options = {{"", m.AppearanceLanguageSystem()}};
  for (const std::string& tag : languages) options.push_back({tag, locales::LanguageName(tag)});
  return options;
}

// With nothing stored, a dark scheme gives "medium", which SegmentIndex finds at 1 in the contrast
// options.
std::string ShownContrast(std::string_view stored, bool dark) {
  if (!stored.empty()) return std::string(stored);
  return dark ? "medium" : "normal";
}

int SegmentIndex(const std::vector<AppearanceOption>& options, std::string_view bound) {
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i].value == bound) return static_cast<int>(i);
  }
  return 0;
}

}  // namespace wrenmoor::gui::settings
