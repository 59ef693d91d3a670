/*
 * Checks the summary texts and grouping against exact English strings. Most tests build a
 * normalized new-profile fingerprint for one OS, change a few fields, and compare either the rows
 * from BuildSummary or the result of a single helper. Fields changed early in a test stay in force
 * for its later checks, so the order of statements matters.
 */
#include "gui/editor/summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/sha256.h"
#include "base/strings.h"
#include "gui/editor/fpdata.h"
#include "gui/editor/larkfp.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui::editor {
namespace {

using ::testing::ElementsAre;

class SummaryTest : public ::testing::Test {
 protected:
  // The expected texts are English, so the locale is set once before any test in the suite runs.
  static void SetUpTestSuite() { locales::SetLocale("en"); }
};

// Indexes rows by label, the last one winning as in GroupSummary. Looking up an absent label with
// [] gives an empty string, so row counts are asserted separately.
std::map<std::string, std::string> Values(const std::vector<SummaryRow>& rows) {
  std::map<std::string, std::string> out;
  for (const auto& r : rows) out[r.label] = r.value;
  return out;
}

// Pins the fixed row order and the texts of an untouched macOS profile. No device details are
// passed, so CPU and RAM come straight from the fingerprint.
TEST_F(SummaryTest, DefaultNewFingerprint) {
  const auto fp = NormalizeLarkFingerprint(NewProfileFingerprint("darwin"));
  const auto rows = BuildSummary(nullptr, fp);
  ASSERT_EQ(rows.size(), 23u);
  std::vector<std::string> labels;
  for (const auto& r : rows) labels.push_back(r.label);
  EXPECT_THAT(labels,
              ElementsAre("WebRTC", "Time zone", "Geolocation", "Language", "UI language", "Resolution", "Fonts",
                          "Canvas", "WebGL image", "AudioContext", "Media devices", "ClientRects", "SpeechVoices",
                          "WebGL metadata", "WebGPU", "CPU", "RAM", "Device name", "MAC address", "Do Not Track",
                          "Port scan protection", "Hardware acceleration", "Disable TLS features"));
  auto v = Values(rows);
  EXPECT_EQ(v["WebRTC"], "Proxy UDP");
  EXPECT_EQ(v["Time zone"], "Based on IP");
  EXPECT_EQ(v["Language"], "Based on IP");
  EXPECT_EQ(v["Geolocation"], "[Ask] Based on IP");
  EXPECT_EQ(v["UI language"], "Based on language");
  EXPECT_EQ(v["Fonts"], "Default");
  EXPECT_EQ(v["Canvas"], "Real");
  EXPECT_EQ(v["WebGL image"], "Real");
  EXPECT_EQ(v["AudioContext"], "Real");
  // No bracketed identifier here: the noise is on, but its seed is unset or zero.
  EXPECT_EQ(v["ClientRects"], "Noise");
  EXPECT_EQ(v["SpeechVoices"], "Noise");
  EXPECT_EQ(v["Do Not Track"], "Default");
  EXPECT_EQ(v["Hardware acceleration"], "Default");
  EXPECT_EQ(v["Port scan protection"], "[Enabled]");
  EXPECT_EQ(v["Disable TLS features"], "[Off]");
  EXPECT_EQ(v["CPU"], "8 cores");
  EXPECT_EQ(v["RAM"], "8 GB");
  EXPECT_EQ(v["Resolution"], "Matched to device template");
}

TEST_F(SummaryTest, NoiseLanguagesAndFeatures) {
  auto fp = NormalizeLarkFingerprint(NewProfileFingerprint("windows"));
  // A zero seed with noise enabled must give the bare label, while the audio seed below must add
  // an identifier.
  fp.noise.canvas = {true, 0};
  fp.noise.audio = {true, 12345};
  fp.locale.mode = "real";
  // One list covers a known code, an unknown code with spaces around it, an empty entry that must
  // vanish, and a second known code.
  fp.locale.languages = c::Texts{"fr", " xx-YY ", "", "en-US"};
  fp.locale.ui_language = "ar";
  // An unknown mode must give an empty value rather than some default text.
  fp.webrtc.mode = "quantum";
  fp.features.port_scan_protection = "on";
  fp.features.allow_scan_ports = "80,443";
  fp.features.disable_tls_features = true;
  fp.features.tls_ciphers = c::Texts{"0x1301", "0x1302"};
  fp.features.do_not_track = "off";
  fp.fonts.mode = "custom";
  fp.fonts.allowed = c::Texts{"Arial", "Foo"};
  auto v = Values(BuildSummary(nullptr, fp));
  EXPECT_EQ(v["Canvas"], "Noise");
  // Computed the way NoiseSummaryID does it, from the seed's decimal text, so no hash is written
  // into the test.
  const std::string id = base::ToUpper(base::Sha256Hex("12345").substr(0, 8));
  EXPECT_EQ(v["AudioContext"], "Noise [" + id + "]");
  EXPECT_EQ(v["Language"], R"json(["French","xx-YY","American English"])json");
  EXPECT_EQ(v["UI language"], "Arabic");
  EXPECT_EQ(v["WebRTC"], "");
  EXPECT_EQ(v["Port scan protection"], "[Enabled]\n80,443");
  EXPECT_EQ(v["Disable TLS features"], "[On] 0x1301 0x1302");
  EXPECT_EQ(v["Do Not Track"], "Close");
  const auto win = EmbeddedFontCatalog().at("win32");
  EXPECT_EQ(v["Fonts"], std::to_string(win.size() + 1));  // Arial is a base font, Foo is not

  // Same fingerprint, now randomized. The noise and device name rows change, while the CPU row
  // keeps its number because null details leave nothing to vary.
  fp.generation.randomize_on_launch = true;
  auto r = Values(BuildSummary(nullptr, fp));
  EXPECT_EQ(r["Canvas"], "Randomize");
  EXPECT_EQ(r["CPU"], "8 cores");  // device-specific and nothing varies
  EXPECT_EQ(r["Device name"], "Randomize");
}

// Switches OS and kernel version on one fingerprint to show that the optional rows and the media
// text depend on the target.
TEST_F(SummaryTest, MobileRowsComeFromTheKernelsCapabilities) {
  auto fp = NormalizeLarkFingerprint(NewProfileFingerprint("linux"));
  SetFingerprintOS(fp, "android:14");
  SetFingerprintKernelVersion(fp, "150");
  fp.features.network_information_type = "cellular";
  fp.media.mode = "custom";
  auto rows = BuildSummary(nullptr, fp);
  // The 23 fixed rows plus both optional ones, which sit at indexes 23 and 24.
  ASSERT_EQ(rows.size(), 25u);
  EXPECT_EQ(rows[23], (SummaryRow{"Gyroscope", "On"}));
  EXPECT_EQ(rows[24], (SummaryRow{"Network type", "Cellular"}));
  EXPECT_EQ(Values(rows)["Media devices"], "Noise [Auto]");  // fixed counts on Android

  // The custom media mode set above is still in force; on this target the counts are shown instead
  // of the automatic text.
  SetFingerprintOS(fp, "windows:11");
  EXPECT_EQ(Values(BuildSummary(nullptr, fp))["Media devices"], "Noise [Microphones 1 / Cameras 1 / Speakers 1]");

  // Only one optional row remains, giving 24, and RAM is unavailable whatever memory the
  // fingerprint stores.
  SetFingerprintOS(fp, "ios:17");
  SetFingerprintKernelVersion(fp, "148");
  auto ios = BuildSummary(nullptr, fp);
  EXPECT_EQ(ios.size(), 24u);  // gyroscope, no network type
  EXPECT_EQ(Values(ios)["RAM"], "Unavailable");
}

// Follows one macOS profile through the three outcomes for RAM: the device's physical memory, the
// randomize label, and the stored figure.
TEST_F(SummaryTest, MacMemoryFollowsTheTemplate) {
  auto fp = NormalizeLarkFingerprint(NewProfileFingerprint("darwin"));
  fp.generation.profile_id = "mbp-16";
  fp.hardware.cpu_cores = 10;
  fp.hardware.memory_gb = 8;
  DeviceDetails details;
  details.CPUCores = 10;
  details.PhysicalMemoryGB = 16;
  // The first option matches the profile ID, the 10 cores and the 8 GB stored above. The second
  // has 12 cores, which is what later makes the hardware vary.
  details.HardwareOptions = {{"mbp-16", 10, 16, 16, 8}, {"mbp-32", 12, 16, 32, 8}};
  EXPECT_EQ(Values(BuildSummary(&details, fp))["RAM"], "16 GB");

  // Randomizing alone is not enough: the source must be local and the GPU mode custom before the
  // differing options count. CPU, RAM and WebGL metadata then change together.
  fp.generation.randomize_on_launch = true;
  fp.generation.source = "local";
  fp.gpu.mode = "custom";
  auto v = Values(BuildSummary(&details, fp));
  EXPECT_EQ(v["RAM"], "Randomize");
  EXPECT_EQ(v["CPU"], "Randomize");
  EXPECT_EQ(v["WebGL metadata"], "Varies with device configuration");

  fp.hardware.memory_gb = 4;  // not the option's browser memory
  // Turned off again so the mismatch shows the stored 4 GB; with varying hardware the row would
  // still read as randomized.
  fp.generation.randomize_on_launch = false;
  EXPECT_EQ(Values(BuildSummary(&details, fp))["RAM"], "4 GB");
}

// Covers desktop and phone separately, since "real" means a resizable window on one and a fixed
// device size on the other.
TEST_F(SummaryTest, ResolutionTexts) {
  auto desktop = NormalizeLarkFingerprint(NewProfileFingerprint("windows"));
  desktop.screen.mode = "custom";
  desktop.screen.value = c::Dimensions{1920, 1080};
  EXPECT_EQ(ResolutionSummary(desktop), "Custom 1920 × 1080 · Fixed");

  auto phone = NormalizeLarkFingerprint(NewProfileFingerprint("linux"));
  SetFingerprintOS(phone, "ios:17");
  phone.screen.mode = "preset";
  phone.screen.value = c::Dimensions{1170, 2532};
  // A phone preset is labelled in physical pixels without the unit field being set here.
  EXPECT_EQ(ResolutionSummary(phone), "Preset 1170 × 2532 Physical pixels · Fixed");

  // The preset value of 1170 × 2532 is still stored but must be ignored in favour of the system
  // resolution.
  phone.screen.mode = "real";
  phone.screen.system_resolution = c::Dimensions{390, 844};
  phone.screen.device_scale = 3;
  EXPECT_EQ(ResolutionSummary(phone), "Device 390 × 844 CSS pixels · DPR 3 · Fixed");
  phone.screen.system_resolution.reset();
  EXPECT_EQ(ResolutionSummary(phone), "Device resolution · Fixed");

  // The custom value set at the start remains, yet desktop "real" never reads it.
  desktop.screen.mode = "real";
  EXPECT_EQ(ResolutionSummary(desktop), "Real · Resizable");
  desktop.screen.display_kind = "external";
  EXPECT_EQ(ResolutionSummary(desktop), "Real display · Resizable");
  desktop.screen.mode = "preset";
  // Clearing the value is what leads to the template text; a stored preset size would be shown
  // otherwise.
  desktop.screen.value.reset();
  desktop.screen.system_resolution = c::Dimensions{1512, 982};
  desktop.screen.device_scale = 2.5;
  EXPECT_EQ(ResolutionSummary(desktop), "1512 × 982 · DPR 2.5 · Device template");
}

// Permission stays "allow" throughout, and the last check shows that blocking hides it.
TEST_F(SummaryTest, LocationTexts) {
  auto fp = NormalizeLarkFingerprint(NewProfileFingerprint("windows"));
  fp.geo.mode = "custom";
  fp.geo.permission = "allow";
  fp.geo.position = c::Coordinates{45.1, -7.25, 1000};
  EXPECT_EQ(LocationSummary(fp), "[Allow] Latitude: 45.1 Longitude: -7.25");
  // Custom mode without a position still names both coordinates, with dashes in place of numbers.
  fp.geo.position.reset();
  EXPECT_EQ(LocationSummary(fp), "[Allow] Latitude: — Longitude: —");
  fp.geo.mode = "block";
  EXPECT_EQ(LocationSummary(fp), "[Blocked]");
}

// Four groups and an unchanged total together show that every row found a named group and none was
// lost or repeated.
TEST_F(SummaryTest, Grouping) {
  auto rows = BuildSummary(nullptr, NormalizeLarkFingerprint(NewProfileFingerprint("windows")));
  auto groups = GroupSummary(rows);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].title, "Device and graphics");
  EXPECT_EQ(groups[0].rows.front().label, "CPU");
  std::size_t total = 0;
  for (const auto& g : groups) total += g.rows.size();
  EXPECT_EQ(total, rows.size());

  // A repeated label must replace the earlier CPU value in place, and an unknown label must open a
  // fifth group holding only that row.
  rows.push_back({"CPU", "12 cores"});
  rows.push_back({"Camera", "ok"});
  groups = GroupSummary(rows);
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups[0].rows.front(), (SummaryRow{"CPU", "12 cores"}));
  EXPECT_EQ(groups[4].title, "Other information");
  EXPECT_THAT(groups[4].rows, ElementsAre(SummaryRow{"Camera", "ok"}));
}

