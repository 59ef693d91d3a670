#include "gui/editor/larkfp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "gui/editor/fp_values.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui::editor {
namespace {

using ::testing::ElementsAre;

std::string PlainError(const base::Error& err) { return err.message(); }

class ModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { locales::SetLocale("en"); }
};

TEST_F(ModelTest, NewProfileStartsFromTheHostFamily) {
  const struct {
    std::string host, os, platform, key;
  } cases[] = {
      {"linux", "linux", "Linux x86_64", "linux:all"},
      {"windows", "windows", "Win32", "windows:all"},
      {"darwin", "macos", "MacIntel", "macos:all"},
      {"plan9", "macos", "MacIntel", "macos:all"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    const auto fp = NewProfileFingerprint(tc.host);
    EXPECT_EQ(fp.identity.os, tc.os);
    EXPECT_EQ(fp.identity.os_version, "all");
    EXPECT_EQ(fp.identity.platform, tc.platform);
    EXPECT_EQ(fp.identity.os_candidates, c::Texts{tc.key});
    EXPECT_EQ(fp.identity.os_selection_mode, "range");
    EXPECT_EQ(fp.gpu.webgpu, "webgl");
    EXPECT_EQ(fp.kernel.family, "larkspire");
  }
}

TEST_F(ModelTest, MergeKeepsUnsetApartFromZero) {
  const auto base = DefaultLarkFingerprint();
  c::Fingerprint base_with_major = base;
  base_with_major.kernel.major = 150;
  base_with_major.kernel.selected_version = "150";

  c::Fingerprint patch;
  patch.hardware.cpu_cores = 0;             // set to 0: written
  patch.noise.canvas.enabled = false;       // set to false inside a nested record
  patch.locale.languages = c::Texts{};      // set to an empty list
  patch.timezone.value = "";                // set to the empty text
  patch.kernel.major = 0;                   // a plain 0: not given
  patch.kernel.full_version = "150.0.1.2";  // a plain text: given

  auto merged = MergeFingerprint(base_with_major, patch);
  EXPECT_EQ(merged.hardware.cpu_cores, 0);
  EXPECT_EQ(merged.noise.canvas.enabled, false);
  EXPECT_EQ(merged.noise.canvas.seed, 0);  // kept from the base
  EXPECT_EQ(merged.locale.languages, c::Texts{});
  EXPECT_EQ(merged.timezone.value, "");
  EXPECT_EQ(merged.kernel.major, 150);
  EXPECT_EQ(merged.kernel.selected_version, "150");
  EXPECT_EQ(merged.kernel.full_version, "150.0.1.2");
  // Everything the patch left unset is the base's.
  EXPECT_EQ(merged.hardware.memory_gb, 8);
  EXPECT_EQ(merged.webrtc.mode, "disable_udp");

  // The base is not changed and an empty patch is the base.
  EXPECT_EQ(base_with_major.hardware.cpu_cores, 8);
  EXPECT_EQ(MergeFingerprint(base_with_major, c::Fingerprint{}), base_with_major);
}

TEST_F(ModelTest, NormalizeRepairsStoredFingerprints) {
  c::Fingerprint stored;
  auto fp = NormalizeLarkFingerprint(stored);
  EXPECT_FALSE(fp.gpu.webgpu.has_value());
  EXPECT_EQ(fp.kernel.family, "");
  EXPECT_EQ(fp.identity.os_selection_mode, "range");
  EXPECT_EQ(fp.screen.mode, "preset");

  stored.identity.os = "windows";
  EXPECT_EQ(NormalizeLarkFingerprint(stored).identity.os_selection_mode, "single");

  c::Fingerprint relay;
  relay.webrtc.mode = "forward";
  relay.webrtc.stun = c::JSONValue{.kind = "string", .string = "stun:x"};
  EXPECT_EQ(NormalizeLarkFingerprint(relay).webrtc.mode, "disable_udp");
  relay.webrtc.turn = c::JSONValue{.kind = "string", .string = "turn:x"};
  EXPECT_EQ(NormalizeLarkFingerprint(relay).webrtc.mode, "forward");

  const struct {
    std::string os, mode;
    bool value;
    std::string want_mode;
    bool want_value;
  } screens[] = {
      {"windows", "random", true, "real", false},  {"ios", "random", true, "custom", true},
      {"android", "random", false, "real", false}, {"windows", "auto", true, "preset", true},
      {"windows", "", false, "preset", false},     {"windows", "custom", true, "custom", true},
  };
  for (const auto& tc : screens) {
    SCOPED_TRACE(tc.os + "/" + tc.mode);
    c::Fingerprint s;
    s.identity.os = tc.os;
    s.screen.mode = tc.mode;
    if (tc.value) s.screen.value = c::Dimensions{390, 844};
    auto n = NormalizeLarkFingerprint(s);
    EXPECT_EQ(n.screen.mode, tc.want_mode);
    EXPECT_EQ(n.screen.value.has_value(), tc.want_value);
  }

  // A random iOS size in CSS pixels becomes physical once the scale is known,
  // and iOS keeps no memory figure.
  c::Fingerprint ios;
  ios.identity.os = "ios";
  ios.screen.mode = "random";
  ios.screen.value = c::Dimensions{390, 844};
  ios.screen.device_scale = 3;
  ios.hardware.memory_gb = 4;
  auto n = NormalizeLarkFingerprint(ios);
  EXPECT_EQ(n.screen.value, (c::Dimensions{1170, 2532}));
  EXPECT_EQ(n.screen.unit, "physical");
  EXPECT_FALSE(n.hardware.memory_gb.has_value());
  EXPECT_EQ(n.hardware.memory_mode, "real");
}

TEST_F(ModelTest, SerializeDerivesStoredFields) {
  auto fp = NewProfileFingerprint("linux");
  fp.geo.mode = "block";
  fp.geo.permission = "allow";
  fp.identity.platform = "Win32";
  fp.gpu.mode = "real";
  fp.gpu.vendor = "Google Inc.";
  fp.gpu.adapter = c::GPUAdapter{.vendor = "intel"};
  fp.fonts.allowed = c::Texts{"Arial"};
  fp.timezone.value = "Europe/Berlin";
  fp.screen.unit = "physical";
  fp.noise.gyroscope = "real";

  const auto stored = SerializeLarkFingerprint(fp);
  EXPECT_EQ(stored.geo.permission, "block");
  EXPECT_EQ(stored.identity.platform, "Linux x86_64");
  EXPECT_EQ(stored.webrtc.disabled, false);
  EXPECT_EQ(stored.noise.gyroscope_noise, false);
  EXPECT_EQ(stored.gpu.vendor, "");
  EXPECT_EQ(stored.gpu.renderer, "");
  EXPECT_FALSE(stored.gpu.adapter.has_value());
  EXPECT_EQ(stored.fonts.allowed, c::Texts{});
  EXPECT_EQ(stored.timezone.value, "");
  EXPECT_FALSE(stored.screen.unit.has_value());
  EXPECT_EQ(fp.geo.permission, "allow");  // the argument stays as it was

  fp.webrtc.mode = "disabled";
  fp.noise.gyroscope = "noise";
  fp.identity.os = "android";
  fp.screen.mode = "preset";
  fp.screen.value = c::Dimensions{1080, 2340};
  fp.screen.unit.reset();
  const auto mobile = SerializeLarkFingerprint(fp);
  EXPECT_EQ(mobile.webrtc.disabled, true);
  EXPECT_EQ(mobile.noise.gyroscope_noise, true);
  EXPECT_EQ(mobile.screen.unit, "physical");
}

TEST_F(ModelTest, GenerationFieldsFollowTheModes) {
  EXPECT_THAT(FingerprintGenerationFields(DefaultLarkFingerprint()),
              ElementsAre("kernel_version", "webgl", "device_name", "mac_address", "hardware_concurrency",
                          "device_memory", "client_rects_id"));

  auto ios = DefaultLarkFingerprint();
  ios.kernel.major = 148;
  ios.kernel.selected_version = "148";
  SetFingerprintOS(ios, "ios:17");
  ios.hardware.device_name_mode = "real";
  ios.noise.canvas.enabled = true;
  ios.fonts.mode = "custom";
  EXPECT_THAT(FingerprintGenerationFields(ios),
              ElementsAre("kernel_version", "webgl", "mac_address", "hardware_concurrency", "canvas_id",
                          "client_rects_id", "fonts"));

  // A family without a binding still asks for the memory figure.
  auto unknown = ios;
  unknown.kernel.family = "quill";
  EXPECT_THAT(FingerprintGenerationFields(unknown), ::testing::Contains("device_memory"));
}

TEST_F(ModelTest, CustomBrowserSettingsFillOnlyUnsetSwitches) {
  c::LaunchSettings settings;
  settings.disable_image = true;
  settings.image_size = 2.5;
  auto custom = CustomBrowserSettings(settings);
  EXPECT_EQ(custom.browser_settings_mode, "custom");
  EXPECT_EQ(custom.disable_image, true);
  EXPECT_EQ(custom.image_size, 2.5);
  EXPECT_EQ(custom.restore_tabs, true);
  EXPECT_EQ(custom.open_google_api, false);
  EXPECT_EQ(custom.virtual_camera, false);
  EXPECT_EQ(custom.disable_video, false);
  EXPECT_EQ(custom.clear_storage, false);
  EXPECT_EQ(CustomBrowserSettings({}).image_size, 10.0);
}

// A fingerprint made by the family's own generator for a Windows 11 target.
c::Fingerprint Generated(std::string selected, std::int64_t major) {
  auto binding = GuiBinding("larkspire");
  EXPECT_TRUE(binding.has_value());
  c::GenerateRequest request;
  request.target.kernel.family = "larkspire";
  request.target.kernel.major = major;
  request.target.kernel.selected_version = std::move(selected);
  request.target.os = "windows";
  request.target.os_version = "11";
  request.seed = "editor";
  auto fp = binding->generator->Generate(request);
  EXPECT_TRUE(fp.has_value()) << (fp ? "" : fp.error().message());
  return fp ? *fp : c::Fingerprint{};
}

TEST_F(ModelTest, MergeGeneratedKeepsTheUsersChoices) {
  auto current = NormalizeLarkFingerprint(NewProfileFingerprint("linux"));
  current.kernel.family = "larkspire";
  SetFingerprintKernelVersion(current, "150");
  current.generation.randomize_on_launch = true;
  current.noise.canvas.enabled = true;
  current.locale.mode = "custom";
  current.locale.languages = c::Texts{"fr"};
  current.hardware.mac_address_mode = "real";
  current.hardware.mac_address = "";

  const auto generated = Generated("150", 150);
  auto merged = MergeGeneratedFingerprint("windows:11", current, generated, nullptr, PlainError);
  ASSERT_TRUE(merged.has_value()) << merged.error().message();
  EXPECT_EQ(merged->identity.os, "windows");
  EXPECT_EQ(merged->identity.os_version, "11");
  EXPECT_EQ(merged->identity.platform, "Win32");
  EXPECT_EQ(merged->identity.user_agent, generated.identity.user_agent);
  EXPECT_EQ(merged->kernel.selected_version, "150");
  EXPECT_EQ(merged->kernel.major, 150);
  EXPECT_EQ(merged->generation.randomize_on_launch, true);
  EXPECT_FALSE(merged->generation.webgl_override.has_value());
  EXPECT_EQ(merged->noise.canvas.seed, generated.noise.canvas.seed);
  EXPECT_EQ(merged->locale.languages, c::Texts{"fr"});
  EXPECT_EQ(merged->hardware.mac_address, "");  // the generator's address is not taken in real mode
  EXPECT_EQ(merged->hardware.cpu_cores, generated.hardware.cpu_cores);
  EXPECT_EQ(merged->gpu.vendor, generated.gpu.vendor);
  EXPECT_EQ(merged->gpu.webgpu, current.gpu.webgpu);
  // The identity selection of the user survives.
  EXPECT_EQ(merged->identity.os_selection_mode, current.identity.os_selection_mode);
  EXPECT_EQ(merged->identity.os_candidates, current.identity.os_candidates);

  auto device = MergeGeneratedDeviceProfile(*merged, generated, nullptr, PlainError);
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->generation.seed, "");
}

TEST_F(ModelTest, MergeGeneratedRefusesAnotherKernel) {
  auto current = NewProfileFingerprint("linux");
  SetFingerprintKernelVersion(current, "151");
  const auto generated = Generated("150", 150);
  auto merged = MergeGeneratedFingerprint("windows:11", current, generated, nullptr, PlainError);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().message(),
            "The fingerprint service returned kernel 150, but 151 is selected. Regenerate the User-Agent.");

  SetFingerprintKernelVersion(current, "139");
  merged = MergeGeneratedFingerprint("windows:11", current, generated, nullptr, PlainError);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().message(), "Chrome 139 is no longer supported. Choose another kernel.");

  // macOS 12 cannot be emulated on kernel 151: the mismatch text comes back.
  auto mac = NewProfileFingerprint("darwin");
  SetFingerprintKernelVersion(mac, "151");
  auto refused = MergeGeneratedFingerprint("macos:12", mac, Generated("151", 151), nullptr, PlainError);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Operating system macos:12 is incompatible with Chromium 151. Select another combination.");
}

}  // namespace
}  // namespace wrenmoor::gui::editor
