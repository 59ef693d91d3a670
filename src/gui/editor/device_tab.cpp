#include "gui/editor/device_tab.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "gui/editor/fpdata.h"
#include "kernelversion/supported.h"

#include "gui/editor/fp_kernel_policy.h"
#include "gui/editor/fp_values.h"
#include "locales/fingerprint_presets.h"
#include "locales/messages.h"

namespace wrenmoor::gui::editor {
namespace l = locales;
namespace {

std::string_view TextOr(const c::Opt<std::string>& v) { return v ? std::string_view(*v) : std::string_view(); }

double NumberOrZero(const c::Opt<std::int64_t>& v) {
  const double n = Num(v);
  return std::isfinite(n) ? n : 0;
}

bool MobileFamily(const c::Fingerprint& fp) {
  const std::string family = OSParts(FingerprintOS(fp)).first;
  return family == "android" || family == "ios";
}

std::string CPUChip(const c::Fingerprint& fp, double cores) {
  if (TextOr(fp.hardware.cpu_cores_mode) == "real") return l::ProfileFormTabsCurrentDevice();
  if (std::isfinite(cores) && cores > 0 && std::floor(cores) == cores) {
    return l::ProfileFormTabsCores2(static_cast<std::int64_t>(cores));
  }
  return l::ProfileFormTabsNotGenerated();
}

std::string RAMChip(const DeviceTabFrame& frame, const DeviceDetails* device, const c::Fingerprint& fp) {
  if (frame.os_family == "ios") return l::ProxiesUnavailable();
  if (TextOr(fp.hardware.memory_mode) == "real") return l::ProfileFormTabsCurrentDevice();
  if (frame.template_bound) return std::to_string(device->PhysicalMemoryGB) + " GB";
  if (std::isfinite(frame.memory) && frame.memory > 0) return ShortestDecimal(frame.memory) + " GB";
  return l::ProfileFormTabsNotGenerated();
}

HardwareChoice Choice(std::optional<HardwareOption> option, std::string error) {
  if (option) return {std::move(option), ""};
  return {std::nullopt, std::move(error)};
}

void MarkPhysical(c::Fingerprint& fp) {
  if (MobileFamily(fp)) fp.screen.unit = "physical";
}

}  // namespace

DeviceTabFrame DeviceTabFrameOf(const c::Fingerprint& copy, const DeviceDetails* device, const KernelLists& lists) {
  DeviceTabFrame f;
  f.os_family = OSParts(FingerprintOS(copy)).first;
  f.mobile = f.os_family == "android" || f.os_family == "ios";
  f.kernel_version = FingerprintKernelVersion(copy);
  f.versions.push_back(f.kernel_version);
  for (const auto* list : {&lists.ua_versions, &lists.installed, &lists.available}) {
    f.versions.insert(f.versions.end(), list->begin(), list->end());
  }
  if (f.os_family == "macos") {
    f.cpu_options = CPUCoreOptions(device);
    f.memory_options = PhysicalMemoryOptions(device);
    if (device) {
      const std::string profile = GenerationProfileConstraint(copy);
      for (const auto& o : device->HardwareOptions) {
        if (o.ProfileID == profile) f.matching = o;
      }
    }
  }
  const auto& hw = copy.hardware;
  f.cores = NumberOrZero(hw.cpu_cores);
  f.memory = NumberOrZero(hw.memory_gb);
  f.template_bound = device && device->PhysicalMemoryGB > 0 && TextOr(hw.cpu_cores_mode) == "custom" &&
                     TextOr(hw.memory_mode) == "custom" &&
                     (device->CPUCores == 0 || static_cast<double>(device->CPUCores) == f.cores) &&
                     (!f.matching || (f.cores == static_cast<double>(f.matching->CPUCores) &&
                                      f.memory == static_cast<double>(f.matching->BrowserMemoryGB)));
  f.randomize = copy.generation.randomize_on_launch.value_or(false);
  f.cpu_choice = f.template_bound && f.cpu_options.size() > 1;
  f.ram_choice = f.template_bound && f.memory_options.size() > 1;
  f.cpu_chip = CPUChip(copy, f.cores);
  f.ram_chip = RAMChip(f, device, copy);
  f.device_name_fixed = f.randomize && TextOr(hw.device_name_mode) != "real";
  f.mac_address_fixed = f.randomize && TextOr(hw.mac_address_mode) != "real";
  return f;
}

void WriteReset(c::Fingerprint& fp, const std::function<void(c::Fingerprint&)>& edit) {
  c::Fingerprint copy = c::CloneFingerprint(fp);
  edit(copy);
  const auto randomize = copy.generation.randomize_on_launch;
  copy.generation = {};
  copy.generation.randomize_on_launch = randomize;
  fp = std::move(copy);
}

void WriteSeedBlank(c::Fingerprint& fp, const std::function<void(c::Fingerprint&)>& edit) {
  c::Fingerprint copy = c::CloneFingerprint(fp);
  edit(copy);
  if (copy.generation.seed) copy.generation.seed = "";
  fp = std::move(copy);
}

HardwareChoice ChooseCPUCores(const DeviceDetails* device, std::string_view picked) {
  return Choice(HardwareOptionForCPUCores(device, LeadingInt(picked)),
                l::ProfileFormTabsThisCPUConfigurationIsNotSupportedByTheDevice());
}

HardwareChoice ChoosePhysicalMemory(const DeviceDetails* device, std::string_view picked) {
  return Choice(HardwareOptionForPhysicalMemory(device, LeadingInt(picked)),
                l::ProfileFormTabsThisRAMConfigurationIsNotSupportedByTheDevice());
}

void ChangeResolutionMode(c::Fingerprint& fp, ResolutionState& state, std::string_view mode) {
  const std::string shown = Str(fp.screen.mode);
  const std::string current = Str(fp.screen.value);
  const bool mobile = MobileFamily(fp);
  const bool physical = !mobile || shown == "preset" || TextOr(fp.screen.unit) == "physical";
  bool preset_match = false;
  if (physical) {
    for (const auto& p : locales::EmbeddedFingerprintPresets().Resolutions) {
      if (p.Value == current && !p.DisplayLabel().empty()) preset_match = true;
    }
  }
  const bool keep =
      (mode == "preset" && preset_match) || (mode == "custom" && shown == "preset" && !current.empty() && physical);
  fp.screen.mode = std::string(mode);
  fp.screen.value = keep ? DimensionsPointer(current) : std::nullopt;
  fp.screen.unit.reset();
  state.draft.reset();
  state.pending = mode == "preset" && !keep;
  if (mode != "real" && keep) MarkPhysical(fp);
}

void TypeResolution(c::Fingerprint& fp, ResolutionState& state, std::string_view text) {
  fp.screen.value = DimensionsPointer(text);
  fp.screen.unit.reset();
  state.draft = std::string(text);
  MarkPhysical(fp);
}

void PickResolutionPreset(c::Fingerprint& fp, ResolutionState& state, std::string_view value) {
  if (value.empty()) return;
  fp.screen.value = DimensionsPointer(value);
  fp.screen.unit.reset();
  state.draft.reset();
  state.pending = false;
  MarkPhysical(fp);
}

std::string PresetResolutionPlaceholder(const c::Fingerprint& fp, const ResolutionState& state) {
  if (state.pending || !fp.screen.system_resolution) return l::FpdataSelectAPresetResolution();
  static const RE2 separators("[_xX×]");
  std::string size = Str(fp.screen.system_resolution);
  RE2::GlobalReplace(&size, separators, " × ");
  return l::ProfileFormTabsMatchedToTheDeviceTemplate(size, MobileFamily(fp) ? " CSS" : "");
}

std::string DeviceTemplateText(const DeviceDetails& d) {
  std::vector<std::string> parts;
  if (!d.Chip.empty()) parts.push_back(d.Chip);
  if (d.CPUCores > 0) parts.push_back(l::FpwidgetsCPUCores(d.CPUCores));
  if (d.GPUCores > 0) parts.push_back(l::FpwidgetsGPUCores(d.GPUCores));
  if (d.PhysicalMemoryGB > 0) parts.push_back(std::to_string(d.PhysicalMemoryGB) + " GB RAM");
  if (d.DisplayKind == "external") {
    parts.push_back(l::FpwidgetsExternalDisplay());
  } else if (d.NativeWidthPx > 0 && d.NativeHeightPx > 0) {
    parts.push_back(l::FpwidgetsPhysicalResolution(std::to_string(d.NativeWidthPx), std::to_string(d.NativeHeightPx)));
  }
  if (parts.empty()) return l::FpwidgetsNoVerifiedHardwareDetailsAvailable();
  return base::Join(parts, " · ");
}

std::vector<KernelRow> KernelRows(std::string_view current, const std::vector<std::string>& candidates,
                                  const std::vector<std::string>& installed,
                                  const std::optional<std::vector<std::string>>& available,
                                  std::string_view installing) {
  const auto has = [](const std::vector<std::string>& list, const std::string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  std::vector<KernelRow> rows;
  for (const std::string& v : kernelversion::SupportedNewestFirst(candidates)) {
    rows.push_back({.version = v,
                    .current = v == current,
                    .installed = has(installed, v),
                    .downloadable = !available || has(*available, v),
                    .installing = !installing.empty() && v == installing});
  }
  return rows;
}

namespace {

bool InFamily(std::string_view key, std::string_view family) {
  return key.size() > family.size() && key.starts_with(family) && key[family.size()] == ':';
}

std::vector<std::string> WithFamily(const std::vector<std::string>& keys, std::string_view family,
                                    const std::vector<std::string>& own) {
  std::vector<std::string> out;
  for (const std::string& k : keys) {
    if (!InFamily(k, family)) out.push_back(k);
  }
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

std::vector<std::string> Own(const std::vector<std::string>& keys, std::string_view family) {
  std::vector<std::string> out;
  for (const std::string& k : keys) {
    if (InFamily(k, family)) out.push_back(k);
  }
  return out;
}

std::string AllKey(std::string_view family) { return std::string(family) + ":all"; }

}  // namespace

std::vector<std::string> ToggleFamily(const std::vector<std::string>& keys, std::string_view family) {
  if (!Own(keys, family).empty()) return WithFamily(keys, family, {});
  return WithFamily(keys, family, {AllKey(family)});
}

std::vector<std::string> ToggleAllVersions(const std::vector<std::string>& keys, std::string_view family) {
  const std::vector<std::string> own = Own(keys, family);
  const bool all = std::find(own.begin(), own.end(), AllKey(family)) != own.end();
  return WithFamily(keys, family, all ? std::vector<std::string>{} : std::vector<std::string>{AllKey(family)});
}

std::vector<std::string> ToggleVersion(const std::vector<std::string>& keys, std::string_view family,
                                       std::string_view version) {
  std::vector<std::string> own = Own(keys, family);
  if (std::find(own.begin(), own.end(), AllKey(family)) != own.end()) own.clear();
  const std::string key = std::string(family) + ":" + std::string(version);
  if (std::find(own.begin(), own.end(), key) == own.end()) {
    own.push_back(key);
  } else {
    std::erase(own, key);
  }
  std::size_t versions = 0;
  if (const OSFamily* f = FindOSFamily(family)) {
    for (std::string_view v : f->versions) versions += v == "all" ? 0 : 1;
  }
  if (versions > 0 && own.size() == versions) own = {AllKey(family)};
  return WithFamily(keys, family, own);
}

}  // namespace wrenmoor::gui::editor
