// Which kernels, systems, templates and GPUs belong together, and the check
// that a stored generated fingerprint still matches its template.
#include <cmath>

#include "base/strconv.h"
#include "base/strings.h"
#include "fingerprint/larkspire/generator_state.h"

namespace wrenmoor::fingerprint::larkspire {

namespace {

constexpr std::string_view kLegacyWindowsTemplates[] = {
    "windows-vega8",      "windows-gtx1650",      "windows-intel620",
    "windows-vega8-15d8", "windows-gtx1650-1f82", "windows-intel620-5916",
};

bool IsLegacyWindowsTemplate(std::string_view id) {
  for (auto t : kLegacyWindowsTemplates) {
    if (t == id) return true;
  }
  return false;
}

bool IsPositiveIntegral(const std::optional<double>& n) { return n && *n > 0 && std::trunc(*n) == *n; }

bool IsNull(const FlatMap* value) { return !value || value->is_null(); }

// The text of an optional member that must be text when present.
base::Result<std::string> OptionalText(const FlatMap& flat, std::string_view key) {
  return TextValue(flat, key, false);
}

std::string MemberText(const FlatMap& object, std::string_view key) {
  const FlatMap* m = Member(object, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

base::Error ValidateGeneratedUA(const FlatMap& flat, Generator& g, std::string_view kernel) {
  WRENMOOR_ASSIGN_OR_RETURN(std::string ua, TextValue(flat, "user_agent", true));
  g.full = base::FormatInt(g.major) + ".0.0.0";
  if (g.system == kIOS) {
    constexpr std::string_view kCriOS = " CriOS/";
    const std::size_t at = ua.find(kCriOS);
    if (at == std::string::npos) return Invalid("iOS User-Agent 缺少 CriOS 完整版本");
    const std::size_t start = at + kCriOS.size();
    const std::size_t end = ua.find(' ', start);
    const std::string version = end == std::string::npos ? std::string() : ua.substr(start, end - start);
    const bool matches = end != std::string::npos && ValidVersion(version) && CountDots(version) == 3 &&
                         version.substr(0, version.find('.')) == base::FormatInt(g.major) &&
                         (CountDots(kernel) != 3 || version == kernel);
    if (!matches) return Invalid("iOS User-Agent 中的 CriOS 版本与内核不一致");
    g.full = version;
  }
  if (ua != UserAgent(g)) return Invalid("User-Agent 与已生成的操作系统、内核或设备模板不一致");
  return {};
}

base::Error ValidateGeneratedHints(const FlatMap* value, const Generator& g, std::string_view kernel) {
  if (g.system == kIOS) {
    if (!IsNull(value)) return Invalid("iOS 当前运行时不提供 navigator.userAgentData");
    return {};
  }
  if (IsNull(value)) return Invalid("本地生成的指纹缺少 Client Hints");
  FlatMap parsed;
  const FlatMap* hints = value;
  if (value->is_string()) {
    auto decoded = jsonutil::Parse(value->get_ref<const std::string&>());
    if (!decoded || !(decoded->is_object() || decoded->is_null())) return Invalid("Client Hints 不是有效 JSON 对象");
    if (decoded->is_null()) return Invalid("本地生成的 Client Hints 不是对象");
    parsed = std::move(*decoded);
    hints = &parsed;
  } else if (!value->is_object()) {
    return Invalid("Client Hints 必须是对象");
  }
  const FlatMap expected = ClientHints(g);
  for (std::string_view name : {"platform", "model", "architecture", "bitness", "mobile", "wow64"}) {
    const FlatMap* m = Member(*hints, name);
    if (!m || !m->is_string() || m->get_ref<const std::string&>() != MemberText(expected, name)) {
      return Invalid("Client Hints.%s 与硬件模板或操作系统不一致", name);
    }
  }
  const FlatMap* pv = Member(*hints, "platform_version");
  if (const FlatMap* want = Member(expected, "platform_version")) {
    if (!pv || *pv != *want) return Invalid("Client Hints.platform_version 与操作系统不一致");
  } else if (!IsNull(pv) && !(pv->is_string() && pv->get_ref<const std::string&>().empty())) {
    return Invalid("Client Hints.platform_version 与操作系统不一致");
  }
  const bool kernel_full = CountDots(kernel) == 3;
  const FlatMap* full = Member(*hints, "ua_full_version");
  if (!full) {
    if (kernel_full) return Invalid("本地生成的指纹缺少内核完整版本 Client Hint");
    return {};
  }
  const std::string first(kernel.substr(0, kernel.find('.')));
  const std::string text = full->is_string() ? full->get<std::string>() : std::string();
  if (!full->is_string() || !ValidVersion(text) || CountDots(text) != 3 || text.substr(0, text.find('.')) != first ||
      text == first + ".0.0.0") {
    return Invalid("Client Hints 完整 UA 版本不是已知内核版本");
  }
  if (kernel_full && text != kernel) return Invalid("Client Hints 完整 UA 版本与实际内核版本不一致");
  return {};
}

}  // namespace

base::Error ValidateKernelOS(const Generator& g, std::int64_t k) {
  const std::int64_t v = g.os_major;
  bool ok = false;
  if (g.system == kWindows) {
    ok = v == 10 || v == 11;
  } else if (g.system == kMac) {
    ok = v >= 13 || (v == 12 && k <= 150);
  } else if (g.system == kLinux) {
    ok = true;
  } else if (g.system == kAndroid) {
    ok = v >= 10;
  } else if (g.system == kIOS) {
    ok = (v == 17 || v == 18 || v == 26 || v == 27) && (k <= 148 || v >= 18);
  }
  if (ok) return {};
  return Invalid("Larkspire %d 不支持 %s", k, base::TrimSpace(g.system + " " + g.os_version));
}

bool CompatibleHardware(const Generator& g, const HardwareProfile& h) {
  const std::int64_t k = g.major, v = g.os_major;
  if (h.system != g.system) return false;
  if (v < h.min_os || k < h.min_kernel_major) return false;
  if (h.memory > 32 || (h.memory <= 0 && g.system != kIOS)) return false;
  if (g.system == kWindows && h.memory != 8 && h.memory != 16 && h.memory != 32) return false;
  const std::int64_t visible = VisibleMemory(h, k);
  if ((k < 150 || g.system == kAndroid || g.system == kIOS) && visible > 8) return false;
  if (h.max_os != 0 && h.max_os < v) return false;
  if (!h.min_version.empty() && VersionLess(g.os_version, h.min_version)) return false;
  if (g.system == kMac && v >= 27 && h.architecture != "arm") return false;
  const GPUIdentity& gpu = GPUOf(h);
  if (gpu.system != g.system || v < gpu.min_os || k < gpu.min_kernel_major) return false;
  if (!gpu.min_version.empty() && VersionLess(g.os_version, gpu.min_version)) return false;
  return true;
}

bool CompatibleGPUWithProfile(const Generator& g, const GPUIdentity& gpu) {
  const HardwareProfile& h = *g.profile;
  const GPUIdentity& current = GPUOf(h);
  if (gpu.system != current.system || gpu.DeviceGroup() != current.DeviceGroup()) return false;
  for (const auto& r : TheCatalog().hardware) {
    if (r.gpu != gpu.id) continue;
    if (r.platform != h.platform || r.device_config_id != h.device_config_id || r.architecture != h.architecture ||
        r.model != h.model || r.cores != h.cores || VisibleMemory(r, g.major) != VisibleMemory(h, g.major) ||
        r.width != h.width || r.height != h.height || r.dpr != h.dpr || r.fonts != h.fonts) {
      continue;
    }
    if (CompatibleHardware(g, r)) return true;
  }
  return false;
}

base::Result<const GPUIdentity*> WebGLOverride(const Generator& g, const FlatMap* value) {
  if (IsNull(value) || (value->is_string() && value->get_ref<const std::string&>().empty())) return &GPUOf(*g.profile);
  if (!value->is_string()) return base::Fail(Invalid("WebGL 局部预设标识无效"));
  const std::string& id = value->get_ref<const std::string&>();
  const GPUIdentity* gpu = TheCatalog().FindGPU(id);
  if (!gpu || !CompatibleGPUWithProfile(g, *gpu)) {
    return base::Fail(Invalid("WebGL 局部预设 %q 与当前操作系统或硬件架构不兼容", id));
  }
  return gpu;
}

base::Result<std::pair<std::int64_t, std::int64_t>> DeviceCapacityOverride(const Generator& g, const FlatMap* value) {
  const HardwareProfile& h = *g.profile;
  if (IsNull(value)) return std::pair{h.cores, VisibleMemory(h, g.major)};
  if (!value->is_object()) return base::Fail(Invalid("设备信息局部预设必须为对象"));
  const FlatMap* cores_value = Member(*value, "hardware_concurrency");
  const auto cores = cores_value ? NumericFingerprintValue(*cores_value) : std::nullopt;
  if (!IsPositiveIntegral(cores)) return base::Fail(Invalid("设备信息局部预设的 CPU 核数无效"));
  const bool ios = g.system == kIOS;
  std::optional<double> memory;
  if (ios) {
    if (Member(*value, "device_memory")) return base::Fail(Invalid("iOS 设备信息局部预设不能包含 deviceMemory"));
    memory = static_cast<double>(VisibleMemory(h, g.major));
  } else {
    const FlatMap* memory_value = Member(*value, "device_memory");
    memory = memory_value ? NumericFingerprintValue(*memory_value) : std::nullopt;
    if (!IsPositiveIntegral(memory)) return base::Fail(Invalid("设备信息局部预设的内存无效"));
  }
  for (const HardwareProfile* c : DeviceCapacityCandidates(g, TheCatalog().hardware)) {
    if (static_cast<double>(c->cores) != *cores) continue;
    if (!ios && static_cast<double>(VisibleMemory(*c, g.major)) != *memory) continue;
    return std::pair{c->cores, VisibleMemory(*c, g.major)};
  }
  if (g.system == kWindows && *memory == 8 && (*cores == 4 || *cores == 8 || *cores == 12) &&
      IsLegacyWindowsTemplate(h.id)) {
    return std::pair{static_cast<std::int64_t>(*cores), std::int64_t{8}};
  }
  return base::Fail(Invalid("设备信息局部预设与当前操作系统或硬件架构不兼容"));
}

std::optional<double> NumericFingerprintValue(const FlatMap& value) {
  double n = 0;
  if (value.is_string()) {
    auto parsed = base::ParseFloat(value.get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    n = *parsed;
  } else if (value.is_number()) {
    n = value.get<double>();
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(n)) return std::nullopt;
  return n;
}

base::Error ValidateSystemKernel(std::string_view kernel, std::string_view system) {
  const std::string_view kernel_text = base::TrimSpace(kernel);
  WRENMOOR_ASSIGN_OR_RETURN(std::int64_t major, ParseKernel(kernel_text));
  const std::string_view s = base::TrimSpace(system);
  if (s.empty() || s.ends_with(" all") || s == kWindows || s == kMac || s == kAndroid || s == kIOS) {
    return Invalid("必须提供明确的操作系统版本");
  }
  Generator g;
  g.seed = "compatibility-check";
  g.kernel = std::string(kernel_text);
  g.major = major;
  WRENMOOR_RETURN_IF_ERROR(ResolveSystem(g, s));
  return ValidateKernelOS(g, major);
}

base::Error ValidateGeneratedFingerprint(const FlatMap& flat) {
  WRENMOOR_ASSIGN_OR_RETURN(std::string kernel, TextValue(flat, "kernel_version", true));
  std::string system;
  if (const FlatMap* resolved = Member(flat, "resolved_system_version");
      resolved && resolved->is_string() && !base::TrimSpace(resolved->get_ref<const std::string&>()).empty()) {
    system = std::string(base::TrimSpace(resolved->get_ref<const std::string&>()));
  } else {
    WRENMOOR_ASSIGN_OR_RETURN(system, TextValue(flat, "system_version", true));
  }
  WRENMOOR_RETURN_IF_ERROR(ValidateSystemKernel(kernel, system));
  WRENMOOR_ASSIGN_OR_RETURN(std::string id, TextValue(flat, "generation_profile", true));
  Generator g;
  g.kernel = kernel;
  WRENMOOR_ASSIGN_OR_RETURN(g.major, ParseKernel(kernel));
  WRENMOOR_RETURN_IF_ERROR(ResolveSystem(g, system));
  const HardwareProfile* h = TheCatalog().FindHardware(id);
  if (!h || !CompatibleHardware(g, *h)) return Invalid("硬件模板 %q 与当前操作系统不兼容", id);
  g.profile = h;

  WRENMOOR_ASSIGN_OR_RETURN(auto capacity, DeviceCapacityOverride(g, Member(flat, "generation_device_override")));
  WRENMOOR_ASSIGN_OR_RETURN(const GPUIdentity* gpu, WebGLOverride(g, Member(flat, "generation_webgl_override")));

  WRENMOOR_ASSIGN_OR_RETURN(std::string platform, TextValue(flat, "platform", true));
  if (platform != h->platform) return Invalid("平台 %q 与硬件模板 %s 不一致", platform, h->id);
  WRENMOOR_RETURN_IF_ERROR(ValidateGeneratedUA(flat, g, kernel));
  WRENMOOR_RETURN_IF_ERROR(ValidateGeneratedHints(Member(flat, "client_hints"), g, kernel));

  for (auto [name, in_force] : {std::pair{std::string_view("hardware_concurrency"), capacity.first},
                                std::pair{std::string_view("device_memory"), capacity.second}}) {
    WRENMOOR_ASSIGN_OR_RETURN(std::string mode, OptionalText(flat, std::string(name) + "_mode"));
    if (mode != "custom") continue;
    if (name == "device_memory" && g.system == kIOS) {
      return Invalid("iOS 不提供 navigator.deviceMemory，不能设置自定义设备内存");
    }
    const FlatMap* value = Member(flat, name);
    const auto n = value ? NumericFingerprintValue(*value) : std::nullopt;
    if (!n || *n != static_cast<double>(in_force)) return Invalid("%s 与硬件模板 %s 不一致", name, h->id);
  }

  const bool external = h->ExternalDisplay();
  WRENMOOR_ASSIGN_OR_RETURN(std::string display_kind, OptionalText(flat, "display_kind"));
  if (external && !display_kind.empty() && display_kind != "external") {
    return Invalid("外接显示器模板不能声明内置屏幕");
  }
  if (!external && !display_kind.empty() && display_kind != "internal") {
    return Invalid("当前硬件模板不能声明外接显示器模式");
  }

  if (const FlatMap* res = Member(flat, "sys_resolution");
      !IsNull(res) && !(res->is_string() && res->get_ref<const std::string&>().empty())) {
    if (!res->is_string()) return Invalid("屏幕分辨率格式无效");
    std::string text = res->get<std::string>();
    if (external) {
      WRENMOOR_RETURN_IF_ERROR(ValidateScreenValue("sys_resolution", text));
    } else {
      std::replace(text.begin(), text.end(), 'x', '_');
      if (text != base::Sprintf("%d_%d", h->width, h->height)) return Invalid("屏幕分辨率与硬件模板 %s 不一致", h->id);
    }
  }
  if (const FlatMap* dpr = Member(flat, "sys_dpr");
      !IsNull(dpr) && !(dpr->is_string() && dpr->get_ref<const std::string&>().empty())) {
    const auto n = NumericFingerprintValue(*dpr);
    if (!n) return Invalid("设备像素比格式无效");
    if (external) {
      WRENMOOR_RETURN_IF_ERROR(ValidateScreenValue("sys_dpr", base::FormatFloat(*n, 'f', -1)));
    } else if (*n != h->dpr) {
      return Invalid("设备像素比与硬件模板 %s 不一致", h->id);
    }
  }

  if (const FlatMap* webgl = Member(flat, "webgl"); !IsNull(webgl)) {
    const FlatMap* vendor = Member(*webgl, "unmasked_vendor");
    const FlatMap* renderer = Member(*webgl, "unmasked_renderer");
    if (!webgl->is_object() || !vendor || !vendor->is_string() || *vendor != gpu->unmasked_vendor || !renderer ||
        !renderer->is_string() || *renderer != gpu->unmasked_renderer) {
      return Invalid("WebGL 记录与硬件模板 %s 不一致", h->id);
    }
  }

  WRENMOOR_ASSIGN_OR_RETURN(std::string webgl_mode, OptionalText(flat, "webgl_mode"));
  if (webgl_mode != "custom") return {};
  WRENMOOR_ASSIGN_OR_RETURN(std::string vendor, OptionalText(flat, "webgl_vendor"));
  WRENMOOR_ASSIGN_OR_RETURN(std::string renderer, OptionalText(flat, "webgl_renderer"));
  if (vendor != gpu->unmasked_vendor || renderer != gpu->unmasked_renderer) {
    return Invalid("WebGL 厂商或渲染器与硬件模板 %s 不一致", h->id);
  }
  WRENMOOR_ASSIGN_OR_RETURN(std::string webgl_system, OptionalText(flat, "webgl_system"));
  if (!webgl_system.empty() && webgl_system != g.system) return Invalid("WebGL 系统与操作系统 %s 不一致", g.system);
  const FlatMap* adapter = Member(flat, "webgl_gpu_adapter");
  const FlatMap* adapter_vendor = adapter ? Member(*adapter, "vendor") : nullptr;
  const FlatMap* adapter_arch = adapter ? Member(*adapter, "architecture") : nullptr;
  if (!adapter || !adapter->is_object() || !adapter_vendor || !adapter_vendor->is_string() ||
      *adapter_vendor != gpu->webgpu.vendor || !adapter_arch || !adapter_arch->is_string() ||
      *adapter_arch != gpu->webgpu.architecture) {
    return Invalid("WebGPU 适配器与硬件模板 %s 不一致", h->id);
  }
  return {};
}

std::optional<FlatMap> LookupDeviceDetails(const FlatMap& flat) {
  const FlatMap* id = Member(flat, "generation_profile");
  if (!id || !id->is_string() || base::TrimSpace(id->get_ref<const std::string&>()).empty()) return std::nullopt;
  const HardwareProfile* h = TheCatalog().FindHardware(id->get_ref<const std::string&>());
  if (!h) return std::nullopt;
  FlatMap details = DeviceDetails(*h);
  const FlatMap* override_value = Member(flat, "generation_device_override");
  if (IsNull(override_value)) return details;
  std::int64_t major = 0;
  if (const FlatMap* kernel = Member(flat, "kernel_version"); kernel && kernel->is_string()) {
    auto parsed = ParseKernel(kernel->get_ref<const std::string&>());
    major = parsed ? *parsed : 0;
  }
  if (!override_value->is_object()) {
    details.erase("cpu_cores");
    details.erase("physical_memory_gb");
    return details;
  }
  auto number_equals = [&](std::string_view key, std::int64_t want) {
    const FlatMap* m = Member(*override_value, key);
    const auto n = m ? NumericFingerprintValue(*m) : std::nullopt;
    return n && *n == static_cast<double>(want);
  };
  if (!number_equals("hardware_concurrency", h->cores)) details.erase("cpu_cores");
  if (h->system == kIOS) return details;
  if (!number_equals("device_memory", VisibleMemory(*h, major))) details.erase("physical_memory_gb");
  return details;
}

}  // namespace wrenmoor::fingerprint::larkspire
