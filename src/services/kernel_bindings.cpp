#include <algorithm>
#include <utility>

#include "base/sprintf.h"
#include "base/strings.h"
#include "services/browser_service.h"
#include "services/kernel_alignment.h"

namespace wrenmoor::services {

std::vector<std::string> ArgumentMapValues(const std::map<std::string, std::string>& arguments) {
  std::vector<std::string> out;
  for (const auto& [key, value] : arguments) {
    std::string arg = key.starts_with("--") ? key : "--" + key;
    if (!value.empty()) arg += "=" + value;
    out.push_back(std::move(arg));
  }
  return out;
}

std::map<std::string, std::string> AppendArgumentMap(std::optional<std::map<std::string, std::string>> arguments,
                                                     std::span<const std::string> values) {
  std::map<std::string, std::string> out = arguments ? std::move(*arguments) : std::map<std::string, std::string>{};
  for (const auto& raw : values) {
    std::string_view arg = base::TrimSpace(raw);
    if (arg.size() > 1 && arg.starts_with("--")) arg.remove_prefix(2);
    const std::size_t eq = arg.find('=');
    const std::string name(arg.substr(0, eq));
    const std::string value(eq == std::string_view::npos ? std::string_view() : arg.substr(eq + 1));
    if (name.empty()) continue;
    out[name] = chromium::MergeArgumentValue(name, out[name], value);
  }
  return out;
}

base::Result<chromium::Binding> BrowserService::Binding(std::string_view family) const {
  return registry_.Lookup(family);
}

base::Error BrowserService::ObserveRequest(const chromium::Binding& binding, chromium::GenerateRequest& request) {
  const std::string family = binding.kernel->ID();
  auto& kernel = request.target.kernel;
  if (!kernel.family.empty() && kernel.family != family) {
    return base::Error::New("fingerprint kernel family differs from selected binding");
  }
  kernel.family = family;
  if (family == chromium::kKernelLarkspire) {
    std::string version = kernel.selected_version;
    if (version.empty() && kernel.major > 0) version = std::to_string(kernel.major);
    if (auto err = ValidateRetiredKernel(version)) return err;
  }
  if (auto err = binding.validator->ValidateSystem(request.target)) return err;
  std::stop_source never;
  chromium::Discovery found = binding.runtime->Discover(never.get_token());
  if (found.error) return found.error;
  for (const auto& installation : found.installations) {
    if (installation.version.major != kernel.major) continue;
    chromium::Installation asked = installation;
    asked.version = kernel;
    auto observed = binding.runtime->Observe(never.get_token(), asked);
    if (!observed.has_value()) return observed.error();
    kernel = std::move(*observed);
    break;
  }
  return {};
}

base::Result<chromium::Fingerprint> BrowserService::GenerateFingerprint(std::string_view family,
                                                                        chromium::GenerateRequest request) {
  auto binding = Binding(family);
  if (!binding.has_value()) return base::Fail(binding.error());
  if (auto err = ObserveRequest(*binding, request)) return base::Fail(err);
  return binding->generator->Generate(request);
}

base::Result<chromium::RandomResult> BrowserService::RandomFingerprint(std::string_view family,
                                                                       chromium::RandomRequest request) {
  auto binding = Binding(family);
  if (!binding.has_value()) return base::Fail(binding.error());
  if (auto err = ObserveRequest(*binding, request.base)) return base::Fail(err);
  return binding->generator->Random(request);
}

base::Result<std::vector<std::int64_t>> BrowserService::FingerprintUAChoices(std::string_view family) {
  auto binding = Binding(family);
  if (!binding.has_value()) return base::Fail(binding.error());
  return binding->generator->UAChoices();
}

base::Result<std::vector<chromium::WebGLVendor>> BrowserService::FingerprintWebGLVendors(std::string_view family) {
  auto binding = Binding(family);
  if (!binding.has_value()) return base::Fail(binding.error());
  return binding->generator->WebGLVendors();
}

base::Result<std::optional<chromium::DeviceDetails>> BrowserService::FingerprintDeviceDetails(
    std::string_view family, std::string_view fingerprint_json) {
  auto binding = Binding(family);
  if (!binding.has_value()) {
    if (auto fp = chromium::DecodeFingerprint(fingerprint_json); !fp) return base::Fail(fp.error());
    return base::Fail(binding.error());
  }
  return binding->generator->DeviceDetailsOfText(fingerprint_json);
}

base::Result<chromium::Capabilities> BrowserService::KernelCapabilities(std::string_view family,
                                                                        const chromium::Target& target) {
  auto binding = Binding(family);
  if (!binding.has_value()) return base::Fail(binding.error());
  return binding->kernel->Capabilities(target);
}

base::Result<std::string> BrowserService::ResolveFingerprintRuntime(std::string_view family,
                                                                    const chromium::Fingerprint& fp) {
  auto binding = Binding(family);
  if (!binding.has_value()) return base::Fail(binding.error());
  std::stop_source never;
  auto installation = binding->runtime->Resolve(never.get_token(), fp.kernel);
  if (!installation.has_value()) return base::Fail(installation.error());
  return installation->executable;
}

}  // namespace wrenmoor::services
