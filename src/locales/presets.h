// One entry of the embedded fingerprint presets document (time zones,
// languages, UI languages, resolutions).
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "jsonutil/fields.h"

namespace wrenmoor::locales {

struct FpPreset {
  std::string Value;      // "value"
  std::string Label;      // "label", left out when empty
  std::string LabelKey;   // "labelKey": catalog key of the display name, left out when empty
  std::string Secondary;  // "secondary", left out when empty

  // The display name: the message of LabelKey in the current UI locale when
  // LabelKey is a key of the preset family, otherwise Label.
  std::string DisplayLabel() const;
};

constexpr auto JsonFields(jsonutil::Tag<FpPreset>) {
  return std::tuple{jsonutil::Field("value", &FpPreset::Value),
                    jsonutil::Field("label", &FpPreset::Label, jsonutil::kOmitEmpty),
                    jsonutil::Field("labelKey", &FpPreset::LabelKey, jsonutil::kOmitEmpty),
                    jsonutil::Field("secondary", &FpPreset::Secondary, jsonutil::kOmitEmpty)};
}

// True when `key` is a catalog key of the preset family ("presetLanguageAf").
bool IsPresetKey(std::string_view key);

}  // namespace wrenmoor::locales
