// One entry of the embedded fingerprint presets document (time zones,
// languages, UI languages, resolutions).
#pragma once

#include <string>

namespace wrenmoor::locales {

struct fpPreset {
  std::string Value;      // "value"
  std::string Label;      // "label", left out when empty
  std::string LabelKey;   // "labelKey": catalog key of the display name, left out when empty
  std::string Secondary;  // "secondary", left out when empty

  // The display name: the message of LabelKey in the current UI locale when
  // LabelKey is a key of the preset family, otherwise Label.
  std::string label() const;
};

// True when `key` is a catalog key of the preset family ("presetLanguageAf").
bool IsPresetKey(std::string_view key);

}  // namespace wrenmoor::locales
