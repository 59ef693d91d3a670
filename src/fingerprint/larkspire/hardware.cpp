// The choice of the hardware template and its GPU, the grouping keys, the
// capacity candidates and the device details of a template.
#include <algorithm>
#include <tuple>

#include "base/strings.h"
#include "fingerprint/larkspire/generator_state.h"

namespace wrenmoor::fingerprint::larkspire {

namespace {

struct Tier {
  std::string_view name;
  std::uint64_t weight;
};
constexpr Tier kTiers[] = {
    {"integrated", 35}, {"entry", 20}, {"mainstream", 25}, {"performance", 15}, {"flagship", 5},
};

bool Present(std::span<const std::string_view> present, std::string_view tier) {
  return std::find(present.begin(), present.end(), tier) != present.end();
}

// Groups in order of first appearance, each keeping input order.
template <class KeyOf>
std::vector<Templates> GroupBy(const Templates& templates, KeyOf key_of) {
  using Key = decltype(key_of(*templates.front()));
  std::vector<Templates> groups;
  std::map<Key, std::size_t> index;
  for (const HardwareProfile* t : templates) {
    auto [it, added] = index.emplace(key_of(*t), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(t);
  }
  return groups;
}

}  // namespace

std::int64_t VisibleMemory(const HardwareProfile& hardware, std::int64_t kernel_major) {
  if (hardware.system == kWindows && hardware.memory > 8 && kernel_major < 150) return 8;
  return hardware.memory;
}

base::Result<std::map<std::string, std::string>> ClientHintConstraints(const FlatMap& request) {
  std::map<std::string, std::string> constraints;
  const FlatMap* value = Member(request, "client_hints");
  if (!value || value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty())) {
    return constraints;
  }
  FlatMap parsed;
  const FlatMap* hints = value;
  if (value->is_string()) {
    auto decoded = jsonutil::Parse(value->get_ref<const std::string&>());
    if (!decoded || !decoded->is_object()) {
      return base::Fail(Invalid("client_hints 必须为对象或 JSON 对象字符串"));
    }
    parsed = std::move(*decoded);
    hints = &parsed;
  } else if (!value->is_object()) {
    return base::Fail(Invalid("client_hints 必须为对象或 JSON 对象字符串"));
  }
  for (std::string_view name : {"model", "architecture", "bitness", "wow64"}) {
    const FlatMap* m = Member(*hints, name);
    if (!m) continue;
    if (m->is_string()) {
      constraints[std::string(name)] = m->get<std::string>();
    } else if (name == "wow64" && m->is_boolean()) {
      constraints[std::string(name)] = m->get<bool>() ? "1" : "";
    } else {
      return base::Fail(Invalid("client_hints.%s 必须为字符串", name));
    }
  }
  return constraints;
}

base::Error ChooseHardware(const FlatMap& request, Generator& g, bool constrained) {
  WRENMOOR_ASSIGN_OR_RETURN(std::string pin, TextValue(request, "generation_profile", false));
  WRENMOOR_ASSIGN_OR_RETURN(std::string exclude, TextValue(request, "exclude_generation_profile", false));
  WRENMOOR_ASSIGN_OR_RETURN(std::string renderer, TextValue(request, "exclude_renderer", false));
  if (!pin.empty() && !exclude.empty()) return Invalid("不能同时固定和排除同一个硬件模板");
  const Catalog& catalog = TheCatalog();
  const HardwareProfile* excluded = nullptr;
  if (!exclude.empty()) {
    excluded = catalog.FindHardware(exclude);
    if (!excluded || !CompatibleHardware(g, *excluded)) {
      return Invalid("当前硬件模板 %q 与所选操作系统或内核不兼容", exclude);
    }
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto constraints, ClientHintConstraints(request));
  const std::string& model = constraints["model"];
  const std::string& architecture = constraints["architecture"];

  Templates main, legacy;
  for (const auto& t : catalog.hardware) {
    if (!CompatibleHardware(g, t)) continue;
    if (!pin.empty() && t.id != pin) continue;
    if (excluded && (t.id == excluded->id ||
                     (!excluded->device_config_id.empty() && t.device_config_id == excluded->device_config_id))) {
      continue;
    }
    if (constrained || !pin.empty()) {
      if (!model.empty() && !base::EqualFold(model, t.model)) continue;
      if (!architecture.empty() && architecture != t.architecture) continue;
    }
    (pin.empty() && t.legacy_only ? legacy : main).push_back(&t);
  }
  if (main.empty() && pin.empty()) main = std::move(legacy);
  if (excluded && !renderer.empty()) {
    Templates kept;
    for (const HardwareProfile* t : main) {
      if (GPUOf(*t).unmasked_renderer != renderer) kept.push_back(t);
    }
    if (!kept.empty()) main = std::move(kept);
  }
  if (main.empty()) {
    if (!pin.empty()) return Invalid("硬件模板 %q 与当前操作系统、内核或 Client Hints 不兼容", pin);
    if (excluded) return Invalid("当前内核和操作系统没有其他兼容的设备模板");
    auto system_version = TextValue(request, "system_version", false);
    return Invalid("操作系统 %s 没有符合 model/architecture 约束的本地硬件模板",
                   system_version ? *system_version : std::string());
  }
  g.profile = SelectHardwareProfile(g, main);
  g.locked_profile = !pin.empty();
  return {};
}

const HardwareProfile* SelectHardwareProfile(const Generator& g, const Templates& candidates) {
  if (candidates.size() == 1) return candidates.front();
  Templates list = candidates;
  if (g.system == kWindows) list = SelectWindowsGPUGroup(g, list);
  if (g.system == kMac) {
    auto families = GroupMacHardwareFamilies(list);
    if (!families.empty()) list = std::move(families[Choose(g, "mac-hardware-family", families.size())]);
  }
  auto groups = GroupHardwareProfiles(list, g.major);
  const Templates& group = groups[Choose(g, "hardware-profile", groups.size())];
  return group[Choose(g, "hardware-profile-variant:" + group.front()->id, group.size())];
}

std::uint64_t WindowsTierWeight(std::span<const std::string_view> present) {
  std::uint64_t sum = 0;
  for (const auto& tier : kTiers) {
    if (Present(present, tier.name)) sum += tier.weight;
  }
  return sum;
}

std::string_view WindowsTier(std::uint64_t remainder, std::span<const std::string_view> present) {
  for (const auto& tier : kTiers) {
    if (!Present(present, tier.name)) continue;
    if (remainder < tier.weight) return tier.name;
    remainder -= tier.weight;
  }
  return {};
}

Templates SelectWindowsGPUGroup(const Generator& g, const Templates& candidates) {
  std::vector<std::string_view> present;
  for (const HardwareProfile* t : candidates) {
    const std::string& tier = GPUOf(*t).tier;
    if (!Present(present, tier)) present.push_back(tier);
  }
  const std::uint64_t weight = WindowsTierWeight(present);
  const std::string_view tier = WindowsTier(ChoiceNumber(g, "windows-gpu-tier") % weight, present);
  Templates tiered;
  for (const HardwareProfile* t : candidates) {
    if (GPUOf(*t).tier == tier) tiered.push_back(t);
  }
  auto groups = GroupBy(tiered, [](const HardwareProfile& t) { return std::string_view(GPUOf(t).DeviceGroup()); });
  return std::move(groups[Choose(g, "windows-gpu-group", groups.size())]);
}

std::vector<Templates> GroupHardwareProfiles(const Templates& templates, std::int64_t kernel_major) {
  if (templates.empty()) return {};
  return GroupBy(templates, [kernel_major](const HardwareProfile& t) {
    return std::tuple<std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
                      std::string_view, std::string_view, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                      double>(t.system, t.platform, t.architecture, t.model, GPUOf(t).DeviceGroup(), t.device_config_id,
                              t.fonts, t.cores, VisibleMemory(t, kernel_major), t.width, t.height, t.dpr);
  });
}

std::vector<Templates> GroupMacHardwareFamilies(const Templates& templates) {
  for (const HardwareProfile* t : templates) {
    if (t->device_config_id.empty() || !t->physical_device) return {};
  }
  if (templates.empty()) return {};
  return GroupBy(templates, [](const HardwareProfile& t) {
    return std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>(
        t.product_family_id, t.physical_device->marketing_model, t.physical_device->chip, GPUOf(t).DeviceGroup());
  });
}

Templates DeviceCapacityCandidates(const Generator& g, std::span<const HardwareProfile> templates) {
  const HardwareProfile& chosen = *g.profile;
  Templates out;
  for (const auto& t : templates) {
    if (t.architecture != chosen.architecture || !CompatibleHardware(g, t)) continue;
    if (!chosen.device_config_id.empty() && t.device_config_id != chosen.device_config_id) continue;
    if (g.system == kMac && chosen.device_config_id.empty() && t.id != chosen.id) continue;
    if (g.system == kWindows && GPUOf(t).DeviceGroup() != GPUOf(chosen).DeviceGroup()) continue;
    out.push_back(&t);
  }
  return out;
}

FlatMap DeviceDetails(const HardwareProfile& hardware) {
  FlatMap out = FlatMap::object();
  if (!hardware.physical_device) {
    out["marketing_model"] = hardware.model;
    out["chip"] = "";
    return out;
  }
  const PhysicalDevice& d = *hardware.physical_device;
  out["marketing_model"] = d.marketing_model;
  out["chip"] = d.chip;
  out["display_kind"] = d.display_kind;
  if (d.cpu_cores > 0) out["cpu_cores"] = d.cpu_cores;
  if (d.gpu_cores > 0) out["gpu_cores"] = d.gpu_cores;
  if (d.physical_memory_gb > 0) out["physical_memory_gb"] = d.physical_memory_gb;
  if (d.display_kind == "internal" && d.native_width_px > 0 && d.native_height_px > 0) {
    out["native_width_px"] = d.native_width_px;
    out["native_height_px"] = d.native_height_px;
  }
  return out;
}

FlatMap DeviceDetails(const Generator& g) {
  FlatMap out = DeviceDetails(*g.profile);
  const auto& device = g.profile->physical_device;
  if (g.system == kMac && device && device->physical_memory_gb > 0) out["hardware_options"] = MacHardwareOptions(g);
  return out;
}

FlatMap MacHardwareOptions(const Generator& g) {
  const HardwareProfile& c = *g.profile;
  const PhysicalDevice& d = *c.physical_device;
  struct Option {
    std::string_view profile_id;
    std::int64_t cpu_cores, gpu_cores, physical_memory_gb, browser_memory_gb;
  };
  std::vector<Option> options;
  for (const auto& t : TheCatalog().hardware) {
    if (!t.physical_device || t.legacy_only || !CompatibleHardware(g, t)) continue;
    const PhysicalDevice& e = *t.physical_device;
    if (t.platform != c.platform || t.architecture != c.architecture || t.model != c.model ||
        t.product_family_id != c.product_family_id || t.fonts != c.fonts || t.width != c.width ||
        t.height != c.height || t.dpr != c.dpr) {
      continue;
    }
    if (e.marketing_model != d.marketing_model || e.chip != d.chip || e.display_kind != d.display_kind ||
        e.physical_memory_gb == 0) {
      continue;
    }
    auto same = std::find_if(options.begin(), options.end(), [&](const Option& o) {
      return o.cpu_cores == t.cores && o.gpu_cores == e.gpu_cores && o.physical_memory_gb == e.physical_memory_gb &&
             o.browser_memory_gb == t.memory;
    });
    if (same == options.end()) {
      options.push_back({t.id, t.cores, e.gpu_cores, e.physical_memory_gb, t.memory});
    } else if (t.id == c.id) {
      same->profile_id = t.id;
    }
  }
  std::sort(options.begin(), options.end(), [](const Option& a, const Option& b) {
    return std::tie(a.cpu_cores, a.physical_memory_gb, a.gpu_cores, a.profile_id) <
           std::tie(b.cpu_cores, b.physical_memory_gb, b.gpu_cores, b.profile_id);
  });
  FlatMap out = FlatMap::array();
  for (const auto& o : options) {
    FlatMap item = FlatMap::object();
    item["profile_id"] = o.profile_id;
    item["cpu_cores"] = o.cpu_cores;
    item["physical_memory_gb"] = o.physical_memory_gb;
    item["browser_memory_gb"] = o.browser_memory_gb;
    if (o.gpu_cores > 0) item["gpu_cores"] = o.gpu_cores;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace wrenmoor::fingerprint::larkspire
