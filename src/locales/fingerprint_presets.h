// The fingerprint presets document embedded in the program: the option lists
// of the profile editor's fingerprint tab (time zones, browser UI languages,
// screen resolutions and page languages).
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "locales/presets.h"

namespace wrenmoor::locales {

struct FingerprintPresets {
  std::vector<FpPreset> Timezones;    // zone ID and label "(UTC+08:00) Asia/Shanghai"
  std::vector<FpPreset> UILanguages;  // code, preset key of its name, secondary = code
  std::vector<FpPreset> Resolutions;  // "1920x1080" and label "1920 × 1080"
  std::vector<FpPreset> Languages;    // code and preset key of its name
};

// The document's bytes (a JSON object with the four lists).
std::string_view FingerprintPresetsDocument();

base::Result<FingerprintPresets> DecodeFingerprintPresets(std::string_view text);

// The embedded document, decoded on first use. The process aborts with
// "invalid fingerprint presets" when it cannot be decoded.
const FingerprintPresets& EmbeddedFingerprintPresets();

}  // namespace wrenmoor::locales
