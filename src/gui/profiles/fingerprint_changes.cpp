/*
 * Turns the fingerprint stage's message into a change list for the check dialog. The message is
 * cut into sentences, the first one that opens with the known lead text is cut into field labels,
 * and each label is looked up in a fixed table of categories. Labels the table lacks go to
 * "other", and the remaining sentences become notes. Matching uses the Simplified Chinese catalog
 * throughout, whatever the interface language, and only ChangeCategoryLabel speaks the current
 * one. The catalog's wording must therefore stay equal to the message's, or the fields land in
 * "other" or no change is found.
 */
#include "gui/profiles/fingerprint_changes.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "locales/messages.h"

namespace wrenmoor::gui::profiles {
namespace {

// The name is the id that ChangeCategoryLabel translates; the texts are compared with a field as a
// whole, so a label must match to the letter.
struct Category {
  std::string name;
  std::vector<std::string> texts;
};

// The Simplified Chinese catalog's wording, which the service writes too.
const std::vector<Category>& Categories() {
  // Built once, on the first call. That holds through a change of interface language because the
  // catalog is fixed to zh-Hans.
  static const std::vector<Category> categories = [] {
    const locales::Messages zh("zh-Hans");
    return std::vector<Category>{
        {"identity",
         {zh.LaunchCheckCheckKernel(), "User-Agent / Client Hints", zh.ProfilesColSystem(), zh.ProfilesColDevice()}},
        {"hardware", {"CPU", "RAM", zh.ProfilesResolution(), "WebGL / WebGPU"}},
        {"noise", {"Canvas", "WebGL 图像", "AudioContext", "ClientRects", zh.FpdataMediaDevices(), "SpeechVoices"}},
        {"device", {zh.FpdataDeviceName(), zh.LaunchcheckMACAddress(), zh.LaunchcheckMobileDeviceFeatures()}},
        {"preferences",
         {zh.FpdataFonts(), zh.SidebarTimezone(), zh.AppearanceLanguage(), zh.FpdataUILanguage(),
          zh.FpdataGeolocation(), "WebRTC", zh.FpdataBrowserFeatures()}},
    };
  }();
  return categories;
}

// Splits and trims, dropping blank pieces: "CPU、 RAM、" gives "CPU" and "RAM". A doubled or
// trailing separator thus never makes an empty field.
std::vector<std::string> Pieces(std::string_view text, std::string_view separator) {
  std::vector<std::string> out;
  for (const std::string& piece : base::Split(text, separator)) {
    const std::string_view trimmed = base::TrimSpace(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

}  // namespace

std::optional<FingerprintChanges> PresentFingerprintChanges(std::string_view message) {
  const locales::Messages zh("zh-Hans");
  const std::string lead = zh.LaunchcheckFingerprintDiffersFromTheLastSuccessfulLaunch();
  const std::string confirmation = zh.LaunchcheckUseTheNewFingerprintAfterConfirmation();
  const std::vector<std::string> sentences = Pieces(message, "；");
  const auto change =
      std::find_if(sentences.begin(), sentences.end(), [&](const std::string& s) { return s.starts_with(lead); });
  if (change == sentences.end()) return std::nullopt;
  std::vector<std::string> fields;
  // Both the lead's size and the cut count bytes, so the cut falls right behind the lead even in
  // multi-byte text. Repeats are dropped here, before counting: A、B、A counts 2.
  for (auto& field : Pieces(std::string_view(*change).substr(lead.size()), "、")) {
    if (std::find(fields.begin(), fields.end(), field) == fields.end()) fields.push_back(std::move(field));
  }
  if (fields.empty()) return std::nullopt;
  FingerprintChanges out;
  out.count = static_cast<std::int64_t>(fields.size());
  // Marks the fields some category has taken; what stays false goes to "other", so no counted
  // field is lost.
  std::vector<bool> placed(fields.size(), false);
  // Groups come out in the table's order, while the fields inside a group keep the message's
  // order.
  for (const Category& category : Categories()) {
    FingerprintChangeGroup group{.category = category.name, .fields = {}};
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (std::find(category.texts.begin(), category.texts.end(), fields[i]) == category.texts.end()) continue;
      group.fields.push_back(fields[i]);
      placed[i] = true;
    }
    if (!group.fields.empty()) out.groups.push_back(std::move(group));
  }
  FingerprintChangeGroup other{.category = "other", .fields = {}};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!placed[i]) other.fields.push_back(fields[i]);
  }
  if (!other.fields.empty()) out.groups.push_back(std::move(other));
  for (auto it = sentences.begin(); it != sentences.end(); ++it) {
    // The change sentence is skipped by position and the confirmation by its text. A second
    // sentence with the same lead would stay as a note.
    if (it != change && *it != confirmation) out.notes.push_back(*it);
  }
  return out;
}

// Maps a group's id to words of the current locale when called, so stored groups outlive a
// language switch. An id not listed here is shown as it is.
std::string ChangeCategoryLabel(std::string_view category) {
  if (category == "identity") return locales::LaunchCheckChangesIdentity();
  if (category == "hardware") return locales::LaunchCheckChangesHardware();
  if (category == "noise") return locales::LaunchCheckChangesNoise();
  if (category == "device") return locales::LaunchCheckChangesDevice();
  if (category == "preferences") return locales::LaunchCheckChangesPreferences();
  if (category == "other") return locales::LaunchCheckChangesOther();
  return std::string(category);
}

}  // namespace wrenmoor::gui::profiles
