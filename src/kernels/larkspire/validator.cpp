#include "kernels/larkspire/validator.h"

#include <re2/re2.h>

#include <memory>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "fingerprint/larkspire/generator.h"
#include "kernels/larkspire/fields.h"
#include "kernels/larkspire/kernel.h"
#include "kernelversion/major.h"
#include "locales/messages.h"

namespace wrenmoor::kernels::larkspire {

namespace c = chromium;
using jsonutil::Json;

const base::Error ErrLarkspireUA = base::Error::New("Larkspire UA 配置无效");

namespace {

struct Patterns {
  RE2 version_token{R"(^([0-9]+)(?:\.[0-9]+)*$)"};
  RE2 chrome{R"((?i)(?:^|[\s;(])(?:Chrome|CriOS)/([^\s;)]*))"};
  RE2 apple_device{R"((?i)\b(?:iPhone|iPad|iPod)\b)"};
  RE2 webkit{R"((?i)\bAppleWebKit/[0-9]+)"};
  RE2 safari_version{R"((?i)\bVersion/[0-9]+)"};
  RE2 safari{R"((?i)\bSafari/[0-9]+)"};
  RE2 other_browser{R"((?i)\b(?:Chrome|CriOS|Firefox|FxiOS|Edg|EdgA|EdgiOS|OPR)/)"};
  struct System {
    std::string_view os;
    RE2 pattern;
  };
  System systems[5] = {
      {c::kOSIOS, R"((?i)\b(?:iPhone OS|iPad; CPU OS)\b)"},
      {c::kOSAndroid, R"((?i)\bAndroid\b)"},
      {c::kOSWindows, R"((?i)\bWindows NT\b)"},
      {c::kOSMacOS, R"((?i)\bMac OS X\b)"},
      {c::kOSLinux, R"((?i)\bLinux\b)"},
  };
};

const Patterns& ThePatterns() {
  static const Patterns* patterns = new Patterns();
  return *patterns;
}

// "Larkspire UA 配置无效：<message>", recognised as ErrLarkspireUA.
base::Error UAError(std::string_view message) {
  return base::Error::Wrapping(ErrLarkspireUA.message() + "：" + std::string(message), {ErrLarkspireUA});
}

int CountDots(std::string_view text) {
  int n = 0;
  for (char ch : text) n += ch == '.';
  return n;
}

std::string_view UASystem(std::string_view ua) {
  for (const auto& [os, pattern] : ThePatterns().systems) {
    if (RE2::PartialMatch(ua, pattern)) return os;
  }
  return {};
}

std::string_view PlatformSystem(std::string_view platform) {
  if (platform == "Win32") return c::kOSWindows;
  if (platform == "MacIntel") return c::kOSMacOS;
  if (platform == "Linux x86_64") return c::kOSLinux;
  if (platform == "Linux armv81") return c::kOSAndroid;
  if (platform == "iPhone") return c::kOSIOS;
  return {};
}

std::string FingerprintSystem(const c::Fingerprint& fp) {
  const c::Identity& id = fp.identity;
  if (id.resolved_system_version && !id.resolved_system_version->empty()) return *id.resolved_system_version;
  if (id.system_version && !id.system_version->empty()) return *id.system_version;
  if (id.os) {
    c::Target target;
    target.os = *id.os;
    target.os_version = id.os_version.value_or("");
    auto system = TargetSystem(target);
    return system ? *system : std::string();
  }
  return {};
}

base::Error ValidateFingerprintTarget(const c::Target& target, const c::Fingerprint& fp) {
  auto differ = [] {
    return base::Errorf("%w: fingerprint and target operating systems differ", c::ErrInvalidFingerprintRequest);
  };
  if (fp.identity.os && *fp.identity.os != target.os) return differ();
  const std::string system = FingerprintSystem(fp);
  if (system.empty()) return {};
  c::Target os_only;
  os_only.os = target.os;
  WRENMOOR_ASSIGN_OR_RETURN(std::string name, TargetSystem(os_only));
  std::string rest;
  if (system == name) {
    rest.clear();
  } else if (system.starts_with(name + " ")) {
    rest = system.substr(name.size() + 1);
  } else {
    return differ();
  }
  const std::string& want = target.os_version;
  if (!want.empty() && want != "all" && rest != want && !rest.starts_with(want + ".")) {
    return base::Errorf("%w: fingerprint and target OS versions differ", c::ErrInvalidFingerprintRequest);
  }
  return {};
}

base::Error ValidateUserAgentPlatform(std::string_view selected, const c::Fingerprint& fp) {
  if (!fp.identity.user_agent) return {};
  const std::string_view ua_system = UASystem(*fp.identity.user_agent);
  if (ua_system.empty()) return {};
  std::string chosen = fp.identity.os ? *fp.identity.os : std::string(selected);
  if (chosen.empty() && fp.identity.platform) chosen = std::string(PlatformSystem(*fp.identity.platform));
  if (!chosen.empty() && chosen != ua_system) {
    return UAError(locales::LarkfpTheSelectedOperatingSystemDoesNotMatchUserAgent());
  }
  if (fp.identity.client_hints && fp.identity.client_hints->platform) {
    std::string platform = base::ToLower(*fp.identity.client_hints->platform);
    if (platform == "iphone" || platform == "ipad") platform = std::string(c::kOSIOS);
    if (SystemName(platform).empty()) platform.clear();
    if (!platform.empty() && platform != ua_system) {
      return UAError(locales::LarkfpTheClientHintsPlatformDoesNotMatchUserAgent());
    }
  }
  return {};
}

base::Error ValidateFullVersionUA(const c::Version& version, const c::Fingerprint& fp) {
  std::string expected = version.full_version;
  if (expected.empty() && CountDots(version.selected_version) == 3) expected = version.selected_version;
  if (expected.empty() || !fp.identity.user_agent || fp.identity.user_agent->empty()) return {};
  const std::string& ua = *fp.identity.user_agent;
  if (const std::size_t at = ua.find("CriOS/"); at != std::string::npos) {
    const std::size_t start = at + 6;
    const std::size_t end = ua.find(' ', start);
    if (ua.substr(start, end == std::string::npos ? std::string::npos : end - start) != expected) {
      return base::Errorf("%w: CriOS version differs from the observed kernel", c::ErrInvalidFingerprintRequest);
    }
  }
  if (fp.identity.client_hints) {
    const auto& full = fp.identity.client_hints->ua_full_version;
    if (!full || *full != expected) {
      return base::Errorf("%w: client hints full version differs from the observed kernel",
                          c::ErrInvalidFingerprintRequest);
    }
  }
  return {};
}

std::string LowerTrimmedText(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return {};
  return base::ToLower(base::TrimSpace(it->get_ref<const std::string&>()));
}

bool IOSSafari(const Json& m, std::string_view ua) {
  const std::string platform = LowerTrimmedText(m, "platform");
  const std::string os = LowerTrimmedText(m, "os");
  bool ios = platform == "iphone" || platform == "ipad" || platform == "ipod" || os == "ios" || os.starts_with("ios:");
  for (const char* key : {"system_version", "resolved_system_version"}) {
    const std::string s = LowerTrimmedText(m, key);
    ios = ios || s == "ios" || s.starts_with("ios ");
  }
  if (!ios) return false;
  const Patterns& p = ThePatterns();
  return !RE2::PartialMatch(ua, p.other_browser) && RE2::PartialMatch(ua, p.apple_device) &&
         RE2::PartialMatch(ua, p.webkit) && RE2::PartialMatch(ua, p.safari_version) && RE2::PartialMatch(ua, p.safari);
}

bool GeneratedSystemSelectionMatches(std::string_view selection, std::string_view system) {
  const std::size_t colon = selection.find(':');
  const std::string_view id = selection.substr(0, colon);
  const std::string_view version = colon == std::string_view::npos ? std::string_view() : selection.substr(colon + 1);
  const std::string_view name = SystemName(id);
  if (name.empty()) return false;
  if (id == c::kOSLinux) return system == "Linux";
  const std::string prefix = std::string(name) + " ";
  if (!system.starts_with(prefix)) return false;
  if (version.empty() || version == "all") return true;
  const std::string_view rest = system.substr(prefix.size());
  return rest == version || rest.starts_with(std::string(version) + ".");
}

base::Error ValidateGeneratedLarkspireSystem(const Json& m, std::string_view kernel) {
  auto source = m.find("generation_source");
  if (source == m.end() || !source->is_string() || *source != "local") return {};
  std::string system;
  if (auto it = m.find("resolved_system_version");
      it != m.end() && it->is_string() && !base::TrimSpace(it->get_ref<const std::string&>()).empty()) {
    system = it->get<std::string>();
  } else if (auto sv = m.find("system_version"); sv != m.end() && sv->is_string()) {
    system = sv->get<std::string>();
  }
  if (base::TrimSpace(system).empty()) return UAError("本地生成的指纹缺少已解析的操作系统版本");
  if (auto err = fingerprint::larkspire::ValidateSystemKernel(kernel, system)) return UAError(err.message());
  if (auto os = m.find("os");
      os != m.end() && os->is_string() && !os->get_ref<const std::string&>().empty() &&
      !GeneratedSystemSelectionMatches(os->get_ref<const std::string&>(), base::TrimSpace(system))) {
    return UAError("系统选择与已生成的操作系统版本不一致");
  }
  if (auto err = fingerprint::larkspire::ValidateGeneratedFingerprint(m)) return UAError(err.message());
  return {};
}

// The major of a Chrome or CriOS version token, 0 when it has none.
std::uint64_t LarkspireMajorVersion(std::string_view token) {
  std::string first;
  if (!RE2::FullMatch(token, ThePatterns().version_token, &first)) return 0;
  auto n = base::ParseUint(first, 10, 64);
  return n ? *n : 0;
}

base::Error ValidateLarkspireUA(const Json& m) {
  std::string kernel;
  auto k = m.find("kernel_version");
  if (k != m.end() && k->is_string()) kernel = std::string(base::TrimSpace(k->get_ref<const std::string&>()));
  const std::int64_t major = kernelversion::Major(kernel);
  if (k == m.end() || !k->is_string() || major == 0) {
    return base::Errorf("%w：请选择有效的 Larkspire 内核版本", ErrLarkspireUA);
  }
  if (major < 140) return UAError(locales::KernelVersionUnsupported(major));
  WRENMOOR_RETURN_IF_ERROR(ValidateGeneratedLarkspireSystem(m, kernel));
  auto ua_value = m.find("user_agent");
  if (ua_value != m.end() && !ua_value->is_null() && !ua_value->is_string()) {
    return base::Errorf("%w：User-Agent 必须是字符串", ErrLarkspireUA);
  }
  const std::string ua = ua_value != m.end() && ua_value->is_string()
                             ? std::string(base::TrimSpace(ua_value->get_ref<const std::string&>()))
                             : "";
  if (ua.empty()) return {};
  re2::StringPiece input(ua);
  std::string token;
  bool matched = false;
  while (RE2::FindAndConsume(&input, ThePatterns().chrome, &token)) {
    matched = true;
    const std::uint64_t ua_major = LarkspireMajorVersion(token);
    if (ua_major == 0) {
      return base::Errorf("%w：Chrome/CriOS 版本格式无效，请在编辑页按当前内核重新生成 User-Agent", ErrLarkspireUA);
    }
    if (ua_major != static_cast<std::uint64_t>(major)) {
      return base::Errorf("%w：UA 主版本 %d 与所选内核 %d 不一致，请在编辑页按当前内核重新生成 User-Agent",
                          ErrLarkspireUA, ua_major, major);
    }
  }
  if (!matched && !IOSSafari(m, ua)) {
    return base::Errorf("%w：无法识别 Chrome/CriOS 主版本，请在编辑页按当前内核重新生成 User-Agent", ErrLarkspireUA);
  }
  return {};
}

}  // namespace

base::Error UnsupportedKernelError(std::int64_t major) {
  return base::Error::Wrapping(locales::KernelVersionUnsupported(major), {c::ErrInvalidFingerprintRequest},
                               std::make_shared<UnsupportedKernel>(major));
}

base::Error Validator::ValidateSystem(const c::Target& target) const { return ValidateTarget(target); }

base::Error Validator::ValidateSaved(const c::Fingerprint& fp) const {
  const c::Version& kernel = fp.kernel;
  if (kernel.family == c::kKernelLarkspire && kernel.major > 0 &&
      kernelversion::Major(base::FormatInt(kernel.major)) < 140) {
    return UnsupportedKernelError(kernel.major);
  }
  if (!Supports(kernel)) {
    return base::Errorf("%w: unsupported Larkspire version or family", c::ErrInvalidFingerprintRequest);
  }
  WRENMOOR_ASSIGN_OR_RETURN(Json flat, ApplicationFields(fp));
  const std::string system = FingerprintSystem(fp);
  if (!system.empty()) {
    WRENMOOR_RETURN_IF_ERROR(fingerprint::larkspire::ValidateSystemKernel(base::FormatInt(kernel.major), system));
    if (fp.identity.os) {
      c::Target target;
      target.kernel = kernel;
      target.os = *fp.identity.os;
      target.os_version = fp.identity.os_version.value_or("");
      WRENMOOR_RETURN_IF_ERROR(ValidateFingerprintTarget(target, fp));
    }
  }
  WRENMOOR_RETURN_IF_ERROR(ValidateLarkspireUA(flat));
  WRENMOOR_RETURN_IF_ERROR(ValidateUserAgentPlatform("", fp));
  return ValidateFullVersionUA(kernel, fp);
}

base::Error Validator::ValidateUA(const c::Target& target, const c::Fingerprint& fp) const {
  WRENMOOR_RETURN_IF_ERROR(ValidateTarget(target));
  if (fp.kernel.family != c::kKernelLarkspire || fp.kernel.major != target.kernel.major) {
    return base::Errorf("%w: fingerprint and target kernels differ", c::ErrInvalidFingerprintRequest);
  }
  if (!fp.kernel.full_version.empty() && !target.kernel.full_version.empty() &&
      fp.kernel.full_version != target.kernel.full_version) {
    return base::Errorf("%w: fingerprint and target full versions differ", c::ErrInvalidFingerprintRequest);
  }
  WRENMOOR_RETURN_IF_ERROR(ValidateFingerprintTarget(target, fp));
  WRENMOOR_RETURN_IF_ERROR(ValidateUserAgentPlatform(target.os, fp));
  WRENMOOR_RETURN_IF_ERROR(ValidateFullVersionUA(target.kernel, fp));
  WRENMOOR_ASSIGN_OR_RETURN(Json flat, ApplicationFields(fp));
  flat["kernel_version"] = base::FormatInt(target.kernel.major);
  WRENMOOR_RETURN_IF_ERROR(ValidateLarkspireUA(flat));
  return ValidateFullVersionUA(fp.kernel, fp);
}

}  // namespace wrenmoor::kernels::larkspire
