#include "gui/editor/fingerprint_tab.h"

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
  const std::string ui = Str(copy.locale.ui_language);
  if (UiLanguageMode(copy) == "custom" && ui != "custom") patch.locale.ui_language_value = ui;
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

}  // namespace wrenmoor::gui::editor
