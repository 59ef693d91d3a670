#include "locales/fingerprint_presets.h"

#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "jsonutil/record.h"

namespace wrenmoor::locales {

constexpr auto JsonFields(jsonutil::Tag<FingerprintPresets>) {
  return std::tuple{jsonutil::Field("timezones", &FingerprintPresets::timezones),
                    jsonutil::Field("uiLanguages", &FingerprintPresets::uiLanguages),
                    jsonutil::Field("resolutions", &FingerprintPresets::resolutions),
                    jsonutil::Field("languages", &FingerprintPresets::languages)};
}

base::Result<FingerprintPresets> DecodeFingerprintPresets(std::string_view text) {
  return jsonutil::Decode<FingerprintPresets>(text);
}

const FingerprintPresets& EmbeddedFingerprintPresets() {
  static const FingerprintPresets presets = [] {
    auto decoded = DecodeFingerprintPresets(FingerprintPresetsDocument());
    if (!decoded) {
      std::fputs("invalid fingerprint presets\n", stderr);
      std::abort();
    }
    return *std::move(decoded);
  }();
  return presets;
}

}  // namespace wrenmoor::locales
