#include "locales/fingerprint_presets.h"

#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "jsonutil/record.h"

namespace wrenmoor::locales {

constexpr auto JsonFields(jsonutil::Tag<FingerprintPresets>) {
  return std::tuple{jsonutil::Field("timezones", &FingerprintPresets::Timezones),
                    jsonutil::Field("uiLanguages", &FingerprintPresets::UILanguages),
                    jsonutil::Field("resolutions", &FingerprintPresets::Resolutions),
                    jsonutil::Field("languages", &FingerprintPresets::Languages)};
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
