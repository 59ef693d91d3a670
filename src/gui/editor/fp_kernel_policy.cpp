#include "gui/editor/fp_kernel_policy.h"

#include <algorithm>
#include <limits>
#include <random>

#include "base/random.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "gui/editor/fpdata.h"
#include "kernels/larkspire/kernel.h"
#include "kernelversion/major.h"
#include "kernelversion/supported.h"
#include "locales/messages.h"

namespace wrenmoor::gui::editor {
namespace {

// Uniform choices from the kernel's secure source; safe from any thread.
struct SystemRandom {
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() const {
    result_type v = 0;
    base::RandomBytes(&v, sizeof v);
    return v;
  }
};

std::size_t RandomIndex(std::size_t n) {
  SystemRandom random;
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
}

template <class T>
void Shuffle(std::vector<T>& items) {
  SystemRandom random;
  std::shuffle(items.begin(), items.end(), random);
}

std::string_view TextOr(const c::Opt<std::string>& v) { return v ? std::string_view(*v) : std::string_view(); }

c::Target TargetOf(const c::Fingerprint& fp) {
  c::Target target;
  target.kernel = fp.kernel;
  target.os = std::string(TextOr(fp.identity.os));
  const std::string_view version = TextOr(fp.identity.os_version);
  target.os_version = version == "all" ? "" : std::string(version);
  return target;
}

// The versions of the family's table row without "all".
std::vector<std::string> ConcreteVersions(const OSFamily& family) {
  std::vector<std::string> out;
  for (std::string_view v : family.versions) {
    if (v != "all") out.emplace_back(v);
  }
  return out;
}

std::string Key(std::string_view family, std::string_view version) {
  return std::string(family) + ":" + std::string(version);
}

}  // namespace

std::string FingerprintOS(const c::Fingerprint& fp) {
  if (!fp.identity.os) return "";
  std::string_view version = TextOr(fp.identity.os_version);
  if (base::TrimSpace(version).empty()) version = "all";
  return Key(*fp.identity.os, version);
}

void SetFingerprintOS(c::Fingerprint& fp, std::string_view key) {
  auto [family, version] = OSParts(key);
  fp.identity.os = std::move(family);
  fp.identity.os_version = std::move(version);
}

std::string FingerprintKernelVersion(const c::Fingerprint& fp) {
  if (!fp.kernel.selected_version.empty()) return fp.kernel.selected_version;
  if (fp.kernel.major > 0) return std::to_string(fp.kernel.major);
  return "";
}

void SetFingerprintKernelVersion(c::Fingerprint& fp, std::string_view version) {
  if (version != fp.kernel.selected_version) {
    fp.kernel.full_version.clear();
    fp.kernel.revision.clear();
    fp.kernel.release_date = 0;
  }
  fp.kernel.selected_version = std::string(version);
  fp.kernel.major = kernelversion::Major(version);
}

base::Result<c::Binding> GuiBinding(std::string_view family) {
  // The families' services are stateless and the editor gives them no
  // installation roots, so one registry serves every caller.
  static c::Registry registry;
  static const base::Error registration = registry.Register(kernels::larkspire::NewBinding());
  if (registration) return base::Fail(registration);
  return registry.Lookup(family);
}

c::Capabilities GuiCapabilities(const c::Fingerprint& fp, const c::Binding* binding) {
  c::Binding own;
  if (!binding) {
    auto found = GuiBinding(fp.kernel.family);
    if (!found) return {};
    own = *std::move(found);
    binding = &own;
  }
  if (!binding->kernel) return {};
  auto capabilities = binding->kernel->Capabilities(TargetOf(fp));
  return capabilities ? *std::move(capabilities) : c::Capabilities{};
}

std::string FeatureSupport(const c::Capabilities& capabilities, std::string_view feature) {
  if (!capabilities.features) return "";
  auto it = capabilities.features->find(std::string(feature));
  return it == capabilities.features->end() ? "" : it->second.support;
}

std::optional<DeviceDetails> DeviceDetailsOf(const std::optional<c::DeviceDetails>& details) {
  if (!details || base::TrimSpace(TextOr(details->marketing_model)).empty()) return std::nullopt;
  DeviceDetails out;
  out.MarketingModel = std::string(base::TrimSpace(TextOr(details->marketing_model)));
  out.Chip = std::string(base::TrimSpace(TextOr(details->chip)));
  out.CPUCores = details->cpu_cores.value_or(0);
  out.GPUCores = details->gpu_cores.value_or(0);
  out.PhysicalMemoryGB = details->physical_memory_gb.value_or(0);
  out.DisplayKind = std::string(TextOr(details->display_kind));
  out.NativeWidthPx = details->native_width_px.value_or(0);
  out.NativeHeightPx = details->native_height_px.value_or(0);
  out.DetailSource = std::string(TextOr(details->detail_source));
  if (details->hardware_options) {
    for (const auto& o : *details->hardware_options) {
      out.HardwareOptions.push_back(
          {o.profile_id, o.cpu_cores, o.gpu_cores.value_or(0), o.physical_memory_gb, o.browser_memory_gb});
    }
  }
  return out;
}

std::string KernelVersionError(std::string_view version) {
  const std::int64_t major = kernelversion::Major(version);
  if (major == 0 || major >= 140) return locales::ProfileFormSelectAValidLarkspireKernelVersion();
  return locales::KernelVersionUnsupported(major);
}

std::int64_t LeadingInt(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n == 0) return 0;
  auto parsed = base::ParseInt(text.substr(0, n));
  return parsed ? *parsed : std::numeric_limits<std::int64_t>::max();
}

