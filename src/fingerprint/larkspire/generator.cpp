#include "fingerprint/larkspire/generator.h"

#include <openssl/sha.h>
#include <re2/re2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "base/random.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "fingerprint/larkspire/generator_state.h"
#include "jsonutil/writer.h"
#include "kernelversion/major.h"

namespace wrenmoor::fingerprint::larkspire {

namespace {

constexpr std::string_view kDigestLabel = "wrenmoor-local-fingerprint-v2";

constexpr std::string_view kFieldIDs[] = {
    "kernel_version", "webgl",    "hardware_concurrency", "device_memory", "device_name", "mac_address", "canvas_id",
    "webgl_image_id", "audio_id", "client_rects_id",      "fonts",
};

struct SystemVersions {
  std::string_view name;
  std::vector<std::string_view> majors;
};

const std::vector<SystemVersions>& Systems() {
  static const std::vector<SystemVersions> systems = {
      {kWindows, {"11", "10"}},
      {kMac, {"27", "26", "15", "14", "13", "12"}},
      {kLinux, {}},
      {kAndroid, {"17", "16", "15", "14", "13", "12", "11", "10"}},
      {kIOS, {"27", "26", "18", "17"}},
  };
  return systems;
}

constexpr std::string_view kMacReleases[] = {"12.4.0", "12.6.0", "13.2.0", "15.2.0"};

const RE2& VersionPattern() {
  static const RE2 pattern(R"(^\d+(?:\.\d+){0,3}$)");
  return pattern;
}

// Steps 4 to 7 of the system resolution, for a version part.
base::Error ResolveVersion(Generator& g, const SystemVersions& system, std::string_view version,
                           std::string_view target) {
  if (!ValidVersion(version)) return Invalid("无效的操作系统版本 %q", target);
  const std::string_view major = version.substr(0, version.find('.'));
  bool accepted = false;
  for (auto m : system.majors) accepted = accepted || m == major;
  if (!accepted) return Invalid("不支持的操作系统版本 %q", target);
  bool verified = version == major || version == std::string(major) + ".0.0";
  if (system.name == kMac) {
    for (auto release : kMacReleases) verified = verified || version == release;
  }
  if (!verified) return Invalid("操作系统版本 %q 不在已核实的发行版本目录中", target);
  g.os_major = *base::Atoi(major);
  if (version.find('.') != std::string_view::npos) {
    g.os_version = std::string(version);
  } else if (system.name == kMac && version == "12") {
    g.os_version = "12.6.0";
  } else {
    g.os_version = std::string(version) + ".0.0";
  }
  return {};
}

}  // namespace

const Catalog& TheCatalog() { return EmbeddedCatalog(); }

const GPUIdentity& GPUOf(const HardwareProfile& hardware) {
  static const auto* index = [] {
    auto* map = new std::unordered_map<std::string_view, const GPUIdentity*>();
    for (const auto& gpu : TheCatalog().gpus) map->emplace(gpu.id, &gpu);
    return map;
  }();
  auto it = index->find(hardware.gpu);
  if (it == index->end()) {
    std::fprintf(stderr, "embedded hardware references unknown GPU: %s\n", hardware.gpu.c_str());
    std::abort();
  }
  return *it->second;
}

std::span<const std::string_view> FieldIDs() { return kFieldIDs; }

bool IsFieldID(std::string_view id) {
  for (auto f : kFieldIDs) {
    if (f == id) return true;
  }
  return false;
}

bool IsHardwareField(std::string_view id) {
  return id == "device_name" || id == "device_memory" || id == "hardware_concurrency" || id == "webgl";
}

const FlatMap* Member(const FlatMap& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

base::Result<std::string> TextValue(const FlatMap& request, std::string_view key, bool required) {
  const FlatMap* value = Member(request, key);
  if (!value) {
    if (required) return base::Fail(Invalid("%s 必填", key));
    return std::string();
  }
  if (!value->is_string()) return base::Fail(Invalid("%s 必须为字符串", key));
  std::string text(base::TrimSpace(value->get_ref<const std::string&>()));
  if (required && text.empty()) return base::Fail(Invalid("%s 不能为空", key));
  return text;
}

base::Result<std::string> GenerationSeed(const FlatMap& request) {
  const FlatMap* value = Member(request, "seed");
  if (!value) return base::RandomHex(32);
  std::string seed;
  if (value->is_string()) {
    seed = value->get<std::string>();
  } else if (value->is_number_unsigned()) {
    seed = base::FormatUint(value->get<std::uint64_t>());
  } else if (value->is_number_integer()) {
    seed = base::FormatInt(value->get<std::int64_t>());
  } else if (value->is_number_float()) {
    const double f = value->get<double>();
    if (!std::isfinite(f) || std::trunc(f) != f || std::fabs(f) > 9007199254740991.0) {
      return base::Fail(Invalid("seed 数值必须为可精确表示的整数"));
    }
    seed = base::FormatInt(static_cast<std::int64_t>(f));
  } else {
    return base::Fail(Invalid("seed 必须为字符串或整数"));
  }
  if (seed.empty() || seed.size() > 256) return base::Fail(Invalid("seed 长度必须为 1 到 256 字节"));
  return seed;
}

base::Result<std::vector<std::string>> RequestedFields(const FlatMap& request) {
  const FlatMap* value = Member(request, "fields");
  if (!value) return std::vector<std::string>(std::begin(kFieldIDs), std::end(kFieldIDs));
  if (!value->is_array()) return base::Fail(Invalid("fields 必须是字段名称数组"));
  for (const auto& e : *value) {
    if (!e.is_string()) return base::Fail(Invalid("fields 必须是字段名称数组"));
  }
  std::vector<std::string> fields;
  for (const auto& e : *value) {
    const auto& id = e.get_ref<const std::string&>();
    if (!IsFieldID(id)) return base::Fail(Invalid("不支持的指纹字段 %q", id));
    bool seen = false;
    for (const auto& f : fields) seen = seen || f == id;
    if (!seen) fields.push_back(id);
  }
  return fields;
}

base::Result<std::int64_t> ParseKernel(std::string_view version) {
  const std::int64_t major = kernelversion::Major(version);
  if (major == 0) return base::Fail(Invalid("无效的内核版本 %q", version));
  if (major < 140) return base::Fail(Invalid("Chrome %d 内核已不再支持，请重新选择内核", major));
  return major;
}

bool ValidVersion(std::string_view text) {
  if (text.size() > 40 || !RE2::FullMatch(text, VersionPattern())) return false;
  for (const auto& part : base::Split(text, ".")) {
    if (!base::ParseUint(part, 10, 32)) return false;
  }
  return true;
}

bool VersionLess(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view s) {
    std::array<std::uint64_t, 4> out{};
    auto split = base::Split(s, ".");
    for (std::size_t i = 0; i < out.size() && i < split.size(); ++i) {
      auto n = base::ParseUint(split[i], 10, 64);
      out[i] = n ? *n : 0;
    }
    return out;
  };
  const auto x = parts(a), y = parts(b);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] != y[i]) return x[i] < y[i];
  }
  return false;
}

