#include "gui/editor/device_tab.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/editor/fp_kernel_policy.h"
#include "gui/editor/larkfp.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui::editor {
namespace {

using ::testing::ElementsAre;

class DeviceTabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { locales::SetLocale("en"); }
};

c::Fingerprint Mac() {
  auto fp = NormalizeLarkFingerprint(NewProfileFingerprint("darwin"));
  SetFingerprintOS(fp, "macos:14");
  SetFingerprintKernelVersion(fp, "150");
  fp.generation.profile_id = "mbp-10";
  fp.hardware.cpu_cores = 10;
  fp.hardware.memory_gb = 8;
  return fp;
}

DeviceDetails Template() {
  DeviceDetails d;
  d.MarketingModel = "MacBook Pro";
  d.CPUCores = 10;
  d.GPUCores = 16;
  d.PhysicalMemoryGB = 16;
  d.HardwareOptions = {{"mbp-10", 10, 16, 16, 8}, {"mbp-12", 12, 16, 32, 16}};
  return d;
}

TEST_F(DeviceTabTest, FrameOfATemplateBoundMac) {
  const auto device = Template();
  const auto frame = DeviceTabFrameOf(Mac(), &device, {{"149"}, {"150", "148"}, {"151"}});
  EXPECT_THAT(frame.versions, ElementsAre("150", "149", "150", "148", "151"));
  EXPECT_THAT(frame.cpu_options, ElementsAre(10, 12));
  EXPECT_THAT(frame.memory_options, ElementsAre(16, 32));
  ASSERT_TRUE(frame.matching.has_value());
  EXPECT_EQ(frame.matching->ProfileID, "mbp-10");
  EXPECT_TRUE(frame.template_bound);
  EXPECT_TRUE(frame.cpu_choice);
  EXPECT_TRUE(frame.ram_choice);
  EXPECT_EQ(frame.ram_chip, "16 GB");  // a Mac shows its physical memory

  // Cores no longer those of the variant: chips instead of choices.
  auto edited = Mac();
  edited.hardware.cpu_cores = 12;
  const auto loose = DeviceTabFrameOf(edited, &device, {});
  EXPECT_FALSE(loose.template_bound);
  EXPECT_FALSE(loose.cpu_choice);
  EXPECT_EQ(loose.cpu_chip, "12 cores");
  EXPECT_EQ(loose.ram_chip, "8 GB");
}

TEST_F(DeviceTabTest, ChipsWithoutATemplate) {
  auto win = NormalizeLarkFingerprint(NewProfileFingerprint("windows"));
  const auto device = Template();
  auto frame = DeviceTabFrameOf(win, &device, {});
  EXPECT_TRUE(frame.cpu_options.empty());  // option lists are a Mac's only
  EXPECT_FALSE(frame.cpu_choice);
  EXPECT_EQ(frame.cpu_chip, "8 cores");

  win.hardware.memory_gb.reset();
  win.hardware.cpu_cores = 0;
  frame = DeviceTabFrameOf(win, nullptr, {});
  EXPECT_EQ(frame.cpu_chip, "Not generated");
  EXPECT_EQ(frame.ram_chip, "Not generated");
  win.hardware.memory_mode = "real";
  win.hardware.cpu_cores_mode = "real";
  frame = DeviceTabFrameOf(win, nullptr, {});
  EXPECT_EQ(frame.cpu_chip, "Current device");
  EXPECT_EQ(frame.ram_chip, "Current device");

  auto ios = win;
  SetFingerprintOS(ios, "ios:17");
  ios.hardware.memory_gb = 4;
  EXPECT_EQ(DeviceTabFrameOf(ios, nullptr, {}).ram_chip, "Unavailable");
}