std::int64_t CompareVersions(std::string_view a, std::string_view b) {
  const auto pa = base::Split(a, ".");
  const auto pb = base::Split(b, ".");
  auto part = [](const std::vector<std::string>& parts, std::size_t i) -> std::int64_t {
    if (i >= parts.size()) return 0;
    auto v = base::ParseInt(parts[i]);
    return v ? *v : 0;
  };
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::int64_t x = part(pa, i);
    const std::int64_t y = part(pb, i);
    if (x != y) return x - y;
  }
  return 0;
}

bool IsCompatibleSystemVersion(std::string_view key, std::string_view kernel, const c::Binding* binding) {
  const auto [family, version] = OSParts(key);
  const OSFamily* f = FindOSFamily(family);
  if (!kernelversion::Supported(kernel) || !f) return false;
  if (version == "all" && family != "linux") {
    for (const auto& v : ConcreteVersions(*f)) {
      if (IsCompatibleSystemVersion(Key(family, v), kernel, binding)) return true;
    }
    return false;
  }
  c::Fingerprint fp;
  fp.kernel.family = binding && binding->kernel ? binding->kernel->ID() : std::string(c::kKernelLarkspire);
  SetFingerprintOS(fp, key);
  SetFingerprintKernelVersion(fp, kernel);
  c::Binding own;
  if (!binding) {
    auto found = GuiBinding(fp.kernel.family);
    if (!found) return false;
    own = *std::move(found);
    binding = &own;
  }
  if (!binding->kernel) return false;
  return binding->kernel->Capabilities(TargetOf(fp)).has_value();
}

base::Result<std::vector<std::string>> SystemVersionCandidates(std::string_view key, std::string_view kernel,
                                                               const c::Binding* binding) {
  const auto [family, version] = OSParts(key);
  const std::string name(UserAgentOSName(family));
  if (name.empty()) return base::Fail(base::Error::New(locales::LarkfpUnsupportedOperatingSystem(key)));
  const bool supported = kernelversion::Supported(kernel);
  std::vector<std::string> out;
  if (version == "all") {
    if (family == "linux") {
      out.push_back(name);
    } else if (const OSFamily* f = FindOSFamily(family)) {
      for (const auto& v : ConcreteVersions(*f)) {
        if (!supported || IsCompatibleSystemVersion(Key(family, v), kernel, binding)) out.push_back(name + " " + v);
      }
    }
    Shuffle(out);
    return out;
  }
  if (supported && !IsCompatibleSystemVersion(key, kernel, binding)) return out;
  out.push_back(name + " " + version);
  return out;
}

base::Result<std::string> ChooseSystemVersion(bool keep, const c::Fingerprint& fp, const c::Binding* binding) {
  const std::string os = FingerprintOS(fp);
  const std::string kernel = FingerprintKernelVersion(fp);
  auto candidates = SystemVersionCandidates(os, kernel, binding);
  if (!candidates) return base::Fail(candidates.error());
  if (keep && fp.identity.resolved_system_version) {
    const std::string& resolved = *fp.identity.resolved_system_version;
    if (std::find(candidates->begin(), candidates->end(), resolved) != candidates->end()) return resolved;
  }
  if (!candidates->empty()) return candidates->front();
  return base::Fail(
      base::Error::New(locales::LarkfpOperatingSystemIsIncompatibleWithLarkspireSelectASupported(os, kernel)));
}

