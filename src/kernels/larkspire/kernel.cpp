#include "kernels/larkspire/kernel.h"

#include <memory>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "fingerprint/larkspire/generator.h"
#include "kernels/larkspire/applier.h"
#include "kernels/larkspire/generator.h"
#include "kernels/larkspire/runtime.h"
#include "kernels/larkspire/validator.h"
#include "kernelversion/major.h"

namespace wrenmoor::kernels::larkspire {

namespace c = chromium;

namespace {

constexpr std::pair<std::string_view, std::string_view> kSystemNames[] = {
    {c::kOSWindows, "Windows"}, {c::kOSMacOS, "Mac OS X"}, {c::kOSLinux, "Linux"},
    {c::kOSAndroid, "Android"}, {c::kOSIOS, "iOS"},
};

int CountDots(std::string_view text) {
  int n = 0;
  for (char ch : text) n += ch == '.';
  return n;
}

c::Capability Override(std::string reason = {}) { return {std::string(c::kSupportOverride), std::move(reason)}; }
c::Capability Unsupported(std::string reason) { return {std::string(c::kSupportUnsupported), std::move(reason)}; }

}  // namespace

std::string_view SystemName(std::string_view os) {
  for (auto [id, name] : kSystemNames) {
    if (id == os) return name;
  }
  return {};
}

std::string_view OSOfSystemName(std::string_view system) {
  for (auto [id, name] : kSystemNames) {
    if (name == system) return id;
  }
  return {};
}

bool Supports(const c::Version& v) {
  if (v.family != c::kKernelLarkspire) return false;
  const std::string major = base::FormatInt(v.major);
  if (kernelversion::Major(major) < 140) return false;
  const std::string reduced = major + ".0.0.0";
  if (!v.selected_version.empty() && kernelversion::Major(v.selected_version) != v.major) return false;
  const bool selected_full = CountDots(v.selected_version) == 3;
  if (selected_full && v.selected_version == reduced) return false;
  if (v.full_version.empty()) return true;
  return CountDots(v.full_version) == 3 && kernelversion::Major(v.full_version) == v.major &&
         v.full_version != reduced && (!selected_full || v.full_version == v.selected_version);
}

base::Result<std::string> TargetSystem(const c::Target& target) {
  const std::string_view name = SystemName(target.os);
  if (name.empty())
    return base::Fail(base::Errorf("%w: unknown emulated OS %q", c::ErrInvalidFingerprintRequest, target.os));
  if (target.os_version.empty()) return std::string(name);
  return std::string(name) + " " + target.os_version;
}

base::Error ValidateTarget(const c::Target& target) {
  if (!Supports(target.kernel)) {
    return base::Errorf("%w: unsupported Larkspire version or family", c::ErrInvalidFingerprintRequest);
  }
  WRENMOOR_ASSIGN_OR_RETURN(std::string system, TargetSystem(target));
  return fingerprint::larkspire::ValidateSystemKernel(base::FormatInt(target.kernel.major), system);
}

base::Result<c::Capabilities> TargetCapabilities(const c::Target& target) {
  WRENMOOR_RETURN_IF_ERROR(ValidateTarget(target));
  const std::string& os = target.os;
  const bool mobile = os == c::kOSAndroid || os == c::kOSIOS;
  const bool ios = os == c::kOSIOS;
  const std::int64_t major = target.kernel.major;
  const std::int64_t date = target.kernel.release_date;
  std::map<c::Feature, c::Capability> f;
  f["client_hints"] =
      ios ? Unsupported("the emulated iOS runtime does not expose navigator.userAgentData") : Override();
  f["device_memory"] =
      ios ? Unsupported("the emulated iOS runtime does not expose navigator.deviceMemory") : Override();
  f["webgpu"] = Override();
  f["screen"] = Override();
  f["noise"] = Override();
  f["mobile"] = mobile ? Override() : Unsupported("the target uses a desktop identity");
  f["gyroscope"] = mobile ? Override() : Unsupported("the target uses a desktop identity");
  f["media_device_counts"] = os == c::kOSWindows || os == c::kOSLinux
                                 ? Override()
                                 : Unsupported("the emulated system uses native automatic media device counts");
  f["network_information"] =
      os == c::kOSAndroid ? Override() : Unsupported("network type override requires an Android identity");
  f["webrtc_proxy_udp"] = major >= 145 && date >= 20260422
                              ? Override("requires a resolved SOCKS5 proxy endpoint")
                              : Unsupported("requires M145 and vendor release 20260422 or later");
  f["mobile_apis"] =
      mobile && major >= 148 && date > 20260701
          ? Override()
          : Unsupported("requires a mobile identity and a vendor release after 20260701 on M148 or later");
  c::Capabilities out;
  out.features = std::move(f);
  out.max_device_memory_gb = ios ? 0 : (major < 150 || mobile ? 8 : 32);
  out.random_kinds = std::vector<c::RandomKind>{"field", "webgl", "webgl_metadata", "device_info"};
  return out;
}

c::Binding NewBinding(std::vector<std::filesystem::path> installation_roots) {
  c::Binding binding;
  binding.kernel = std::make_shared<Kernel>();
  binding.generator = std::make_shared<Generator>();
  binding.validator = std::make_shared<Validator>();
  binding.applier = std::make_shared<Applier>();
  binding.runtime = std::make_shared<RuntimeProvider>(std::move(installation_roots));
  return binding;
}

}  // namespace wrenmoor::kernels::larkspire