TEST_F(DeviceTabTest, HardwareChoices) {
  const auto device = Template();
  EXPECT_EQ(ChooseCPUCores(&device, "12").option->ProfileID, "mbp-12");
  EXPECT_EQ(ChoosePhysicalMemory(&device, "32 GB").option->ProfileID, "mbp-12");
  EXPECT_EQ(ChooseCPUCores(&device, "14").error, "This CPU configuration is not supported by the device.");
  EXPECT_EQ(ChoosePhysicalMemory(&device, "64").error, "This RAM configuration is not supported by the device.");
}

TEST_F(DeviceTabTest, WritingEdits) {
  auto fp = Mac();
  fp.generation.seed = "abc";
  fp.generation.randomize_on_launch = true;
  WriteSeedBlank(fp, [](c::Fingerprint& f) { f.hardware.mac_address = "aa:bb:cc:dd:ee:ff"; });
  EXPECT_EQ(fp.generation.seed, "");
  EXPECT_EQ(fp.generation.profile_id, "mbp-10");

  auto unseeded = Mac();
  WriteSeedBlank(unseeded, [](c::Fingerprint& f) { f.hardware.device_name = "box"; });
  EXPECT_FALSE(unseeded.generation.seed.has_value());

  WriteReset(fp, [](c::Fingerprint& f) {
    f.identity.user_agent = "Mozilla/5.0";
    f.identity.client_hints.reset();
  });
  EXPECT_EQ(fp.identity.user_agent, "Mozilla/5.0");
  EXPECT_EQ(fp.generation, (c::Generation{.randomize_on_launch = true}));
}

TEST_F(DeviceTabTest, RandomizeFixesGeneratedNameAndAddress) {
  auto fp = Mac();
  fp.generation.randomize_on_launch = true;
  fp.hardware.mac_address_mode = "real";
  const auto frame = DeviceTabFrameOf(fp, nullptr, {});
  EXPECT_TRUE(frame.device_name_fixed);
  EXPECT_FALSE(frame.mac_address_fixed);
}

TEST_F(DeviceTabTest, ResolutionModes) {
  auto fp = NormalizeLarkFingerprint(NewProfileFingerprint("windows"));
  ResolutionState state;
  fp.screen.value = c::Dimensions{1920, 1080};
  ChangeResolutionMode(fp, state, "custom");  // from preset: kept
  EXPECT_EQ(fp.screen.value, (c::Dimensions{1920, 1080}));

  fp.screen.mode = "real";
  ChangeResolutionMode(fp, state, "custom");  // from real: dropped
  EXPECT_FALSE(fp.screen.value.has_value());

  fp.screen.system_resolution = c::Dimensions{1536, 864};
  fp.screen.value = c::Dimensions{1234, 567};
  ChangeResolutionMode(fp, state, "preset");  // no preset of that size
  EXPECT_FALSE(fp.screen.value.has_value());
  EXPECT_TRUE(state.pending);
  EXPECT_EQ(PresetResolutionPlaceholder(fp, state), "Select a preset resolution");
  PickResolutionPreset(fp, state, "1920x1080");
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(PresetResolutionPlaceholder(fp, state), "Matched to the device template (1536 × 864)");

  TypeResolution(fp, state, "12x");
  EXPECT_FALSE(fp.screen.value.has_value());
  EXPECT_EQ(state.draft, "12x");

  auto phone = NormalizeLarkFingerprint(NewProfileFingerprint("linux"));
  SetFingerprintOS(phone, "android:14");
  phone.screen.mode = "preset";
  phone.screen.value = c::Dimensions{1080, 2340};
  ResolutionState phone_state;
  ChangeResolutionMode(phone, phone_state, "custom");
  EXPECT_EQ(phone.screen.unit, "physical");
  ChangeResolutionMode(phone, phone_state, "real");
  EXPECT_FALSE(phone.screen.unit.has_value());
  EXPECT_FALSE(phone.screen.value.has_value());
}

