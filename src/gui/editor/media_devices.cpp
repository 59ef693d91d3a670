#include "gui/editor/media_devices.h"

#include <charconv>

#include "base/strings.h"
#include "gui/editor/fpdata.h"
#include "locales/messages.h"

namespace wrenmoor::gui::editor {

namespace {

std::string Count(const chromium::Opt<std::int64_t>& v) { return v ? std::to_string(*v) : std::string("1"); }

std::int64_t CountValue(const std::string& text) {
  if (!ValidMediaCount(text)) return 1;
  const std::string_view t = base::TrimSpace(text);
  std::int64_t n = 1;
  std::from_chars(t.data(), t.data() + t.size(), n);
  return n;
}

}  // namespace

bool ValidMediaCount(const std::string& text) { return ValidInteger(text, 1, 9); }

void MediaDevices::Show(const chromium::Fingerprint& fp) {
  open = true;
  automatic = !(fp.media.mode && *fp.media.mode == "custom");
  microphone = Count(fp.media.audio_inputs);
  speaker = Count(fp.media.audio_outputs);
  camera = Count(fp.media.video_inputs);
}

std::string MediaDevices::Err() const {
  if (automatic) return "";
  for (const std::string* count : {&microphone, &speaker, &camera}) {
    if (!ValidMediaCount(*count)) return locales::FpwidgetsMediaDeviceCountsMustBeIntegersFromTo();
  }
  return "";
}

chromium::Fingerprint MediaDevices::Patch() const {
  chromium::Fingerprint patch;
  patch.media.mode = std::string(automatic ? "auto" : "custom");
  patch.media.audio_inputs = CountValue(microphone);
  patch.media.audio_outputs = CountValue(speaker);
  patch.media.video_inputs = CountValue(camera);
  return patch;
}

}  // namespace wrenmoor::gui::editor
