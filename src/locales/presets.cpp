#include "locales/presets.h"

#include <unordered_set>

#include "locales/catalog.h"
#include "locales/current_locale.h"
#include "locales/lint.h"
#include "locales/messages.h"

namespace wrenmoor::locales {

bool IsPresetKey(std::string_view key) {
  static const std::unordered_set<std::string_view> keys = [] {
    std::unordered_set<std::string_view> out;
    for (std::string_view k : MessageKeys()) {
      if (KeyFamily(k) == "preset") out.insert(k);
    }
    return out;
  }();
  return keys.contains(key);
}

// Preset messages take no arguments, so formatting by key is what their
// accessors do.
std::string FpPreset::DisplayLabel() const {
  if (IsPresetKey(LabelKey)) return Registered().Format(CurrentLocale(), LabelKey);
  return Label;
}

}  // namespace wrenmoor::locales
