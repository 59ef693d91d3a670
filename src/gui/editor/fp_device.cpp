#include "gui/editor/fp_device.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/strings.h"
#include "gui/editor/fp_kernel_policy.h"
#include "gui/editor/fpdata.h"
#include "locales/messages.h"

namespace wrenmoor::gui::editor {
namespace {

std::string_view TextOr(const c::Opt<std::string>& v) { return v ? std::string_view(*v) : std::string_view(); }

std::int64_t IntOr(const c::Opt<std::int64_t>& v) { return v.value_or(0); }

// The template's figures with the option's, ascending and without repeats.
std::vector<std::int64_t> Options(const DeviceDetails* details, std::int64_t HardwareOption::*field, std::int64_t own) {
  if (!details || own == 0) return {};
  std::vector<std::int64_t> out{own};
  for (const auto& o : details->HardwareOptions) out.push_back(o.*field);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::pair<std::string, std::string> OSParts(std::string_view key) {
  const std::size_t colon = key.find(':');
  if (colon != std::string_view::npos && colon + 1 < key.size()) {
    return {std::string(key.substr(0, colon)), std::string(key.substr(colon + 1))};
  }
  return {std::string(key.substr(0, colon)), "all"};
}

bool IsMobileOS(const c::Fingerprint& fp) {
  const std::string_view os = TextOr(fp.identity.os);
  return os == "android" || os == "ios";
}

bool IsIOSFingerprint(const c::Fingerprint& fp) {
  return TextOr(fp.identity.os) == "ios" || (fp.identity.platform && IsIOSDeviceName(*fp.identity.platform));
}

c::Fingerprint WithoutUnavailableIOSFields(c::Fingerprint fp) {
  if (!IsIOSFingerprint(fp)) return fp;
  fp.hardware.memory_gb.reset();
  fp.hardware.memory_mode = "real";
  fp.identity.client_hints.reset();
  return fp;
}

void NormalizeMobileResolutionUnit(c::Fingerprint& fp) {
  if (!IsMobileOS(fp)) return;
  auto& s = fp.screen;
  const std::string_view mode = TextOr(s.mode);
  if (mode == "preset") {
    if (s.value) s.unit = "physical";
    return;
  }
  if (mode != "custom") return;
  if (TextOr(s.unit) == "physical" || !s.value || !s.device_scale || !(*s.device_scale > 0)) return;
  const double scale = *s.device_scale;
  s.value = c::Dimensions{static_cast<std::int64_t>(std::ceil(static_cast<double>(s.value->width) * scale)),
                          static_cast<std::int64_t>(std::ceil(static_cast<double>(s.value->height) * scale))};
  s.unit = "physical";
}

ScreenSize EffectiveScreenResolution(const c::Fingerprint& fp) {
  const auto& s = fp.screen;
  const std::string_view mode = TextOr(s.mode);
  const bool mobile = IsMobileOS(fp);
  if (mode != "custom" && mode != "preset" && !(mode == "real" && mobile)) return {};
  const bool use_value = mode == "custom" || (mode == "preset" && s.value);
  const auto& dims = use_value ? s.value : s.system_resolution;
  if (!dims) return {};
  std::int64_t width = dims->width;
  std::int64_t height = dims->height;
  if (mobile && use_value && (mode == "preset" || TextOr(s.unit) == "physical")) {
    const double scale = s.device_scale.value_or(0);
    if (scale > 0) {
      width = static_cast<std::int64_t>(std::floor(static_cast<double>(width) / scale));
      height = static_cast<std::int64_t>(std::floor(static_cast<double>(height) / scale));
    }
  }
  if (width < 1 || width > 9999 || height < 1 || height > 9999) return {};
  return {width, height, true};
}

std::string GenerationProfileConstraint(const c::Fingerprint& fp) {
  const std::string_view id = base::TrimSpace(TextOr(fp.generation.profile_id));
  if (id == "preserved-identity" || id == "explicit-webgl") return "";
  return std::string(id);
}

std::string MacHardwareSelectionError(const DeviceDetails* details, const c::Fingerprint& fp) {
  if (TextOr(fp.identity.os) != "macos") return "";
  const auto& h = fp.hardware;
  const std::int64_t cpu = IntOr(h.cpu_cores);
  const std::int64_t mem = IntOr(h.memory_gb);
  const bool custom_cpu = TextOr(h.cpu_cores_mode) == "custom";
  const bool custom_mem = TextOr(h.memory_mode) == "custom";
  if ((custom_cpu && cpu < 8) || (custom_mem && mem < 8)) {
    return locales::LarkfpAppleSiliconMacCPUAndMemoryFingerprintsCannotUse();
  }
  if (!details) return "";
  const std::string profile = GenerationProfileConstraint(fp);
  for (const auto& o : details->HardwareOptions) {
    if (o.ProfileID != profile) continue;
    if ((custom_cpu && cpu != o.CPUCores) || (custom_mem && mem != o.BrowserMemoryGB)) {
      return locales::LarkfpCPURAMValuesDoNotMatchTheMacDevice();
    }
  }
  return "";
}

bool NeedsInstalledKernelVersionCheck(const c::Fingerprint& fp) {
  if (TextOr(fp.generation.source) != "local" || IsIOSFingerprint(fp)) return false;
  const auto& hints = fp.identity.client_hints;
  return !hints || TextOr(hints->ua_full_version).empty();
}

std::vector<std::int64_t> PhysicalMemoryOptions(const DeviceDetails* details) {
  return Options(details, &HardwareOption::PhysicalMemoryGB, details ? details->PhysicalMemoryGB : 0);
}

std::vector<std::int64_t> CPUCoreOptions(const DeviceDetails* details) {
  return Options(details, &HardwareOption::CPUCores, details ? details->CPUCores : 0);
}

std::optional<HardwareOption> HardwareOptionForPhysicalMemory(const DeviceDetails* details, std::int64_t memory_gb) {
  if (!details || memory_gb <= 0) return std::nullopt;
  std::vector<HardwareOption> candidates;
  for (const auto& o : details->HardwareOptions) {
    if (o.PhysicalMemoryGB == memory_gb) candidates.push_back(o);
  }
  auto score = [&](const HardwareOption& o) {
    int s = 0;
    if (details->CPUCores != 0 && details->CPUCores != o.CPUCores) s += 2;
    if (details->GPUCores != 0 && details->GPUCores != o.GPUCores) s += 1;
    return s;
  };
  std::stable_sort(candidates.begin(), candidates.end(), [&](const HardwareOption& a, const HardwareOption& b) {
    const int sa = score(a);
    const int sb = score(b);
    if (sa != sb) return sa < sb;
    return a.ProfileID < b.ProfileID;
  });
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

std::optional<HardwareOption> HardwareOptionForCPUCores(const DeviceDetails* details, std::int64_t cores) {
  if (!details || cores <= 0) return std::nullopt;
  std::vector<HardwareOption> candidates;
  for (const auto& o : details->HardwareOptions) {
    if (o.CPUCores == cores) candidates.push_back(o);
  }
  auto distance = [&](const HardwareOption& o) {
    return details->PhysicalMemoryGB == 0 ? 0 : std::llabs(o.PhysicalMemoryGB - details->PhysicalMemoryGB);
  };
  auto gpu_differs = [&](const HardwareOption& o) {
    return details->GPUCores != 0 && details->GPUCores != o.GPUCores ? 1 : 0;
  };
  std::stable_sort(candidates.begin(), candidates.end(), [&](const HardwareOption& a, const HardwareOption& b) {
    if (distance(a) != distance(b)) return distance(a) < distance(b);
    if (gpu_differs(a) != gpu_differs(b)) return gpu_differs(a) < gpu_differs(b);
    if (a.PhysicalMemoryGB != b.PhysicalMemoryGB) return a.PhysicalMemoryGB < b.PhysicalMemoryGB;
    return a.ProfileID < b.ProfileID;
  });
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

std::string SummaryOperatingSystem(const c::Fingerprint& fp) {
  const auto [family, version] = OSParts(FingerprintOS(fp));
  const OSFamily* f = FindOSFamily(family);
  if (!f) return locales::ProfileFormViewAwaitingGeneration();
  const std::string label(f->label);
  if (family == "linux") return label;
  if (version != "all") return label + " " + version;
  const std::string prefix = std::string(UserAgentOSName(family)) + " ";
  const std::string_view resolved = TextOr(fp.identity.resolved_system_version);
  if (resolved.starts_with(prefix)) return label + " " + std::string(resolved.substr(prefix.size()));
  return locales::LarkfpNotGenerated(label);
}

std::string WebGPUSummary(const c::Fingerprint& fp) {
  const auto mode = c::EffectiveWebGPU(fp.gpu).mode;
  if (mode == "webgl") return locales::FpdataBasedOnWebGL();
  if (mode == "disabled") return locales::ProfilesWebrtcDisabled();
  return locales::ProfilesRealValue();
}

}  // namespace wrenmoor::gui::editor
