// Re-rolls of one field, a WebGL renderer or the device capacity, and the
// catalog queries behind the editor's choices.
#include <cmath>

#include "base/strconv.h"
#include "base/strings.h"
#include "fingerprint/larkspire/generator_state.h"
#include "kernelversion/major.h"

namespace wrenmoor::fingerprint::larkspire {

namespace {

FlatMap GenerationMetadata(const Generator& g) {
  FlatMap out = FlatMap::object();
  out["generation_source"] = "local";
  out["generation_version"] = 2;
  out["generation_seed"] = g.seed;
  out["generation_profile"] = g.profile->id;
  out["ua_version_source"] = g.ua_source;
  out["generation_gpu_source"] = GPUOf(*g.profile).source;
  return out;
}

std::pair<std::int64_t, std::int64_t> Capacity(const Generator& g, const HardwareProfile& t) {
  return {t.cores, g.system == kIOS ? 0 : VisibleMemory(t, g.major)};
}

base::Result<FlatMap> DeviceInfoValue(const FlatMap& request, std::string_view key) {
  const FlatMap* value = Member(request, key);
  if (!value || value->is_null()) return FlatMap::object();
  if (!value->is_object()) return base::Fail(Invalid("%s 必须为设备信息对象", key));
  for (std::string_view member : {"hardware_concurrency", "device_memory"}) {
    const FlatMap* m = Member(*value, member);
    if (!m) continue;
    const auto n = NumericFingerprintValue(*m);
    if (!n || *n <= 0 || std::trunc(*n) != *n) return base::Fail(Invalid("%s.%s 必须为正整数", key, member));
  }
  for (std::string_view member : {"device_name", "mac_address"}) {
    const FlatMap* m = Member(*value, member);
    if (m && !m->is_string()) return base::Fail(Invalid("%s.%s 必须为字符串", key, member));
  }
  return *value;
}

bool NumberEquals(const FlatMap& object, std::string_view key, std::int64_t want) {
  const FlatMap* m = Member(object, key);
  const auto n = m ? NumericFingerprintValue(*m) : std::nullopt;
  return n && *n == static_cast<double>(want);
}

bool SameDeviceCapacity(const FlatMap& current, std::int64_t kernel_major, const HardwareProfile& t) {
  return NumberEquals(current, "hardware_concurrency", t.cores) &&
         (t.system == kIOS || NumberEquals(current, "device_memory", VisibleMemory(t, kernel_major)));
}

bool SameText(const FlatMap& object, std::string_view key, const std::string& want) {
  const FlatMap* m = Member(object, key);
  return m && m->is_string() && m->get_ref<const std::string&>() == want;
}

}  // namespace

base::Result<FlatMap> RandomField(const FlatMap& request) {
  WRENMOOR_ASSIGN_OR_RETURN(std::string field, TextValue(request, "field", true));
  if (!IsFieldID(field)) return base::Fail(Invalid("不支持的指纹字段 %q", field));
  WRENMOOR_ASSIGN_OR_RETURN(Generator g, NewGenerator(request, IsHardwareField(field)));
  if (g.system == kIOS && field == "device_memory") {
    return base::Fail(Invalid("iOS 不提供 navigator.deviceMemory，不能生成 device_memory"));
  }
  FlatMap out = GenerationMetadata(g);
  out["field"] = field;
  out["value"] = FieldValue(g, field);
  return out;
}

base::Result<FlatMap> RandomWebGL(const FlatMap& request) {
  WRENMOOR_ASSIGN_OR_RETURN(std::string system, TextValue(request, "system", true));
  WRENMOOR_ASSIGN_OR_RETURN(std::string vendor, TextValue(request, "unmasked_vendor", true));
  WRENMOOR_ASSIGN_OR_RETURN(std::string excluded, TextValue(request, "exclude_renderer", false));
  WRENMOOR_ASSIGN_OR_RETURN(Generator g, NewGenerator(request, false));
  if (system != g.system) return base::Fail(Invalid("WebGL 系统 %s 必须与操作系统 %s 一致", system, g.system));
  const Catalog& catalog = TheCatalog();
  bool vendor_matched = false, usable = false;
  std::vector<const GPUIdentity*> candidates;
  for (const auto& gpu : catalog.gpus) {
    if (gpu.system != system || gpu.unmasked_vendor != vendor) continue;
    vendor_matched = true;
    if (g.locked_profile && gpu.id != g.profile->gpu) continue;
    bool has_template = false;
    for (const auto& t : catalog.hardware) {
      if (t.gpu == gpu.id && CompatibleHardware(g, t)) {
        has_template = true;
        break;
      }
    }
    if (!has_template) continue;
    usable = true;
    if (gpu.unmasked_renderer == excluded) continue;
    candidates.push_back(&gpu);
  }
  if (candidates.empty()) {
    if (!vendor_matched) return base::Fail(Invalid("没有支持的 WebGL 厂商组合：%s / %s", system, vendor));
    if (usable) {
      if (!excluded.empty()) return base::Fail(Invalid("该 WebGL 厂商没有其他可用的渲染器预设"));
      return base::Fail(Invalid("该 WebGL 厂商没有可用的渲染器预设"));
    }
    return base::Fail(Invalid("该 WebGL 厂商没有与当前操作系统版本兼容的渲染器预设"));
  }
  const GPUIdentity& chosen = *candidates[Choose(g, "webgl:" + system + ":" + vendor, candidates.size())];
  FlatMap out = GenerationMetadata(g);
  if (!g.locked_profile) out["generation_profile"] = "explicit-webgl";
  out["generation_gpu_source"] = chosen.source;
  out["webgl"] = WebGLValue(chosen);
  return out;
}

base::Result<FlatMap> RandomWebGLMetadata(const FlatMap& request) {
  WRENMOOR_ASSIGN_OR_RETURN(std::string vendor, TextValue(request, "unmasked_vendor", false));
  WRENMOOR_ASSIGN_OR_RETURN(std::string excluded, TextValue(request, "exclude_renderer", false));
  const FlatMap* availability = Member(request, "availability_only");
  if (availability && !availability->is_boolean()) return base::Fail(Invalid("availability_only 必须为布尔值"));
  const bool availability_only = availability && availability->get<bool>();
  WRENMOOR_ASSIGN_OR_RETURN(Generator g, NewGenerator(request, true));
  if (!g.locked_profile) return base::Fail(Invalid("单独更换 WebGL 前需要已保存的硬件模板"));
  std::vector<const GPUIdentity*> candidates;
  for (const auto& gpu : TheCatalog().gpus) {
    if (gpu.system != g.system || (!vendor.empty() && gpu.unmasked_vendor != vendor)) continue;
    if (gpu.unmasked_renderer == excluded || !CompatibleGPUWithProfile(g, gpu)) continue;
    candidates.push_back(&gpu);
  }
  if (availability_only) {
    FlatMap out = FlatMap::object();
    out["available"] = !candidates.empty();
    out["alternative_count"] = candidates.size();
    out["device_details"] = DeviceDetails(g);
    return out;
  }
  if (candidates.empty()) return base::Fail(Invalid("当前操作系统和 WebGL 厂商没有其他兼容的渲染器预设"));
  const GPUIdentity& chosen = *candidates[Choose(g, "webgl-metadata:" + vendor + ":" + excluded, candidates.size())];
  FlatMap out = GenerationMetadata(g);
  out["device_details"] = DeviceDetails(g);
  out["webgl"] = WebGLValue(chosen);
  out["generation_webgl_override"] = chosen.id;
  out["generation_gpu_source"] = chosen.source;
  return out;
}

base::Result<FlatMap> RandomDeviceInfo(const FlatMap& request) {
  WRENMOOR_ASSIGN_OR_RETURN(Generator g, NewGenerator(request, true));
  if (!g.locked_profile) return base::Fail(Invalid("单独更换设备信息前需要已保存的硬件模板"));
  WRENMOOR_ASSIGN_OR_RETURN(FlatMap current, DeviceInfoValue(request, "current_device_info"));
  const bool ios = g.system == kIOS;
  if (!Member(current, "hardware_concurrency")) current["hardware_concurrency"] = g.profile->cores;
  if (!Member(current, "device_memory") && !ios) current["device_memory"] = VisibleMemory(*g.profile, g.major);

  Templates distinct;
  for (const HardwareProfile* t : DeviceCapacityCandidates(g, TheCatalog().hardware)) {
    bool seen = false;
    for (const HardwareProfile* d : distinct) seen = seen || Capacity(g, *d) == Capacity(g, *t);
    if (!seen) distinct.push_back(t);
  }
  if (distinct.empty()) return base::Fail(Invalid("当前操作系统没有兼容的设备信息预设"));
  Templates pool;
  for (const HardwareProfile* t : distinct) {
    if (!SameDeviceCapacity(current, g.major, *t)) pool.push_back(t);
  }
  if (pool.empty()) pool = distinct;
  const HardwareProfile& chosen = *pool[Choose(g, "device-info", pool.size())];

  FlatMap info = FlatMap::object();
  FlatMap override_value = FlatMap::object();
  info["hardware_concurrency"] = chosen.cores;
  override_value["hardware_concurrency"] = chosen.cores;
  info["device_name"] = DeviceName(g);
  info["mac_address"] = MacAddress(g);
  if (!ios) {
    const std::string memory = base::FormatInt(VisibleMemory(chosen, g.major));
    info["device_memory"] = memory;
    override_value["device_memory"] = memory;
  }
  if (SameText(current, "device_name", info["device_name"].get<std::string>()) &&
      SameText(current, "mac_address", info["mac_address"].get<std::string>()) &&
      SameDeviceCapacity(current, g.major, chosen)) {
    return base::Fail(Invalid("此次设备信息与当前配置相同，请重试"));
  }
  FlatMap out = GenerationMetadata(g);
  out.erase("generation_gpu_source");
  out["device_info"] = std::move(info);
  out["generation_device_override"] = std::move(override_value);
  return out;
}

std::vector<std::string> UAVersions() {
  std::vector<std::string> out;
  for (int major = 153; kernelversion::Major(std::to_string(major)) >= 140; --major)
    out.push_back(std::to_string(major));
  return out;
}

const std::vector<FlatMap>& WebGLVendors() {
  static const std::vector<FlatMap> vendors = [] {
    struct Targets {
      std::string_view system;
      std::vector<std::string_view> targets;
    };
    const Targets representative[] = {
        {kWindows, {"Windows 10", "Windows 11"}},
        {kMac, {"Mac OS X 12", "Mac OS X 15", "Mac OS X 27"}},
        {kLinux, {"Linux"}},
        {kAndroid, {"Android 10", "Android 14", "Android 17"}},
        {kIOS, {"iOS 18", "iOS 27"}},
    };
    const Catalog& catalog = TheCatalog();
    const auto versions = UAVersions();
    std::vector<FlatMap> out;
    for (const auto& gpu : catalog.gpus) {
      bool offered = false;
      for (const auto& entry : representative) {
        if (entry.system != gpu.system) continue;
        for (auto target : entry.targets) {
          for (const auto& version : versions) {
            Generator g;
            g.kernel = version;
            g.major = kernelversion::Major(version);
            if (!ResolveSystem(g, target).ok() || !ValidateKernelOS(g, g.major).ok()) continue;
            for (const auto& t : catalog.hardware) {
              if (t.gpu == gpu.id && CompatibleHardware(g, t)) {
                offered = true;
                break;
              }
            }
            if (offered) break;
          }
          if (offered) break;
        }
      }
      if (!offered) continue;
      bool listed = false;
      for (const auto& v : out)
        listed = listed || (v["system"] == gpu.system && v["unmasked_vendor"] == gpu.unmasked_vendor);
      if (listed) continue;
      FlatMap pair = FlatMap::object();
      pair["system"] = gpu.system;
      pair["unmasked_vendor"] = gpu.unmasked_vendor;
      out.push_back(std::move(pair));
    }
    return out;
  }();
  return vendors;
}

}  // namespace wrenmoor::fingerprint::larkspire
