/*
 * Turns the fingerprint under edit into display text for the editor's read-only summary.
 * BuildSummary first derives the target's capabilities and a small set of flags, then hands them
 * to one helper per aspect and collects label and value pairs in a fixed order. GroupSummary later
 * sorts those pairs under titles by comparing label text, so both steps must run under the same
 * interface language. The functions keep no state between calls apart from two compiled patterns,
 * and unset optional fields are read as empty text, false or zero.
 */
#include "gui/editor/summary.h"

#include <re2/re2.h>

#include <cmath>
#include <map>
#include <set>

#include "base/sha256.h"
#include "base/strings.h"
#include "gui/editor/fp_kernel_policy.h"
#include "gui/editor/fp_values.h"
#include "gui/editor/fpdata.h"
#include "jsonutil/record.h"
#include "locales/fingerprint_presets.h"
#include "locales/messages.h"

namespace wrenmoor::gui::editor {
namespace l = locales;
namespace {

// Unset and empty text look the same to callers. The view points into the optional's own string,
// so it must not outlive the field it was taken from.
std::string_view TextOr(const c::Opt<std::string>& v) { return v ? std::string_view(*v) : std::string_view(); }

// Facts shared by the row helpers. `varies` is set only while `randomize` is true, the family is
// macos and device details were given, so helpers can test it alone.
struct Flags {
  bool randomize = false;
  bool varies = false;
  std::string family;
};

Flags FlagsOf(const DeviceDetails* details, const c::Fingerprint& fp) {
  Flags f;
  f.randomize = fp.generation.randomize_on_launch.value_or(false);
  f.family = OSParts(FingerprintOS(fp)).first;
  // Both device figures must be positive, since zero would differ from any real option and make
  // every device seem to vary.
  if (f.randomize && f.family == "macos" && TextOr(fp.generation.source) == "local" &&
      TextOr(fp.gpu.mode) == "custom" && details && details->CPUCores > 0 && details->PhysicalMemoryGB > 0) {
    for (const auto& o : details->HardwareOptions) {
      // One differing option is enough. With a device of 10 cores, an option with 12 cores sets
      // the flag even if another option matches exactly.
      if (o.CPUCores != details->CPUCores || o.PhysicalMemoryGB != details->PhysicalMemoryGB) f.varies = true;
    }
  }
  return f;
}

// The order decides the text: disabled noise reads as real even when launches are randomized, and
// randomizing hides the identifier because the stored seed is not what gets shown. A seed that
// yields no identifier gives the plain noise label without brackets.
std::string NoiseValue(const Flags& flags, const c::NoiseField& source) {
  if (!source.enabled.value_or(false)) return l::ProfilesRealValue();
  if (flags.randomize) return l::ProfileFormRandomize();
  const std::string id = NoiseSummaryID(source.seed);
  return l::FpdataNoise(id.empty() ? std::string() : " [" + id + "]");
}

// Shared by number and text fields, which Str turns into text. An unset mode is not "real", so the
// stored value is shown.
template <class T>
std::string ModeValue(const Flags& flags, const c::Opt<std::string>& mode, const T& value, std::string_view suffix,
                      bool device_specific) {
  if (TextOr(mode) == "real") return l::ProfilesRealValue();
  // A device-specific value stays visible under randomization unless the hardware options differ:
  // 8 cores still reads "8 cores" when `varies` is false, while a device name becomes the
  // randomize label.
  if (!flags.randomize || (device_specific && !flags.varies)) return Str(value) + std::string(suffix);
  return l::ProfileFormRandomize();
}

// The first preset with the value wins. An empty result tells callers to fall back to the raw
// code.
std::string PresetLabel(const std::vector<locales::FpPreset>& presets, std::string_view value) {
  for (const auto& p : presets) {
    if (p.Value == value) return p.DisplayLabel();
  }
  return "";
}

// In any mode but "ip" the comma-separated codes are trimmed, blanks dropped, and the rest named
// from the presets in their stored order. The codes "fr", " xx-YY " and "en-US" give
// ["French","xx-YY","American English"] in English, the unknown code standing for itself.
std::string LanguageValue(const c::Fingerprint& fp) {
  if (TextOr(fp.locale.mode) == "ip") return l::ProfilesBasedOnIP();
  const auto& presets = locales::EmbeddedFingerprintPresets().Languages;
  std::vector<std::string> names;
  for (const auto& part : base::Split(Str(fp.locale.languages), ",")) {
    const std::string code(base::TrimSpace(part));
    if (code.empty()) continue;
    std::string label = PresetLabel(presets, code);
    names.push_back(base::TrimSpace(label).empty() ? code : std::move(label));
  }
  return jsonutil::Encode(names);
}

// "real" and "langs" are settings rather than language codes, so they are handled before the
// preset lookup.
std::string UILanguageValue(const c::Fingerprint& fp) {
  const std::string_view ui = TextOr(fp.locale.ui_language);
  if (ui == "real") return l::FpdataLocalLanguage();
  if (ui == "langs") return l::FpdataBasedOnLanguage();
  std::string label = PresetLabel(locales::EmbeddedFingerprintPresets().UILanguages, ui);
  return base::TrimSpace(label).empty() ? Str(fp.locale.ui_language) : label;
}

// An unknown or unset mode yields an empty value; BuildSummary still keeps the row.
std::string WebRTCValue(std::string_view mode) {
  if (mode == "forward") return l::ProfilesWebrtcForward();
  if (mode == "proxy") return l::ProfilesWebrtcReplace();
  if (mode == "local") return l::ProfilesRealValue();
  if (mode == "disabled") return l::ProfilesWebrtcDisabled();
  if (mode == "disable_udp") return l::FpdataProxyUDP();
  return "";
}

// Shows a count, not names. The allowed list is first merged with the platform's fonts for the OS
// family, so the number can exceed what the user picked. The explicit empty check keeps the count
// at 0 whatever Split returns for empty text.
std::string FontsValue(const Flags& flags, const c::Fingerprint& fp) {
  if (TextOr(fp.fonts.mode) != "custom") return l::FpdataDefault();
  const std::string fonts = IncludePlatformFonts(Str(fp.fonts.allowed), flags.family);
  return std::to_string(fonts.empty() ? 0 : base::Split(fonts, ",").size());
}

std::string MediaValue(const c::Capabilities& capabilities, const c::Fingerprint& fp) {
  if (!fp.media.enabled.value_or(false)) return l::ProfilesRealValue();
  // Counts appear only in custom mode and where the target does not rule them out; otherwise the
  // automatic text is used, even if counts are stored. An unset count shows as 0.
  if (TextOr(fp.media.mode) == "custom" &&
      FeatureSupport(capabilities, "media_device_counts") != c::kSupportUnsupported) {
    return l::FpdataNoiseMicrophonesCamerasSpeakers(
        fp.media.audio_inputs.value_or(0), fp.media.video_inputs.value_or(0), fp.media.audio_outputs.value_or(0));
  }
  return l::FpdataNoiseAuto();
}

std::string WebGLValue(const Flags& flags, const c::Fingerprint& fp) {
  if (TextOr(fp.gpu.mode) == "real") return l::ProfilesRealValue();
  // Must come before the stored vendor and renderer are read, as they describe just one of the
  // possible configurations.
  if (flags.varies) return l::FpdataVariesWithDeviceConfiguration();
  std::vector<std::string> parts;
  for (const auto* part : {&fp.gpu.vendor, &fp.gpu.renderer}) {
    // Non-empty text implies the optional is set, so the double dereference is valid. Skipping
    // empty parts avoids a stray space when only one is present.
    if (!TextOr(*part).empty()) parts.push_back(**part);
  }
  return std::string(base::TrimSpace(base::Join(parts, " ")));
}

// On macOS the stored memory figure can be lower than the machine's physical memory, so a
// fingerprint that still agrees with its template shows the physical figure. With 10 cores and 8
// GB stored, and an option of 10 cores and 8 GB browser memory on a 16 GB device, the row reads
// "16 GB"; storing 4 GB breaks the match and gives "4 GB".
std::string RAMValue(const Flags& flags, const DeviceDetails* details, const c::Fingerprint& fp) {
  const auto& hw = fp.hardware;
  const HardwareOption* option = nullptr;
  if (details) {
    const std::string profile = Str(fp.generation.profile_id);
    for (const auto& o : details->HardwareOptions) {
      // No early exit, so the last option with this profile ID is used. The pointer refers into
      // `details` and is needed only within this call.
      if (o.ProfileID == profile) option = &o;
    }
  }
  const std::int64_t cpu = hw.cpu_cores.value_or(0);
  // Both modes must be custom. A device core count of 0 means unknown and is not compared, and a
  // profile without an option skips the option check.
  const bool matches = TextOr(hw.cpu_cores_mode) == "custom" && TextOr(hw.memory_mode) == "custom" &&
                       (!details || details->CPUCores == 0 || details->CPUCores == cpu) &&
                       (!option || (cpu == option->CPUCores && hw.memory_gb.value_or(0) == option->BrowserMemoryGB));
  if (flags.family == "macos" && details && details->PhysicalMemoryGB > 0 && matches) {
    if (flags.varies) return l::ProfileFormRandomize();
    return std::to_string(details->PhysicalMemoryGB) + " GB";
  }
  if (flags.family == "ios") return l::ProxiesUnavailable();
  return ModeValue(flags, hw.memory_mode, hw.memory_gb, " GB", true);
}

// Only an explicit "off" counts as disabled; an unset field reads as enabled. Allowed ports go on
// a second line, as in "[Enabled]\n80,443".
std::string PortScanValue(const c::Fingerprint& fp) {
  if (TextOr(fp.features.port_scan_protection) == "off") return l::CommonClose();
  const std::string allowed = Str(fp.features.allow_scan_ports);
  return l::FpdataEnabled(allowed.empty() ? std::string() : "\n" + allowed);
}

// The flag disables features, so true reads as on. Ciphers are listed after it, separated by
// spaces, and are ignored while the flag is false or unset.
std::string TLSValue(const c::Fingerprint& fp) {
  if (!fp.features.disable_tls_features.value_or(false)) return l::FpdataOff();
  const std::string ciphers = fp.features.tls_ciphers ? base::Join(*fp.features.tls_ciphers, " ") : "";
  return l::FpdataOn2(ciphers.empty() ? std::string() : " " + ciphers);
}

std::string NetworkTypeValue(const c::Fingerprint& fp) {
  const std::string_view type = TextOr(fp.features.network_information_type);
  if (type == "wifi") return "Wi-Fi";
  if (type == "cellular") {
    std::string text = l::FpdataCellular();
    // A blank translation falls through to the default label instead of leaving the value empty.
    if (!base::TrimSpace(text).empty()) return text;
  }
  return l::FpdataDefault();
}

}  // namespace

// `details` may be null, in which case nothing counts as varying and the stored hardware values
// are shown.
std::vector<SummaryRow> BuildSummary(const DeviceDetails* details, const c::Fingerprint& fp,
                                     const c::Binding* binding) {
  const c::Capabilities capabilities = GuiCapabilities(fp, binding);
  const Flags flags = FlagsOf(details, fp);
  const auto& hw = fp.hardware;

  std::string timezone;
  if (TextOr(fp.timezone.mode) == "real") {
    timezone = l::ProfilesRealValue();
  } else if (TextOr(fp.timezone.mode) == "custom") {
    timezone = Str(fp.timezone.value);
  } else {
    // Also covers an unset or unknown mode.
    timezone = l::ProfilesBasedOnIP();
  }

  // The labels double as keys for GroupSummary, so a label changed here must change in
  // SummaryGroups too, or its row moves to the last, catch-all group.
  std::vector<SummaryRow> rows{
      {"WebRTC", WebRTCValue(TextOr(fp.webrtc.mode))},
      {l::SidebarTimezone(), timezone},
      {l::FpdataGeolocation(), LocationSummary(fp)},
      {l::AppearanceLanguage(), LanguageValue(fp)},
      {l::FpdataUILanguage(), UILanguageValue(fp)},
      {l::ProfilesResolution(), ResolutionSummary(fp)},
      {l::FpdataFonts(), FontsValue(flags, fp)},
      {"Canvas", NoiseValue(flags, fp.noise.canvas)},
      {l::FpdataWebGLImage(), NoiseValue(flags, fp.noise.webgl_image)},
      {"AudioContext", NoiseValue(flags, fp.noise.audio)},
      {l::FpdataMediaDevices(), MediaValue(capabilities, fp)},
      {"ClientRects", NoiseValue(flags, fp.noise.client_rects)},
      {"SpeechVoices", fp.noise.speech_voices.value_or(false) ? l::ProfilesNoise() : l::ProfilesRealValue()},
      {l::FpdataWebGLMetadata(), WebGLValue(flags, fp)},
      {"WebGPU", WebGPUSummary(fp)},
      {"CPU", ModeValue(flags, hw.cpu_cores_mode, hw.cpu_cores, l::FpdataCores(), true)},
      {"RAM", RAMValue(flags, details, fp)},
      {l::FpdataDeviceName(), ModeValue(flags, hw.device_name_mode, hw.device_name, "", false)},
      {l::FpdataMACAddress(), ModeValue(flags, hw.mac_address_mode, hw.mac_address, "", false)},
      {l::ProfileFormDoNotTrack(), SettingLabel(fp.features.do_not_track)},
      {l::FpdataPortScanProtection(), PortScanValue(fp)},
      {l::FpdataHardwareAcceleration(), SettingLabel(fp.features.hardware_acceleration)},
      {l::FpdataDisableTLSFeatures(), TLSValue(fp)},
  };
  // Stricter than the media check: the row needs override support, not merely the absence of
  // "unsupported". These optional rows come last, so the positions of the fixed rows never shift.
  if (FeatureSupport(capabilities, "gyroscope") == c::kSupportOverride) {
    rows.push_back({l::FpdataGyroscope(), TextOr(fp.noise.gyroscope) == "noise" ? l::FpdataOn() : l::CommonClose()});
  }
  if (FeatureSupport(capabilities, "network_information") == c::kSupportOverride) {
    rows.push_back({l::FpdataNetworkType(), NetworkTypeValue(fp)});
  }
  return rows;
}

// Built anew on each call so the labels follow the current language. The order here is the display
// order, and labels may name rows that BuildSummary left out.
std::vector<SummaryGroupDefinition> SummaryGroups() {
  return {
      {l::FpdataDeviceAndGraphics(),
       {"CPU", "RAM", l::ProfilesResolution(), l::FpdataDeviceName(), l::FpdataMACAddress(), l::FpdataWebGLMetadata(),
        "WebGPU"}},
      {l::FpdataNetworkAndLocation(),
       {"WebRTC", l::FpdataNetworkType(), l::SidebarTimezone(), l::FpdataGeolocation(), l::AppearanceLanguage(),
        l::FpdataUILanguage()}},
      {l::FpdataBrowserFeatures(),
       {l::FpdataFonts(), "Canvas", l::FpdataWebGLImage(), "AudioContext", l::FpdataMediaDevices(), "ClientRects",
        "SpeechVoices", l::FpdataGyroscope()}},
      {l::ProxiesAdvancedSettings(),
       {l::ProfileFormDoNotTrack(), l::FpdataPortScanProtection(), l::FpdataHardwareAcceleration(),
        l::FpdataDisableTLSFeatures()}},
  };
}

std::vector<SummaryGroup> GroupSummary(const std::vector<SummaryRow>& rows) {
  std::map<std::string, std::string, std::less<>> values;
  for (const auto& r : rows) values[r.label] = r.value;
  std::set<std::string, std::less<>> used;
  std::vector<SummaryGroup> out;
  for (auto& def : SummaryGroups()) {
    SummaryGroup group{def.title, {}};
    for (auto& label : def.labels) {
      auto it = values.find(label);
      // A label without a row is skipped, which is normal for the gyroscope and network type.
      if (it == values.end()) continue;
      group.rows.push_back({label, it->second});
      used.insert(label);
    }
    if (!group.rows.empty()) out.push_back(std::move(group));
  }
  SummaryGroup other{l::FpdataOtherInformation(), {}};
  for (const auto& r : rows) {
    // Rows no group claimed keep their order, and repeated labels stay separate here, while
    // repeats of a grouped label have already collapsed into one row.
    if (!used.contains(r.label)) other.rows.push_back(r);
  }
  if (!other.rows.empty()) out.push_back(std::move(other));
  return out;
}

// One message replaces all lines when every field is unset or empty. If at least one has text,
// three lines are returned and the blank ones say so.
std::vector<std::string> UserAgentMetadataLines(const c::Opt<c::ClientHints>& hints) {
  if (!hints || (TextOr(hints->platform).empty() && TextOr(hints->platform_version).empty() &&
                 TextOr(hints->architecture).empty())) {
    return {l::FpdataThisFingerprintDoesNotProvideUserAgentClientHints()};
  }
  auto line = [](std::string_view name, const c::Opt<std::string>& v) {
    const std::string_view text = TextOr(v);
    return std::string(name) + (base::TrimSpace(text).empty() ? l::SubscriptionsNoQuota() : std::string(text));
  };
  return {line("Platform: ", hints->platform), line("PlatformVersion: ", hints->platform_version),
          line("Architecture: ", hints->architecture)};
}

// Hashes the seed's decimal text, so equal seeds always show the same identifier. The value is for
// display and cannot be turned back into the seed by this code.
std::string NoiseSummaryID(const c::Opt<std::int64_t>& seed) {
  const std::string text = Str(seed);
  if (text.empty() || text == "0" || text == "false") return "";
  return base::ToUpper(base::Sha256Hex(text).substr(0, 8));
}

std::string SettingLabel(const c::Opt<std::string>& mode) {
  if (TextOr(mode) == "on") return l::FpdataOn();
  if (TextOr(mode) == "off") return l::CommonClose();
  return l::FpdataDefault();
}

// Blocking is tested first because permission no longer matters then. Any permission other than
// "allow" reads as ask, and a missing coordinate is shown as a dash.
std::string LocationSummary(const c::Fingerprint& fp) {
  if (TextOr(fp.geo.mode) == "block") return l::FpdataBlocked();
  const std::string permission = TextOr(fp.geo.permission) == "allow" ? l::FpdataAllow() : l::FpdataAsk();
  if (TextOr(fp.geo.mode) == "custom") {
    const GeoParts parts = ParseGeoposition(Str(fp.geo.position));
    auto shown = [](std::string_view part) {
      const std::string_view t = base::TrimSpace(part);
      return t.empty() ? std::string("—") : std::string(t);
    };
    return l::FpdataLatitudeLongitude(permission, shown(parts.latitude), shown(parts.longitude));
  }
  return l::FpdataBasedOnIP(permission);
}

// Chooses between real, template and fixed-size texts. "random" is treated as "real"; on desktop
// that returns at once, so further down "real" implies a mobile family.
std::string ResolutionSummary(const c::Fingerprint& fp) {
  static const RE2 system_size(R"(^(\d+)\s*[xX×*,_]\s*(\d+)$)");
  static const RE2 separators("(?i)[x_×]");
  const std::string family = OSParts(FingerprintOS(fp)).first;
  const bool mobile = family == "android" || family == "ios";
  std::string mode = Str(fp.screen.mode);
  if (mode == "random") mode = "real";
  if (mode == "real" && !mobile) {
    return TextOr(fp.screen.display_kind) == "external" ? l::FpdataRealDisplayResizable() : l::FpdataRealResizable();
  }
  // Copied into its own string, since the trimmed text comes from a temporary.
  const std::string value(base::TrimSpace(Str(fp.screen.value)));
  // A mobile "real" screen ignores any stored value and relies on the system resolution. An empty
  // value takes this path in any mode, but custom mode skips the pattern and ends at the template
  // text.
  if (mode == "real" || value.empty()) {
    std::string m;
    std::string m2;
    if ((mode == "preset" || mode == "real") &&
        RE2::FullMatch(Str(fp.screen.system_resolution), system_size, &m, &m2)) {
      const bool real = mode == "real";
      const double scale = fp.screen.device_scale.value_or(0);
      // An unset, zero, negative or non-finite scale leaves the DPR part out; 2.5 gives " · DPR
      // 2.5".
      const std::string dpr = std::isfinite(scale) && scale > 0 ? " · DPR " + ShortestDecimal(scale) : "";
      return l::FpdataMessage2(real ? l::FpdataDevice() : "", m, m2, mobile ? l::FpdataCSSPixels2() : "", dpr,
                               real ? l::FpdataFixed() : l::ProfilesColDevice());
    }
    return mode == "real" ? l::FpdataDeviceResolutionFixed() : l::FpdataMatchedToDeviceTemplate();
  }
  std::string unit;
  if (mobile) {
    // A mobile preset is always labelled in physical pixels, whereas a custom size follows its
    // stored unit. Desktop sizes carry no unit.
    const bool physical = mode == "preset" || TextOr(fp.screen.unit) == "physical";
    unit = l::FpdataMessage(physical ? l::FpdataPhysicalPixels() : l::FpdataCSSPixels());
  }
  std::string override_text = value;
  // Works on a copy, turning text such as "1170x2532" into "1170 × 2532".
  RE2::GlobalReplace(&override_text, separators, " × ");
  return l::FpdataFixed2(mode == "preset" ? l::FpdataPreset() : l::FpdataCustom(), override_text, unit);
}

}  // namespace wrenmoor::gui::editor
