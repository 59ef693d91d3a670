// How the fingerprint tab's edits change the fingerprint, apart from the
// widgets: the time zone and UI language choices and the noise rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chromium/fingerprint.h"
#include "locales/presets.h"

namespace wrenmoor::gui::editor {

namespace c = chromium;

// The patch for a new time zone mode: "custom" over an absent, empty or
// "local" value starts from the first preset.
c::Fingerprint TimezoneModePatch(const c::Fingerprint& copy, const std::string& mode,
                                 const std::vector<locales::FpPreset>& zones);

// The UI language mode shown: "langs" or "real" as stored, anything else
// (absent included) "custom".
std::string UiLanguageMode(const c::Fingerprint& copy);
// The language the custom select shows.
std::string UiLanguageCurrent(const c::Fingerprint& copy);
// The patch for a new UI language mode. Leaving "custom" keeps the concrete
// language in ui_language_value for a later return.
c::Fingerprint UiLanguageModePatch(const c::Fingerprint& copy, const std::string& choice,
                                   const std::vector<locales::FpPreset>& languages);
// The patch for a language picked in the custom select.
c::Fingerprint UiLanguagePickPatch(const std::string& value);

// One switch of the hardware noise grid with its seed and re-roll.
struct NoiseRow {
  const char* key;       // the row's and the switch's key, and the re-roll label
  const char* field_id;  // the re-roll's field and busy key
  c::NoiseField c::Noise::*field;
};
const std::vector<NoiseRow>& NoiseRows();

// The switch turned on or off; true when the seed must be re-rolled at once
// (turned on while the seed is absent or 0).
bool ToggleNoise(c::Fingerprint& fp, const NoiseRow& row, bool on);

// The custom geolocation's coordinates as the fields show them: the typed
// draft when there is one, else the stored position.
std::string GeopositionText(const c::Fingerprint& copy, const std::optional<std::string>& draft);
// The fields' text: latitude, longitude and accuracy joined with "," (a
// missing accuracy reads 1000).
std::string JoinGeoposition(std::string_view latitude, std::string_view longitude, std::string_view accuracy);

// A stepper's step: the trimmed text's integer part moved by `step` within
// [minimum, maximum], or the minimum for a text that is no finite number.
std::string StepNumberText(std::string_view text, int step, std::int64_t minimum, std::int64_t maximum);

}  // namespace wrenmoor::gui::editor
