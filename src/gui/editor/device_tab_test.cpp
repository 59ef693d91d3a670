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

}  // namespace
}  // namespace wrenmoor::gui::editor
