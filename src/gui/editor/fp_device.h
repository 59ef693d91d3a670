// Rules about the emulated device that the editor's model, tabs, summary and
// save step share: OS keys, what iOS cannot emulate, mobile screen units, the
// screen size in effect, the hardware of Mac identities and the capacity
// choices of a device template.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chromium/fingerprint.h"

namespace wrenmoor::gui::editor {

namespace c = chromium;

// One capacity variant of a device template.
struct HardwareOption {
  std::string ProfileID;
  std::int64_t CPUCores = 0;
  std::int64_t GPUCores = 0;
  std::int64_t PhysicalMemoryGB = 0;
  std::int64_t BrowserMemoryGB = 0;  // what the browser reports
  friend bool operator==(const HardwareOption&, const HardwareOption&) = default;
};

// The facts of a device template as the editor shows them; absent numbers
// are 0.
struct DeviceDetails {
  std::string MarketingModel;
  std::string Chip;
  std::int64_t CPUCores = 0;
  std::int64_t GPUCores = 0;
  std::int64_t PhysicalMemoryGB = 0;
  std::string DisplayKind;
  std::int64_t NativeWidthPx = 0;
  std::int64_t NativeHeightPx = 0;
  std::string DetailSource;
  std::vector<HardwareOption> HardwareOptions;
  friend bool operator==(const DeviceDetails&, const DeviceDetails&) = default;
};

// An OS key "family:version" as (family, version); a missing or empty
// version is "all".
std::pair<std::string, std::string> OSParts(std::string_view key);

bool IsMobileOS(const c::Fingerprint& fp);
bool IsIOSFingerprint(const c::Fingerprint& fp);
// For iOS: no memory figure (its mode "real") and no Client Hints.
c::Fingerprint WithoutUnavailableIOSFields(c::Fingerprint fp);
// Stores a mobile screen size in physical pixels once the device scale is
// known.
void NormalizeMobileResolutionUnit(c::Fingerprint& fp);

struct ScreenSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool ok = false;
  friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

// The size in CSS pixels the launched browser reports; not ok when the mode
// gives no fixed size or the size is outside 1..9999.
ScreenSize EffectiveScreenResolution(const c::Fingerprint& fp);

// The hardware template the identity was generated from, or "".
std::string GenerationProfileConstraint(const c::Fingerprint& fp);
// Why a Mac identity's cores and memory cannot be saved, or "".
std::string MacHardwareSelectionError(const DeviceDetails* details, const c::Fingerprint& fp);
// Whether the installed kernel's full version still has to be verified.
bool NeedsInstalledKernelVersionCheck(const c::Fingerprint& fp);

// The capacities a template offers, ascending; empty without a template
// figure.
std::vector<std::int64_t> PhysicalMemoryOptions(const DeviceDetails* details);
std::vector<std::int64_t> CPUCoreOptions(const DeviceDetails* details);
// The variant picked when the user chooses a memory size or a core count.
std::optional<HardwareOption> HardwareOptionForPhysicalMemory(const DeviceDetails* details, std::int64_t memory_gb);
std::optional<HardwareOption> HardwareOptionForCPUCores(const DeviceDetails* details, std::int64_t cores);

// "macOS 14", "Windows (not generated)", "Linux", "Awaiting generation".
std::string SummaryOperatingSystem(const c::Fingerprint& fp);
// "Based on WebGL", "Disabled" or "Real".
std::string WebGPUSummary(const c::Fingerprint& fp);

}  // namespace wrenmoor::gui::editor
