#include "services/local_fingerprint.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "base/random.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "jsonutil/clone.h"

namespace wrenmoor::services {
namespace {

bool Custom(const std::optional<std::string>& mode) { return mode && *mode == "custom"; }
bool On(const chromium::NoiseField& field) { return field.enabled.value_or(false); }

std::string TemplateID(const chromium::Fingerprint& fp) {
  std::string id = fp.generation.profile_id.value_or("");
  if (id == "preserved-identity" || id == "explicit-webgl") return "";
  return id;
}

std::string WebGLOverride(const chromium::Fingerprint& fp) { return fp.generation.webgl_override.value_or(""); }

bool CustomHardware(const chromium::Fingerprint& fp) {
  const auto& hw = fp.hardware;
  return Custom(fp.gpu.mode) || Custom(hw.device_name_mode) ||
         (!fp.generation.device_override && (Custom(hw.cpu_cores_mode) || Custom(hw.memory_mode)));
}

}  // namespace

base::Result<std::size_t> SecureRandomIndex(std::size_t n) {
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
  for (;;) {
    std::uint64_t v = 0;
    base::RandomBytes(&v, sizeof v);
    if (v < limit) return static_cast<std::size_t>(v % n);
  }
}

std::string LocalFingerprintSystem(const chromium::Fingerprint& fp) {
  const auto& id = fp.identity;
  if (id.resolved_system_version && !id.resolved_system_version->empty()) return *id.resolved_system_version;
  if (id.system_version && !id.system_version->empty()) return *id.system_version;
  struct Known {
    std::string_view os, name, default_version;
  };
  static constexpr Known kKnown[] = {{"windows", "Windows", "11"},
                                     {"macos", "Mac OS X", "15"},
                                     {"linux", "Linux", ""},
                                     {"android", "Android", "14"},
                                     {"ios", "iOS", "18"}};
  const std::string os = id.os.value_or("");
  for (const auto& known : kKnown) {
    if (os != known.os) continue;
    if (os == "linux") return std::string(known.name);
    std::string version = id.os_version.value_or("");
    if (version.empty() || version == "all") version = known.default_version;
    return std::string(known.name) + " " + version;
  }
  return "";
}

base::Result<CapacityAlternative> StartupMacCapacityAlternative(const chromium::Fingerprint& saved,
                                                                const chromium::Fingerprint& generated,
                                                                const RandomIndex& random) {
  const std::string template_id = TemplateID(saved);
  const std::string system = LocalFingerprintSystem(saved);
  const auto& details = generated.hardware.device_details;
  if (saved.generation.source.value_or("") != "local" || template_id.empty() ||
      generated.generation.profile_id.value_or("") != saved.generation.profile_id.value_or("") || system.size() <= 8 ||
      !system.starts_with("Mac OS X ") || !details || !details->hardware_options ||
      details->hardware_options->empty()) {
    return CapacityAlternative{};
  }
  if (!Custom(saved.gpu.mode)) return CapacityAlternative{.use = true};
  using Capacity = std::pair<std::int64_t, std::int64_t>;
  std::vector<std::pair<Capacity, std::vector<std::string>>> groups;
  const Capacity current{details->cpu_cores.value_or(0), details->physical_memory_gb.value_or(0)};
  for (const auto& option : *details->hardware_options) {
    if (option.profile_id.empty()) continue;
    const Capacity capacity{option.cpu_cores, option.physical_memory_gb};
    if (capacity == current) continue;
    auto it = groups.begin();
    while (it != groups.end() && it->first != capacity) ++it;
    if (it == groups.end()) {
      groups.push_back({capacity, {}});
      it = groups.end() - 1;
    }
    it->second.push_back(option.profile_id);
  }
  if (groups.empty()) return CapacityAlternative{.use = true};
  auto group = random(groups.size());
  if (!group.has_value()) return base::Fail(group.error());
  const auto& ids = groups[*group].second;
  auto pick = random(ids.size());
  if (!pick.has_value()) return base::Fail(pick.error());
  return CapacityAlternative{.use = true, .template_id = ids[*pick]};
}

base::Result<chromium::Fingerprint> RefreshLocalFingerprint(const chromium::Binding& binding,
                                                            const chromium::Fingerprint& saved,
                                                            const RandomIndex& random) {
  if (base::TrimSpace(saved.identity.user_agent.value_or("")).empty()) {
    return base::Fail(base::Error::New("启动时随机指纹需要先生成并保存 User-Agent"));
  }
  const auto& hw = saved.hardware;
  const bool no_override = !saved.generation.device_override;
  std::vector<chromium::FieldID> fields{"kernel_version"};
  if (On(saved.noise.canvas)) fields.push_back("canvas_id");
  if (On(saved.noise.webgl_image)) fields.push_back("webgl_image_id");
  if (On(saved.noise.audio)) fields.push_back("audio_id");
  if (On(saved.noise.client_rects)) fields.push_back("client_rects_id");
  if (Custom(hw.device_name_mode)) fields.push_back("device_name");
  if (Custom(hw.mac_address_mode)) fields.push_back("mac_address");
  if (no_override && Custom(hw.cpu_cores_mode)) fields.push_back("hardware_concurrency");
  if (no_override && Custom(hw.memory_mode)) fields.push_back("device_memory");
  if (Custom(saved.fonts.mode)) fields.push_back("fonts");
  bool webgl_override = !WebGLOverride(saved).empty();
  if (Custom(saved.gpu.mode) && !webgl_override) fields.push_back("webgl");

  const std::string template_id = TemplateID(saved);
  const bool custom_hardware = CustomHardware(saved);
  if (template_id.empty() && custom_hardware) {
    return base::Fail(base::Error::New("启动时随机硬件指纹需要先完整生成并保存同一硬件模板"));
  }

  chromium::Target target{.kernel = saved.kernel,
                          .os = saved.identity.os.value_or(""),
                          .os_version = saved.identity.os_version.value_or("")};
  const std::string system = LocalFingerprintSystem(saved);
  static constexpr std::pair<std::string_view, std::string_view> kSystems[] = {
      {"Windows", "windows"}, {"Mac OS X", "macos"}, {"Linux", "linux"}, {"Android", "android"}, {"iOS", "ios"}};
  for (const auto& [name, os] : kSystems) {
    if (system == name || (system.starts_with(name) && system.size() > name.size() && system[name.size()] == ' ')) {
      target.os = os;
      target.os_version = base::TrimSpace(std::string_view(system).substr(name.size()));
      break;
    }
  }

  chromium::GenerateRequest request;
  request.target = target;
  request.fields = fields;
  request.template_id = template_id;
  if (custom_hardware) request.client_hints = saved.identity.client_hints;
  auto generated = binding.generator->Generate(request);
  if (!generated.has_value()) return base::Fail(base::Errorf("本地启动指纹生成失败：%w", generated.error()));

  auto alternative = StartupMacCapacityAlternative(saved, *generated, random);
  if (!alternative.has_value()) return base::Fail(base::Errorf("选择启动设备规格：%w", alternative.error()));
  if (alternative->use) {
    request.fields->push_back("hardware_concurrency");
    request.fields->push_back("device_memory");
    if (!alternative->template_id.empty()) {
      request.template_id = alternative->template_id;
      request.fields->push_back("webgl");
      webgl_override = false;
    }
    generated = binding.generator->Generate(request);
    if (!generated.has_value()) return base::Fail(base::Errorf("本地启动设备规格生成失败：%w", generated.error()));
  }
  const chromium::Fingerprint& gen = *generated;

  chromium::Fingerprint result = jsonutil::Clone(saved);
  if (gen.hardware.device_details) result.hardware.device_details = jsonutil::Clone(*gen.hardware.device_details);
  for (const auto& field : *request.fields) {
    if (field == "fonts") {
      result.fonts.allowed = gen.fonts.allowed;
    } else if (field == "audio_id") {
      result.noise.audio.seed = gen.noise.audio.seed;
    } else if (field == "canvas_id") {
      result.noise.canvas.seed = gen.noise.canvas.seed;
    } else if (field == "webgl_image_id") {
      result.noise.webgl_image.seed = gen.noise.webgl_image.seed;
    } else if (field == "client_rects_id") {
      result.noise.client_rects.seed = gen.noise.client_rects.seed;
    } else if (field == "device_name") {
      result.hardware.device_name = gen.hardware.device_name;
    } else if (field == "mac_address") {
      result.hardware.mac_address = gen.hardware.mac_address;
    } else if (field == "device_memory") {
      result.hardware.memory_gb = gen.hardware.memory_gb;
    } else if (field == "hardware_concurrency") {
      result.hardware.cpu_cores = gen.hardware.cpu_cores;
    }
  }
  if (Custom(saved.gpu.mode) && !webgl_override) {
    result.gpu.system = gen.gpu.system;
    result.gpu.vendor = gen.gpu.vendor;
    result.gpu.renderer = gen.gpu.renderer;
    result.gpu.adapter = gen.gpu.adapter;
  }
  if (alternative->use) {
    result.hardware.cpu_cores_mode = "custom";
    result.hardware.memory_mode = "custom";
    result.generation.device_override.reset();
    result.screen.system_resolution = gen.screen.system_resolution;
    result.screen.device_scale = gen.screen.device_scale;
    result.screen.display_kind = gen.screen.display_kind;
    const std::string mode = saved.screen.mode.value_or("");
    const bool keeps = mode == "real" || mode == "custom" || (mode == "preset" && saved.screen.value);
    if (!keeps) {
      result.screen.mode = gen.screen.display_kind.value_or("") == "external" ? "real" : "preset";
      result.screen.value.reset();
    }
  }
  if (!alternative->template_id.empty()) {
    result.generation.webgl_override.reset();
    result.identity.user_agent = gen.identity.user_agent;
    result.identity.client_hints = gen.identity.client_hints;
    result.identity.platform = gen.identity.platform;
    result.identity.resolved_system_version =
        gen.identity.resolved_system_version ? gen.identity.resolved_system_version : gen.identity.system_version;
  }
  if (!template_id.empty()) {
    result.generation.source = gen.generation.source;
    result.generation.version = gen.generation.version;
    result.generation.profile_id = gen.generation.profile_id;
    result.generation.ua_version_source = gen.generation.ua_version_source;
    if (!webgl_override) result.generation.gpu_source = gen.generation.gpu_source;
    result.generation.seed.reset();
  }
  return result;
}

}  // namespace wrenmoor::services
