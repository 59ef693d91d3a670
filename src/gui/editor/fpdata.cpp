#include "gui/editor/fpdata.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/strconv.h"
#include "base/strings.h"
#include "browser/larkconfig/embedded.h"
#include "gui/editor/fp_kernel_policy.h"
#include "jsonutil/record.h"
#include "locales/fingerprint_presets.h"
#include "locales/messages.h"

namespace wrenmoor::gui::editor {
namespace {

constexpr std::string_view kWindowsVersions[] = {"all", "11", "10", "8.1", "8", "7"};
constexpr std::string_view kMacVersions[] = {"all", "27", "26", "15", "14", "13", "12", "11", "10"};
constexpr std::string_view kLinuxVersions[] = {"all"};
constexpr std::string_view kAndroidVersions[] = {"all", "17", "16", "15", "14", "13", "12", "11", "10", "9"};
constexpr std::string_view kIOSVersions[] = {"all", "27", "26", "18", "17", "16", "15", "14", "13", "12"};

constexpr OSFamily kFamilies[] = {
    {"windows", "Windows", kWindowsVersions}, {"macos", "macOS", kMacVersions}, {"linux", "Linux", kLinuxVersions},
    {"android", "Android", kAndroidVersions}, {"ios", "iOS", kIOSVersions},
};

struct FamilyTexts {
  std::string_view family;
  std::string_view platform;
  std::string_view ua_name;
  std::string_view fonts;
};

constexpr FamilyTexts kFamilyTexts[] = {
    {"windows", "Win32", "Windows", "win32"},    {"macos", "MacIntel", "Mac OS X", "darwin"},
    {"linux", "Linux x86_64", "Linux", "linux"}, {"android", "Linux armv81", "Android", "mobile"},
    {"ios", "iPhone", "iOS", "mobile"},
};

const FamilyTexts* TextsOf(std::string_view family) {
  for (const auto& t : kFamilyTexts) {
    if (t.family == family) return &t;
  }
  return nullptr;
}

const RE2& DecimalPattern() {
  static const RE2 re(R"(^-?(?:\d+(?:\.\d{0,6})?|\.\d{1,6})$)");
  return re;
}

const RE2& IntegerPattern() {
  static const RE2 re(R"(^\d+$)");
  return re;
}

}  // namespace

std::span<const OSFamily> OSFamilies() { return kFamilies; }

const OSFamily* FindOSFamily(std::string_view id) {
  for (const auto& f : kFamilies) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

std::string_view NavigatorPlatform(std::string_view family) {
  const auto* t = TextsOf(family);
  return t ? t->platform : std::string_view();
}

std::string_view UserAgentOSName(std::string_view family) {
  const auto* t = TextsOf(family);
  return t ? t->ua_name : std::string_view();
}

std::string_view FontCatalogKey(std::string_view family) {
  const auto* t = TextsOf(family);
  return t ? t->fonts : std::string_view("darwin");
}

std::string_view FontCatalogDocument() {
  for (const auto& f : browser::larkconfig::EmbeddedDocuments()) {
    if (f.name == "fonts.json") return f.data;
  }
  return {};
}

base::Result<FontCatalog> DecodeFontCatalog(std::string_view text) { return jsonutil::Decode<FontCatalog>(text); }

FontCatalog FontCatalogOrStop(std::string_view text) {
  auto decoded = DecodeFontCatalog(text);
  if (!decoded) {
    std::fputs("invalid font catalog\n", stderr);
    std::abort();
  }
  return *std::move(decoded);
}

const FontCatalog& EmbeddedFontCatalog() {
  static const FontCatalog catalog = FontCatalogOrStop(FontCatalogDocument());
  return catalog;
}

void LoadEditorData() {
  (void)locales::EmbeddedFingerprintPresets();
  (void)EmbeddedFontCatalog();
}

std::string IncludePlatformFonts(std::string_view fonts, std::string_view family) {
  std::vector<std::string> items = base::Split(fonts, ",");
  const auto& catalog = EmbeddedFontCatalog();
  if (auto it = catalog.find(std::string(FontCatalogKey(family))); it != catalog.end()) {
    items.insert(items.end(), it->second.begin(), it->second.end());
  }
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> kept;
  for (const auto& item : items) {
    const std::string_view name = base::TrimSpace(item);
    if (name.empty() || name == "all" || seen.contains(name)) continue;
    seen.emplace(name);
    kept.emplace_back(name);
  }
  return base::Join(kept, ",");
}

bool ValidDecimal(std::string_view text, double minimum, double maximum) {
  const std::string_view s = base::TrimSpace(text);
  if (!RE2::FullMatch(s, DecimalPattern())) return false;
  auto value = base::ParseFloat(s);
  return value && *value >= minimum && *value <= maximum;
}

bool ValidInteger(std::string_view text, std::int64_t minimum, std::int64_t maximum) {
  const std::string_view s = base::TrimSpace(text);
  if (s.size() > 15 || !RE2::FullMatch(s, IntegerPattern())) return false;
  auto value = base::ParseInt(s);
  return value && *value >= minimum && *value <= maximum;
}

bool ValidMACAddress(std::string_view text) {
  static const RE2 re("(?i)^([0-9a-f]{2}[:-]){5}[0-9a-f]{2}$");
  return RE2::FullMatch(text, re);
}

bool IsIOSDeviceName(std::string_view platform) {
  static const RE2 re("^(?:iPhone|iPad|iPod)$");
  return RE2::FullMatch(platform, re);
}

std::array<std::string, 3> GeoParts::Errors() const {
  return {ValidDecimal(latitude, -90, 90) ? "" : locales::FpdataLatitudeMustBeBetweenAndWithUpToDecimal(),
          ValidDecimal(longitude, -180, 180) ? "" : locales::FpdataLongitudeMustBeBetweenAndWithUpToDecimal(),
          ValidInteger(accuracy, 10, 5000) ? "" : locales::FpdataAccuracyMustBeAnIntegerFromToMeters()};
}

GeoParts ParseGeoposition(std::string_view text) {
  auto pieces = base::Split(text, ",");
  GeoParts out;
  out.latitude = pieces[0];
  if (pieces.size() > 1) out.longitude = pieces[1];
  if (pieces.size() < 3) {
    out.accuracy = "1000";
  } else {
    out.accuracy = base::Join(std::vector<std::string>(pieces.begin() + 2, pieces.end()), ",");
  }
  return out;
}

std::string ValidateGeoposition(std::string_view text) {
  for (auto& message : ParseGeoposition(text).Errors()) {
    if (!base::TrimSpace(message).empty()) return message;
  }
  return "";
}

std::pair<std::string, std::string> ParseResolution(std::string_view text) {
  static constexpr std::string_view kTimes = "×";
  const std::size_t x = text.find('x');
  const std::size_t times = text.find(kTimes);
  if (x == std::string_view::npos && times == std::string_view::npos) return {std::string(text), ""};
  if (times == std::string_view::npos || (x != std::string_view::npos && x < times)) {
    return {std::string(text.substr(0, x)), std::string(text.substr(x + 1))};
  }
  return {std::string(text.substr(0, times)), std::string(text.substr(times + kTimes.size()))};
}

std::pair<std::string, std::string> ResolutionErrors(std::string_view text) {
  auto [width, height] = ParseResolution(text);
  auto bad = [](const std::string& part) { return !base::TrimSpace(part).empty() && !ValidInteger(part, 1, 9999); };
  return {bad(width) ? locales::FpdataWidthMustBeAnIntegerFromTo() : "",
          bad(height) ? locales::FpdataHeightMustBeAnIntegerFromTo() : ""};
}

std::string ValidateResolution(std::string_view text) {
  auto [width, height] = ParseResolution(text);
  if (ValidInteger(width, 1, 9999) && ValidInteger(height, 1, 9999)) return "";
  return locales::FpdataEnterAPositiveIntegerBelow();
}

std::string MediaDeviceSupportMessage(bool automatic, const chromium::Binding* binding,
                                      const chromium::Fingerprint& fp) {
  if (FeatureSupport(GuiCapabilities(fp, binding), "media_device_counts") == chromium::kSupportUnsupported) {
    return locales::FpdataThisSystemUsesTheKernelSFixedMediaDevice();
  }
  if (automatic) return "";
  if (fp.media.mask) return locales::FpdataTheExistingCloudDeviceMaskIsUsedAtLaunch();
  return locales::FpdataCustomCountsRequireACloudDeviceMaskWhichIs();
}

std::map<std::string, std::map<std::string, std::string>> FingerprintOptionHelp() {
  namespace l = locales;
  return {
      {"webrtc",
       {{"forward", l::FpdataUseTheProfileSExistingSTUNTURNConfigurationThis()},
        {"replace", l::FpdataUseAWebRTCIPMatchingTheProxyIP()},
        {"real", l::FpdataUseThisDeviceSRealWebRTCIP()},
        {"disabled", l::FpdataPreventSitesFromReadingWebRTCParameters()},
        {"proxy_udp", l::FpdataBlockNonProxyUDPTrafficToReduceTheRisk()}}},
      {"timezone_mode",
       {{"ip", l::FpdataUseTheIPSRegionalTimeZone()},
        {"real", l::FpdataUseThisDeviceSTimeZone()},
        {"custom", l::FpdataUseTheSpecifiedTimeZone()}}},
      {"geolocation",
       {{"ip", l::FpdataUseTheIPSLocation()},
        {"custom", l::FpdataUseTheSpecifiedLocation()},
        {"block", l::FpdataBlockSitesFromAccessingLocation()}}},
      {"geolocation_setting",
       {{"ask", l::FpdataAskPermissionBeforeSitesAccessLocation()},
        {"allow", l::FpdataAlwaysAllowSitesToAccessLocation()}}},
      {"langs_mode",
       {{"ip", l::FpdataUseTheIPSRegionalLanguages()}, {"custom", l::FpdataUseACustomListOfPageLanguages()}}},
      {"ui_lang",
       {{"langs", l::FpdataFollowTheCurrentLanguageSettings()},
        {"real", l::FpdataUseThisDeviceSUILanguage()},
        {"custom", l::FpdataUseTheSpecifiedBrowserUILanguage()}}},
      {"resolution",
       {{"preset", l::FpdataSelectAPresetSizeMobileDimensionsUsePhysicalPixels()},
        {"custom", l::FpdataEnterWidthAndHeightMobileDimensionsUsePhysicalPixels()},
        {"real", l::FpdataDesktopProfilesUseThisDeviceSScreenWithResizable()}}},
      {"font",
       {{"default", l::FpdataUseTheOperatingSystemSDefaultFontSettings()},
        {"custom", l::FpdataUseACustomFontListWhileKeepingTheSystem()}}},
      {"webgpu",
       {{"webgl", l::FpdataUseWebGPUMatchingTheWebGLMetadata()},
        {"real", l::FpdataUseThisDeviceSRealWebGPU()},
        {"disabled", l::FpdataPreventSitesFromAccessingWebGPU()}}},
      {"device_name_mode",
       {{"real", l::FpdataUseThisDeviceSRealName()}, {"custom", l::FpdataUseTheSpecifiedDeviceNameToMaskTheReal()}}},
      {"mac_address_mode",
       {{"real", l::FpdataUseThisDeviceSRealMACAddress()},
        {"custom", l::FpdataUseTheSpecifiedMACAddressToMaskTheReal()}}},
      {"do_not_track",
       {{"default", l::FpdataFollowTheBrowserSDefaultDoNotTrackSetting()},
        {"on", l::FpdataSendDoNotTrackRequestsToSites()},
        {"off", l::FpdataDoNotSendDoNotTrackRequests()}}},
      {"port_scan_protection",
       {{"on", l::FpdataBlockSitesFromProbingLocalNetworkPorts()},
        {"off", l::FpdataAllowSitesToProbeLocalNetworkPorts()}}},
      {"hardware_acceleration",
       {{"default", l::FpdataFollowTheBrowserSDefaultHardwareAccelerationSetting()},
        {"on", l::FpdataEnableGPUAccelerationForBetterPerformanceHardwareDifferencesMay()},
        {"off", l::FpdataDisableGPUAccelerationWhichMayReduceGraphicsPerformance()}}},
      {"disable_tls_features",
       {{"on", l::FpdataDisableSelectedTLSFeaturesSomeSitesMayBecomeInaccessible()},
        {"off", l::FpdataKeepTLSFeaturesEnabled()}}},
      {"gyroscope",
       {{"real", l::FpdataUseTheDeviceSRealGyroscopeData()}, {"noise", l::FpdataApplyNoiseToGyroscopeData()}}},
      {"network_information_type",
       {{"default", l::FpdataUseTheDefaultNetworkType()},
        {"wifi", l::FpdataExposeWiFiAsTheNetworkType()},
        {"cellular", l::FpdataExposeCellularAsTheNetworkType()}}},
  };
}

std::map<std::string, std::string> FingerprintHelp() {
  namespace l = locales;
  return {
      {"Canvas", l::FpdataApplyThisProfileSFixedNoiseSeedToCanvas()},
      {l::FpdataWebGLImage(), l::FpdataApplyFixedNoiseToWebGLImageReadoutsWithoutChanging()},
      {"AudioContext", l::FpdataUseThisProfileSFixedNoiseSeedForAudio()},
      {"ClientRects", l::FpdataUseThisProfileSFixedNoiseSeedForElement()},
      {l::FpdataMediaDevices(), l::FpdataControlMicrophoneCameraAndSpeakerInformation()},
      {"SpeechVoices", l::FpdataControlTheSpeechVoiceListFingerprint()},
  };
}

}  // namespace wrenmoor::gui::editor