TEST_F(SummaryTest, ClientHintsLines) {
  EXPECT_THAT(UserAgentMetadataLines(std::nullopt),
              ElementsAre("This fingerprint does not provide User-Agent Client Hints."));
  // A platform that is set but empty counts as no hints at all, the same as a missing object.
  EXPECT_THAT(UserAgentMetadataLines(c::ClientHints{.platform = ""}),
              ElementsAre("This fingerprint does not provide User-Agent Client Hints."));
  // One filled field is enough for all three lines to appear.
  EXPECT_THAT(UserAgentMetadataLines(c::ClientHints{.architecture = "arm"}),
              ElementsAre("Platform: Not provided", "PlatformVersion: Not provided", "Architecture: arm"));
}

// Missing and zero seeds both give no identifier, and any other seed gives eight characters.
TEST_F(SummaryTest, SmallLabels) {
  EXPECT_EQ(NoiseSummaryID(std::nullopt), "");
  EXPECT_EQ(NoiseSummaryID(0), "");
  EXPECT_EQ(NoiseSummaryID(7).size(), 8u);
  EXPECT_EQ(SettingLabel(std::string("on")), "On");
  EXPECT_EQ(SettingLabel(std::nullopt), "Default");
}

}  // namespace
}  // namespace wrenmoor::gui::editor
