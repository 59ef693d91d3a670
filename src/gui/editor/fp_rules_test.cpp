#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "gui/editor/fp_device.h"
#include "gui/editor/fp_kernel_policy.h"
#include "gui/editor/larkfp.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui::editor {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class RulesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { locales::SetLocale("en"); }
};

c::Fingerprint Identity(std::string key, std::string kernel = "") {
  c::Fingerprint fp;
  fp.kernel.family = "larkspire";
  SetFingerprintOS(fp, key);
  if (!kernel.empty()) SetFingerprintKernelVersion(fp, kernel);
  return fp;
}

TEST_F(RulesTest, OSParts) {
  const struct {
    std::string key, family, version;
  } cases[] = {
      {"windows", "windows", "all"}, {"windows:", "windows", "all"}, {"macos:14", "macos", "14"}, {"", "", "all"},
      {"ios:17:1", "ios", "17:1"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(OSParts(tc.key), std::make_pair(tc.family, tc.version)) << tc.key;
  }
  EXPECT_EQ(FingerprintOS(c::Fingerprint{}), "");
  auto blank = Identity("macos:14");
  blank.identity.os_version = "  ";
  EXPECT_EQ(FingerprintOS(blank), "macos:all");
}

TEST_F(RulesTest, MobileScreenUnits) {
  const struct {
    std::int64_t w, h;
    double scale;
    std::int64_t pw, ph;
  } cases[] = {{390, 844, 3, 1170, 2532}, {393, 851, 2.75, 1081, 2341}};
  for (const auto& tc : cases) {
    auto fp = Identity("android:14");
    fp.screen.mode = "custom";
    fp.screen.value = c::Dimensions{tc.w, tc.h};
    fp.screen.device_scale = tc.scale;
    NormalizeMobileResolutionUnit(fp);
    EXPECT_EQ(fp.screen.value, (c::Dimensions{tc.pw, tc.ph}));
    EXPECT_EQ(fp.screen.unit, "physical");
    NormalizeMobileResolutionUnit(fp);  // physical already: unchanged
    EXPECT_EQ(fp.screen.value, (c::Dimensions{tc.pw, tc.ph}));
  }
  auto desktop = Identity("windows:11");
  desktop.screen.mode = "custom";
  desktop.screen.value = c::Dimensions{390, 844};
  desktop.screen.device_scale = 3;
  NormalizeMobileResolutionUnit(desktop);
  EXPECT_EQ(desktop.screen.value, (c::Dimensions{390, 844}));
}

TEST_F(RulesTest, EffectiveScreenResolution) {
  auto android = Identity("android:14");
  android.screen.mode = "custom";
  android.screen.value = c::Dimensions{1170, 2532};
  android.screen.unit = "physical";
  android.screen.device_scale = 3;
  EXPECT_EQ(EffectiveScreenResolution(android), (ScreenSize{390, 844, true}));

  auto real = Identity("windows:11");
  real.screen.mode = "real";
  real.screen.system_resolution = c::Dimensions{1920, 1080};
  EXPECT_FALSE(EffectiveScreenResolution(real).ok);

  auto preset = Identity("windows:11");
  preset.screen.mode = "preset";
  preset.screen.system_resolution = c::Dimensions{1536, 864};
  EXPECT_EQ(EffectiveScreenResolution(preset), (ScreenSize{1536, 864, true}));
  preset.screen.value = c::Dimensions{10000, 864};
  EXPECT_FALSE(EffectiveScreenResolution(preset).ok);
}

DeviceDetails Template(std::vector<HardwareOption> options) {
  DeviceDetails d;
  d.MarketingModel = "MacBook Pro";
  d.CPUCores = 10;
  d.GPUCores = 16;
  d.PhysicalMemoryGB = 32;
  d.HardwareOptions = std::move(options);
  return d;
}

TEST_F(RulesTest, HardwareOptionChoices) {
  const HardwareOption a{"A", 10, 16, 32, 16};
  const HardwareOption b{"B", 12, 16, 32, 16};
  const HardwareOption cc{"C", 10, 20, 32, 16};
  const HardwareOption d{"D", 8, 8, 16, 8};
  auto all = Template({b, cc, a, d});
  EXPECT_EQ(HardwareOptionForPhysicalMemory(&all, 32), a);
  auto without_a = Template({b, cc});
  EXPECT_EQ(HardwareOptionForPhysicalMemory(&without_a, 32), cc);  // score 1 before score 2
  EXPECT_EQ(HardwareOptionForPhysicalMemory(&all, 64), std::nullopt);
  EXPECT_EQ(HardwareOptionForPhysicalMemory(nullptr, 32), std::nullopt);
  EXPECT_EQ(HardwareOptionForPhysicalMemory(&all, 0), std::nullopt);

  // Cores: the memory closest to the template's first.
  auto cores = Template({HardwareOption{"far", 10, 16, 64, 32}, HardwareOption{"near", 10, 20, 32, 16}});
  EXPECT_EQ(HardwareOptionForCPUCores(&cores, 10)->ProfileID, "near");

  DeviceDetails eight;
  eight.CPUCores = 8;
  eight.PhysicalMemoryGB = 16;
  eight.HardwareOptions = {{"x", 8, 0, 16, 8}, {"y", 10, 0, 16, 8}, {"z", 10, 0, 24, 8}};
  EXPECT_THAT(CPUCoreOptions(&eight), ElementsAre(8, 10));
  EXPECT_THAT(PhysicalMemoryOptions(&eight), ElementsAre(16, 24));
  eight.CPUCores = 0;
  EXPECT_TRUE(CPUCoreOptions(&eight).empty());
}

TEST_F(RulesTest, MacHardwareSelection) {
  auto mac = Identity("macos:14");
  mac.hardware.cpu_cores = 6;
  mac.hardware.cpu_cores_mode = "custom";
  mac.hardware.memory_gb = 16;
  mac.hardware.memory_mode = "custom";
  EXPECT_EQ(MacHardwareSelectionError(nullptr, mac),
            "Apple silicon Mac CPU and memory fingerprints cannot use generic settings below 8. Regenerate the "
            "device configuration.");
  mac.hardware.cpu_cores = 8;
  mac.generation.profile_id = "mbp";
  auto details = Template({HardwareOption{"mbp", 8, 10, 16, 8}});
  EXPECT_EQ(MacHardwareSelectionError(&details, mac),
            "CPU/RAM values do not match the Mac device configuration. Regenerate it.");
  mac.hardware.memory_gb = 8;
  EXPECT_EQ(MacHardwareSelectionError(&details, mac), "");
  EXPECT_EQ(MacHardwareSelectionError(&details, Identity("windows:11")), "");

  auto marker = mac;
  marker.generation.profile_id = " explicit-webgl ";
  EXPECT_EQ(GenerationProfileConstraint(marker), "");
}

TEST_F(RulesTest, IOSLosesWhatItCannotEmulate) {
  auto ios = Identity("ios:17");
  ios.hardware.memory_gb = 4;
  ios.hardware.memory_mode = "custom";
  ios.identity.client_hints = c::ClientHints{};
  auto saved = SerializeLarkFingerprint(ios);
  EXPECT_FALSE(saved.hardware.memory_gb.has_value());
  EXPECT_EQ(saved.hardware.memory_mode, "real");
  EXPECT_FALSE(saved.identity.client_hints.has_value());

  c::Fingerprint ipad;
  ipad.identity.platform = "iPad";
  EXPECT_TRUE(IsIOSFingerprint(ipad));
  ipad.identity.platform = "iPad2";
  EXPECT_FALSE(IsIOSFingerprint(ipad));
}

TEST_F(RulesTest, SummaryOperatingSystem) {
  auto mac = Identity("macos:all");
  EXPECT_EQ(SummaryOperatingSystem(mac), "macOS (not generated)");
  mac.identity.resolved_system_version = "Mac OS X 14";
  EXPECT_EQ(SummaryOperatingSystem(mac), "macOS 14");
  EXPECT_EQ(SummaryOperatingSystem(Identity("windows:11")), "Windows 11");
  EXPECT_EQ(SummaryOperatingSystem(Identity("linux:all")), "Linux");
  EXPECT_EQ(SummaryOperatingSystem(c::Fingerprint{}), "Awaiting generation");
  EXPECT_EQ(SummaryOperatingSystem(Identity("beos:5")), "Awaiting generation");
}

TEST_F(RulesTest, KernelVersionsReadAndWritten) {
  auto fp = Identity("windows:11");
  fp.kernel.major = 148;
  EXPECT_EQ(FingerprintKernelVersion(fp), "148");
  EXPECT_EQ(FingerprintKernelVersion(c::Fingerprint{}), "");

  fp.kernel.selected_version = "150.0.7000.12";
  fp.kernel.full_version = "150.0.7000.12";
  fp.kernel.revision = "r1";
  fp.kernel.host_os = "linux";
  SetFingerprintKernelVersion(fp, "150.0.7000.12");
  EXPECT_EQ(fp.kernel.full_version, "150.0.7000.12");
  SetFingerprintKernelVersion(fp, "151.0.1.2");
  EXPECT_EQ(fp.kernel.full_version, "");
  EXPECT_EQ(fp.kernel.revision, "");
  EXPECT_EQ(fp.kernel.host_os, "linux");
  EXPECT_EQ(fp.kernel.major, 151);
}

TEST_F(RulesTest, KernelVersionPolicy) {
  EXPECT_EQ(KernelVersionError("139.0.1.2"), "Chrome 139 is no longer supported. Choose another kernel.");
  EXPECT_EQ(KernelVersionError("abc"), "Select a valid Chromium kernel version.");
  EXPECT_EQ(KernelVersionError("150"), "Select a valid Chromium kernel version.");
  EXPECT_LT(CompareVersions("150.0.7", "150.0.10"), 0);
  EXPECT_EQ(CompareVersions("150", "150.0"), 0);
  EXPECT_GT(CompareVersions("151.x", "150.9"), 0);
  EXPECT_EQ(LeadingInt("16 GB"), 16);
  EXPECT_EQ(LeadingInt("GB"), 0);
}

TEST_F(RulesTest, CompatibleSystemVersions) {
  const struct {
    std::string key, kernel;
    bool want;
  } cases[] = {
      {"macos:12", "150", true},    {"macos:12", "151", false},  {"ios:17", "148", true},
      {"ios:17", "149", false},     {"linux:all", "150", true},  {"linux:all", "160.0.1.2", true},
      {"windows:11", "139", false}, {"macos:all", "139", false}, {"windows:7", "150", false},
      {"windows:all", "150", true}, {"android:9", "150", false}, {"android:10", "150", true},
      {"beos:all", "150", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(IsCompatibleSystemVersion(tc.key, tc.kernel), tc.want) << tc.key << " with " << tc.kernel;
  }
}

TEST_F(RulesTest, SystemVersionCandidatesAndChoice) {
  EXPECT_THAT(*SystemVersionCandidates("windows:all", "150"), UnorderedElementsAre("Windows 11", "Windows 10"));
  EXPECT_THAT(*SystemVersionCandidates("linux:all", "150"), ElementsAre("Linux"));
  EXPECT_THAT(*SystemVersionCandidates("macos:12", "151"), ElementsAre());
  EXPECT_THAT(*SystemVersionCandidates("macos:12", "abc"), ElementsAre("Mac OS X 12"));
  EXPECT_EQ(SystemVersionCandidates("beos:all", "150").error().message(), "Unsupported operating system: beos:all");

  auto fp = Identity("windows:all", "150");
  fp.identity.resolved_system_version = "Windows 10";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(*ChooseSystemVersion(true, fp), "Windows 10");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) seen.insert(*ChooseSystemVersion(false, fp));
  EXPECT_THAT(seen, UnorderedElementsAre("Windows 11", "Windows 10"));

  auto none = Identity("macos:12", "151");
  EXPECT_EQ(ChooseSystemVersion(false, none).error().message(),
            "Operating system macos:12 is incompatible with Chromium 151. Select a supported system version or "
            "kernel.");
}

TEST_F(RulesTest, KernelMismatch) {
  auto plain = [](const base::Error& err) { return "error: " + err.message(); };
  EXPECT_EQ(KernelMismatch(Identity("macos:12"), nullptr, plain), "");
  EXPECT_EQ(KernelMismatch(Identity("macos:12", "151"), nullptr, plain),
            "Operating system macos:12 is incompatible with Chromium 151. Select another combination.");
  // A compatible target whose identity was not generated for it: the
  // family's validator speaks, through the shell's error text.
  auto mac_ua = Identity("windows:11", "150");
  EXPECT_EQ(KernelMismatch(mac_ua, nullptr, plain), "");
  mac_ua.identity.user_agent =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/150.0.0.0 "
      "Safari/537.36";
  EXPECT_THAT(KernelMismatch(mac_ua, nullptr, plain), ::testing::StartsWith("error: "));

  auto unknown = Identity("windows:11", "150");
  unknown.kernel.family = "quill";
  auto binding = GuiBinding("larkspire");
  ASSERT_TRUE(binding.has_value());
  EXPECT_FALSE(GuiBinding("quill").has_value());
  EXPECT_THAT(KernelMismatch(unknown, nullptr, plain), ::testing::StartsWith("error: "));
}

TEST_F(RulesTest, GenerationSelection) {
  auto specific = Identity("macos:all");
  specific.identity.os_selection_mode = "range";
  specific.identity.os_candidates = c::Texts{"windows:7", "macos:all"};
  auto refused = ResolveGenerationSelection({"150.0.1.2"}, false, nullptr, specific);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Operating systems windows:7 are incompatible with Chromium 150.0.1.2. Change the system versions or "
            "kernel.");

  auto range = Identity("macos:all");
  range.identity.os_selection_mode = "range";
  range.identity.os_candidates = c::Texts{"windows:all", "macos:all", "beos:all", "windows:all"};
  int windows = 0;
  constexpr int kRuns = 400;
  for (int i = 0; i < kRuns; ++i) {
    auto picked = ResolveGenerationSelection({"139", "150.0.1.2", "148"}, false, nullptr, range);
    ASSERT_TRUE(picked.has_value()) << picked.error().message();
    EXPECT_EQ(picked->kernel.selected_version, "150.0.1.2");
    EXPECT_EQ(picked->identity.os_candidates, range.identity.os_candidates);
    if (picked->identity.os == "windows") {
      ++windows;
      EXPECT_THAT(*picked->identity.os_version, ::testing::AnyOf("11", "10"));
      EXPECT_EQ(picked->identity.platform, "Win32");
    } else {
      EXPECT_EQ(picked->identity.os, "macos");
      EXPECT_TRUE(IsCompatibleSystemVersion(FingerprintOS(*picked), "150.0.1.2"));
    }
  }
  // Each family is picked half of the time, whatever its number of versions
  // (7 standard deviations either side).
  EXPECT_GT(windows, kRuns / 2 - 70);
  EXPECT_LT(windows, kRuns / 2 + 70);

  // Pinned: only the fingerprint's own key.
  auto pinned = ResolveGenerationSelection({"150"}, true, nullptr, Identity("linux:all"));
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(FingerprintOS(*pinned), "linux:all");
  EXPECT_EQ(pinned->identity.platform, "Linux x86_64");

  EXPECT_EQ(ResolveGenerationSelection({}, true, nullptr, Identity("linux:all")).error().message(),
            "Select a Chromium kernel version first.");
  EXPECT_EQ(ResolveGenerationSelection({}, true, nullptr, Identity("beos:all")).error().message(),
            "No valid operating system candidates.");
  auto old_mac = Identity("macos:all", "160");
  old_mac.identity.os_selection_mode = "single";
  for (int i = 0; i < 20; ++i) {
    auto picked = ResolveGenerationSelection({}, false, nullptr, old_mac);
    ASSERT_TRUE(picked.has_value());
    EXPECT_NE(picked->identity.os_version, "12");  // macOS 12 ends with kernel 150
  }
}

TEST_F(RulesTest, DeviceDetailsOfGeneratorFacts) {
  EXPECT_FALSE(DeviceDetailsOf(std::nullopt).has_value());
  c::DeviceDetails blank;
  blank.marketing_model = "  ";
  EXPECT_FALSE(DeviceDetailsOf(blank).has_value());
  c::DeviceDetails d;
  d.marketing_model = " MacBook Air ";
  d.chip = " M2 ";
  d.cpu_cores = 8;
  d.hardware_options = std::vector<c::HardwareOption>{{"a", 8, std::nullopt, 16, 8}};
  auto out = DeviceDetailsOf(d);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->MarketingModel, "MacBook Air");
  EXPECT_EQ(out->Chip, "M2");
  EXPECT_EQ(out->GPUCores, 0);
  EXPECT_EQ(out->HardwareOptions, (std::vector<HardwareOption>{{"a", 8, 0, 16, 8}}));
}

}  // namespace
}  // namespace wrenmoor::gui::editor