TEST_F(DeviceTabTest, DeviceTemplateTextParts) {
  DeviceDetails d;
  d.Chip = "M3 Pro";
  d.CPUCores = 12;
  d.GPUCores = 18;
  d.PhysicalMemoryGB = 36;
  d.NativeWidthPx = 3024;
  d.NativeHeightPx = 1964;
  EXPECT_EQ(DeviceTemplateText(d),
            "M3 Pro · 12 CPU cores · 18 GPU cores · 36 GB RAM · Physical resolution 3024 × 1964");
  d.DisplayKind = "external";
  EXPECT_EQ(DeviceTemplateText(d), "M3 Pro · 12 CPU cores · 18 GPU cores · 36 GB RAM · External display");
  EXPECT_EQ(DeviceTemplateText(DeviceDetails{}), "No verified hardware details available");
}

TEST_F(DeviceTabTest, KernelRowsOncePerSupportedVersionNewestFirst) {
  const std::vector<std::string> candidates = {"150", "139", "148", "150", "151.0.2", "138.1"};
  auto rows = KernelRows("150", candidates, {"150"}, std::nullopt, "");
  std::vector<std::string> versions;
  for (const KernelRow& r : rows) versions.push_back(r.version);
  EXPECT_THAT(versions, ElementsAre("151.0.2", "150", "148"));
  EXPECT_TRUE(rows[1].current && rows[1].installed);
  // No catalog yet: everything counts as downloadable.
  EXPECT_TRUE(rows[0].downloadable && rows[2].downloadable);
  // A loaded catalog decides; an empty one allows nothing.
  rows = KernelRows("150", candidates, {"150"}, std::vector<std::string>{"148"}, "148");
  EXPECT_FALSE(rows[0].downloadable);
  EXPECT_TRUE(rows[2].downloadable && rows[2].installing);
  EXPECT_FALSE(rows[0].installing);
  rows = KernelRows("150", candidates, {"150"}, std::vector<std::string>{}, "");
  EXPECT_FALSE(rows[0].downloadable || rows[2].downloadable);
}

TEST_F(DeviceTabTest, PlatformChangesMoveTheFamilyBehindTheOthers) {
  using Keys = std::vector<std::string>;
  struct Case {
    const char* name;
    Keys got, want;
  };
  const Case cases[] = {
      {"family chosen", ToggleFamily({"macos:14", "linux:all"}, "windows"), {"macos:14", "linux:all", "windows:all"}},
      {"family removed", ToggleFamily({"macos:14", "linux:all", "macos:13"}, "macos"), {"linux:all"}},
      {"all on", ToggleAllVersions({"macos:14", "linux:all"}, "macos"), {"linux:all", "macos:all"}},
      {"all off", ToggleAllVersions({"macos:all", "linux:all"}, "macos"), {"linux:all"}},
      {"version added", ToggleVersion({"macos:14", "linux:all"}, "macos", "13"), {"linux:all", "macos:14", "macos:13"}},
      {"version removed", ToggleVersion({"macos:14", "macos:13"}, "macos", "14"), {"macos:13"}},
      {"over all", ToggleVersion({"windows:all", "linux:all"}, "windows", "10"), {"linux:all", "windows:10"}},
      {"last one",
       ToggleVersion({"windows:11", "windows:10", "windows:8.1", "windows:8"}, "windows", "7"),
       {"windows:all"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST_F(DeviceTabTest, UnavailableVersionReasonNamesTheKernel) {
  const auto text = [](const base::Error& e) { return e.message(); };
  // The kernel's own refusal comes first.
  EXPECT_THAT(UnavailableVersionReason("macos", "macOS", "12", "151", nullptr, text),
              ::testing::HasSubstr("Larkspire 151"));
  // Without one, the kernel version or "current" is named.
  const c::Binding none;
  EXPECT_EQ(UnavailableVersionReason("macos", "macOS", "12", "151", &none, text),
            "Chromium kernel 151 does not support macOS 12.");
  EXPECT_EQ(UnavailableVersionReason("ios", "iOS", "all", " ", &none, text),
            "Chromium kernel current does not support iOS all.");
}

}  // namespace
}  // namespace wrenmoor::gui::editor
