#include "gui/editor/fingerprint_tab.h"

#include <algorithm>
#include <cmath>

#include "base/strconv.h"
#include "base/strings.h"
#include "gui/editor/fp_values.h"

namespace wrenmoor::gui::editor {

c::Fingerprint TimezoneModePatch(const c::Fingerprint& copy, const std::string& mode,
                                 const std::vector<locales::FpPreset>& zones) {
  c::Fingerprint patch;
  patch.timezone.mode = mode;
  const std::string value = Str(copy.timezone.value);
  if (mode == "custom" && (value.empty() || value == "local") && !zones.empty()) {
    patch.timezone.value = zones.front().Value;
  }
  return patch;
}

std::string UiLanguageMode(const c::Fingerprint& copy) {
  const std::string ui = Str(copy.locale.ui_language);
  return ui == "langs" || ui == "real" ? ui : "custom";
}

std::string UiLanguageCurrent(const c::Fingerprint& copy) {
  const std::string ui = Str(copy.locale.ui_language);
  return ui == "custom" ? Str(copy.locale.ui_language_value) : ui;
}

c::Fingerprint UiLanguageModePatch(const c::Fingerprint& copy, const std::string& choice,
                                   const std::vector<locales::FpPreset>& languages) {
  c::Fingerprint patch;
  std::string value = choice;
  if (choice == "custom") {
    value = Str(copy.locale.ui_language_value);
    if (base::TrimSpace(value).empty()) value = languages.empty() ? "" : languages.front().Value;
  }
  patch.locale.ui_language = value;
  const auto& ui = copy.locale.ui_language;
  if (UiLanguageMode(copy) == "custom" && ui && *ui != "custom") patch.locale.ui_language_value = *ui;
  return patch;
}

c::Fingerprint UiLanguagePickPatch(const std::string& value) {
  c::Fingerprint patch;
  patch.locale.ui_language = value;
  patch.locale.ui_language_value = value;
  return patch;
}

const std::vector<NoiseRow>& NoiseRows() {
  static const std::vector<NoiseRow> rows = {{"noise_canvas", "canvas_id", &c::Noise::canvas},
                                             {"noise_webgl_image", "webgl_image_id", &c::Noise::webgl_image},
                                             {"noise_audio", "audio_id", &c::Noise::audio},
                                             {"noise_client_rects", "client_rects_id", &c::Noise::client_rects}};
  return rows;
}

bool ToggleNoise(c::Fingerprint& fp, const NoiseRow& row, bool on) {
  c::NoiseField& field = fp.noise.*row.field;
  field.enabled = on;
  return on && field.seed.value_or(0) == 0;
}

std::string GeopositionText(const c::Fingerprint& copy, const std::optional<std::string>& draft) {
  return draft ? *draft : Str(copy.geo.position);
}

std::string JoinGeoposition(std::string_view latitude, std::string_view longitude, std::string_view accuracy) {
  return std::string(latitude) + "," + std::string(longitude) + "," + std::string(accuracy);
}

std::string StepNumberText(std::string_view text, int step, std::int64_t minimum, std::int64_t maximum) {
  const auto parsed = base::ParseFloat(base::TrimSpace(text));
  if (!parsed || !std::isfinite(*parsed)) return std::to_string(minimum);
  const double moved = std::trunc(*parsed) + step;
  const double clamped = std::clamp(moved, static_cast<double>(minimum), static_cast<double>(maximum));
  return std::to_string(static_cast<std::int64_t>(clamped));
}

}  // namespace wrenmoor::gui::editor