int CountDots(std::string_view text) {
  int n = 0;
  for (char c : text) n += c == '.';
  return n;
}

std::array<unsigned char, 32> DigestOf(std::string_view seed, std::string_view context, std::string_view label) {
  std::string text = "[";
  jsonutil::AppendString(text, kDigestLabel);
  text += ',';
  jsonutil::AppendString(text, seed);
  text += ',';
  jsonutil::AppendString(text, context);
  text += ',';
  jsonutil::AppendString(text, label);
  text += ']';
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

std::array<unsigned char, 32> Digest(const Generator& g, std::string_view label) {
  return DigestOf(g.seed, g.context, label);
}

std::uint64_t BigEndian64(const std::array<unsigned char, 32>& digest) {
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | digest[i];
  return u;
}

std::uint64_t ChoiceNumber(const Generator& g, std::string_view label) { return BigEndian64(Digest(g, label)); }

std::size_t Choose(const Generator& g, std::string_view label, std::size_t n) {
  return static_cast<std::size_t>(ChoiceNumber(g, label) % n);
}

base::Error ResolveSystem(Generator& g, std::string_view target) {
  const SystemVersions* system = nullptr;
  for (const auto& s : Systems()) {
    if (target == s.name || (target.starts_with(s.name) && target.substr(s.name.size()).starts_with(' '))) {
      system = &s;
      break;
    }
  }
  if (!system) return Invalid("不支持的操作系统 %q", target);
  g.system = std::string(system->name);
  std::string version(base::TrimSpace(target.substr(system->name.size())));
  if (system->name == kLinux) {
    if (!version.empty() && version != "all") return Invalid("Linux 目前只支持通用系统模板");
    g.os_version.clear();
    g.os_major = 0;
    return {};
  }
  if (version.empty() || version == "all") {
    std::vector<std::string_view> kept;
    for (auto major : system->majors) {
      Generator probe;
      probe.seed = g.seed;
      probe.kernel = g.kernel;
      probe.major = g.major;
      probe.system = g.system;
      const std::string probe_target = std::string(system->name) + " " + std::string(major);
      if (ResolveVersion(probe, *system, major, probe_target).ok() && ValidateKernelOS(probe, g.major).ok()) {
        kept.push_back(major);
      }
    }
    if (kept.empty()) return Invalid("%s 没有与当前内核兼容的版本", system->name);
    const std::string label = "system-version:" + std::string(system->name);
    version = std::string(kept[BigEndian64(DigestOf(g.seed, "", label)) % kept.size()]);
  }
  return ResolveVersion(g, *system, version, target);
}

base::Result<Generator> NewGenerator(const FlatMap& request, bool constrained) {
  WRENMOOR_ASSIGN_OR_RETURN(std::string kernel, TextValue(request, "kernel_version", true));
  WRENMOOR_ASSIGN_OR_RETURN(std::int64_t major, ParseKernel(kernel));
  const std::string reduced = base::FormatInt(major) + ".0.0.0";
  const bool kernel_full = CountDots(kernel) == 3;
  if (kernel_full && kernel == reduced) return base::Fail(Invalid("缩减版 UA 版本不能作为已观测的完整内核版本"));
  WRENMOOR_ASSIGN_OR_RETURN(std::string full_version, TextValue(request, "kernel_full_version", false));
  if (!full_version.empty()) {
    auto full_major = ParseKernel(full_version);
    if (!full_major || CountDots(full_version) != 3 || *full_major != major || full_version == reduced ||
        (kernel_full && full_version != kernel)) {
      return base::Fail(Invalid("完整内核版本 %q 必须是与所选内核一致的四段版本", full_version));
    }
  }
  WRENMOOR_ASSIGN_OR_RETURN(std::string ua_version, TextValue(request, "version", false));
  if (!ua_version.empty()) {
    WRENMOOR_ASSIGN_OR_RETURN(std::int64_t ua_major, ParseKernel(ua_version));
    if (ua_major != major) return base::Fail(Invalid("UA 版本 %s 必须与浏览器内核 %s 对应", ua_version, kernel));
    if (CountDots(ua_version) == 3 && ua_version != kernel && ua_version != full_version) {
      return base::Fail(Invalid("完整 UA 版本 %s 必须等于实际内核版本 %s", ua_version, kernel));
    }
  }
  WRENMOOR_ASSIGN_OR_RETURN(std::string seed, GenerationSeed(request));
  WRENMOOR_ASSIGN_OR_RETURN(std::string system_version, TextValue(request, "system_version", true));

  Generator g;
  g.seed = std::move(seed);
  g.kernel = kernel;
  g.major = major;
  WRENMOOR_RETURN_IF_ERROR(ResolveSystem(g, system_version));
  WRENMOOR_RETURN_IF_ERROR(ValidateKernelOS(g, major));
  g.context = g.system + ":" + g.os_version + ":" + g.kernel;
  if (!full_version.empty()) g.context += ":" + full_version;

  WRENMOOR_RETURN_IF_ERROR(ChooseHardware(request, g, constrained));

  g.full = reduced;
  g.full_known = false;
  g.ua_source = "reduced-version";
  if (kernel_full) {
    g.full = kernel;
    g.full_known = true;
  }
  if (!full_version.empty()) {
    g.full = full_version;
    g.full_known = true;
  }
  if (g.system == kIOS) g.ua_source = "ios-template-unverified";
  return g;
}

FlatMap Identity(const Generator& g) {
  const HardwareProfile& hw = *g.profile;
  FlatMap out = FlatMap::object();
  out["generation_source"] = "local";
  out["generation_version"] = 2;
  out["generation_seed"] = g.seed;
  out["generation_profile"] = hw.id;
  out["ua_version_source"] = g.ua_source;
  out["generation_gpu_source"] = GPUOf(hw).source;
  out["device_details"] = DeviceDetails(g);
  out["user_agent"] = UserAgent(g);
  out["kernel_version"] = g.kernel;
  out["client_hints"] = ClientHints(g);
  if (hw.ExternalDisplay()) {
    out["display_kind"] = "external";
  } else {
    out["sys_dpr"] = base::FormatFloat(hw.dpr, 'f', -1);
    out["sys_resolution"] = base::Sprintf("%d_%d", hw.width, hw.height);
  }
  out["system_version"] = std::string(base::TrimSpace(g.system + " " + g.os_version));
  out["platform"] = hw.platform;
  return out;
}

base::Result<FlatMap> Generate(const FlatMap& request) {
  WRENMOOR_ASSIGN_OR_RETURN(auto fields, RequestedFields(request));
  bool constrained = false;
  for (const auto& f : fields) constrained = constrained || IsHardwareField(f);
  WRENMOOR_ASSIGN_OR_RETURN(Generator g, NewGenerator(request, constrained));
  FlatMap result = Identity(g);
  FlatMap values = FlatMap::object();
  const bool named = Member(request, "fields") != nullptr;
  for (const auto& f : fields) {
    if (g.system == kIOS && f == "device_memory") {
      if (named) return base::Fail(Invalid("iOS 不提供 navigator.deviceMemory，不能生成 device_memory"));
      continue;
    }
    values[f] = FieldValue(g, f);
  }
  result["fingerprint"] = std::move(values);
  return result;
}

}  // namespace wrenmoor::fingerprint::larkspire