std::string UnavailableVersionReason(std::string_view family, std::string_view label, std::string_view version,
                                     std::string_view kernel, const c::Binding* binding, const ErrorText& error_text) {
  c::Fingerprint fp;
  fp.kernel.family = "larkspire";
  SetFingerprintOS(fp, Key(family, version));
  SetFingerprintKernelVersion(fp, kernel);
  c::Binding own;
  if (!binding) {
    auto found = GuiBinding(fp.kernel.family);
    if (!found) return error_text(found.error());
    own = *std::move(found);
    binding = &own;
  }
  if (binding->kernel) {
    fp.kernel.family = binding->kernel->ID();
    auto capabilities = binding->kernel->Capabilities(TargetOf(fp));
    if (!capabilities) return error_text(capabilities.error());
  }
  const std::string current = base::TrimSpace(kernel).empty() ? locales::FpwidgetsCurrent() : std::string(kernel);
  return locales::FpwidgetsLarkspireKernelDoesNotSupport("", current, label, version);
}

std::string KernelMismatch(const c::Fingerprint& fp, const c::Binding* binding, const ErrorText& error_text) {
  if (fp.kernel.major == 0) return "";
  if (!IsCompatibleSystemVersion(FingerprintOS(fp), FingerprintKernelVersion(fp), binding)) {
    return locales::LarkfpOperatingSystemIsIncompatibleWithLarkspireSelectAnotherCombination(FingerprintOS(fp),
                                                                                             fp.kernel.major);
  }
  c::Binding own;
  if (!binding) {
    auto found = GuiBinding(fp.kernel.family);
    if (!found) return error_text(found.error());
    own = *std::move(found);
    binding = &own;
  }
  if (!binding->validator) return error_text(c::ErrInvalidBinding);
  if (auto err = binding->validator->ValidateUA(TargetOf(fp), fp)) return error_text(err);
  return "";
}

base::Result<c::Fingerprint> ResolveGenerationSelection(const std::vector<std::string>& installed, bool pinned,
                                                        const c::Binding* binding, const c::Fingerprint& fp) {
  std::string key = FingerprintOS(fp);
  if (base::TrimSpace(key).empty()) key = Key("macos", "all");

  std::vector<std::string> requested;
  if (!pinned && TextOr(fp.identity.os_selection_mode) == "range") {
    if (fp.identity.os_candidates && !fp.identity.os_candidates->empty()) {
      requested = *fp.identity.os_candidates;
    } else {
      for (const auto& f : OSFamilies()) requested.push_back(Key(f.id, "all"));
    }
  } else {
    requested.push_back(key);
  }

  std::vector<std::string> keys;
  std::vector<std::string> specific;
  for (const auto& k : requested) {
    const auto [family, version] = OSParts(k);
    if (!FindOSFamily(family) || std::find(keys.begin(), keys.end(), k) != keys.end()) continue;
    keys.push_back(k);
    if (version != "all") specific.push_back(k);
  }
  if (keys.empty()) return base::Fail(base::Error::New(locales::LarkfpNoValidOperatingSystemCandidates()));
  if (!specific.empty()) keys = specific;

  std::string kernel = FingerprintKernelVersion(fp);
  if (kernel.empty()) {
    const auto supported = kernelversion::SupportedNewestFirst(installed);
    if (!supported.empty()) kernel = supported.front();
  }
  if (kernel.empty()) return base::Fail(base::Error::New(locales::LarkfpSelectALarkspireKernelVersionFirst()));
  if (!kernelversion::Supported(kernel)) return base::Fail(base::Error::New(KernelVersionError(kernel)));

  std::vector<std::vector<std::string>> groups;
  std::vector<std::string> incompatible;
  for (const auto& k : keys) {
    const auto [family, version] = OSParts(k);
    std::vector<std::string> versions;
    if (version != "all" || family == "linux") {
      versions.push_back(version);
    } else {
      versions = ConcreteVersions(*FindOSFamily(family));
    }
    std::vector<std::string> group;
    for (const auto& v : versions) {
      if (IsCompatibleSystemVersion(Key(family, v), kernel, binding)) group.push_back(Key(family, v));
    }
    if (group.empty()) {
      incompatible.push_back(k);
    } else {
      groups.push_back(std::move(group));
    }
  }
  if (!specific.empty() && !incompatible.empty()) {
    return base::Fail(base::Error::New(locales::LarkfpOperatingSystemsAreIncompatibleWithLarkspireChangeTheSystem(
        base::Join(incompatible, "、"), kernel)));
  }
  if (groups.empty()) {
    return base::Fail(
        base::Error::New(locales::LarkfpTheSelectedOperatingSystemsAreIncompatibleWithLarkspireChange(kernel)));
  }
  const auto& group = groups[RandomIndex(groups.size())];
  const std::string& picked = group[RandomIndex(group.size())];
  c::Fingerprint out = c::CloneFingerprint(fp);
  SetFingerprintOS(out, picked);
  SetFingerprintKernelVersion(out, kernel);
  out.identity.platform = std::string(NavigatorPlatform(OSParts(picked).first));
  return out;
}

}  // namespace wrenmoor::gui::editor
