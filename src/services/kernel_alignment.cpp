#include "services/kernel_alignment.h"

#include <stop_token>
#include <utility>

#include "base/sprintf.h"
#include "kernels/larkspire/validator.h"
#include "kernelversion/major.h"
#include "locales/messages.h"
#include "services/browser_service.h"
#include "services/launch_fingerprint.h"

namespace wrenmoor::services {

const base::Error ErrKernelVersionNotCanonical = base::Error::New("Larkspire 内核版本必须为规范的正整数");
const base::Error ErrKernelVersionNotInCatalog = base::Error::New("Wrenmoor 下载目录不支持此平台的 Larkspire 内核版本");

base::Error RetiredKernelError(std::int64_t major) {
  std::string message = locales::KernelVersionUnsupported(major);
  auto detail = std::make_shared<RetiredKernel>(message);
  return base::Error::Wrapping(std::move(message), {ErrKernelVersionNotInCatalog}, std::move(detail));
}

base::Error ValidateRetiredKernel(std::string_view version) {
  if (version.empty()) return {};
  const std::int64_t major = kernelversion::Major(version);
  if (major == 0) return base::Errorf("%w: %w", kernels::larkspire::ErrLarkspireUA, ErrKernelVersionNotCanonical);
  if (major < kLowestSupportedKernelMajor) return RetiredKernelError(major);
  return {};
}

base::Result<std::string> BrowserService::InstalledKernelFullVersion(std::string_view family,
                                                                     std::string_view version) {
  auto binding = Binding(family);
  if (!binding.has_value()) return base::Fail(binding.error());
  std::stop_source background;
  chromium::Discovery found = binding->runtime->Discover(background.get_token());
  if (found.error) return base::Fail(found.error);
  const std::string_view major = version.substr(0, version.find('.'));
  for (const auto& installation : found.installations) {
    if (std::to_string(installation.version.major) != major) continue;
    auto observed = binding->runtime->Observe(background.get_token(), installation);
    if (!observed.has_value()) return base::Fail(observed.error());
    return observed->full_version;
  }
  return std::string();
}

base::Error BrowserService::AlignLocalFingerprintKernelVersion(chromium::Fingerprint& fp) {
  auto binding = Binding(fp.kernel.family);
  if (!binding.has_value()) return binding.error();
  if (fp.kernel.family == chromium::kKernelLarkspire) {
    if (auto err = ValidateRetiredKernel(SelectedKernelVersion(fp))) return err;
  }
  std::stop_source background;
  chromium::Discovery found = binding->runtime->Discover(background.get_token());
  if (found.error) return found.error;
  const chromium::Installation* installed = nullptr;
  for (const auto& installation : found.installations) {
    if (installation.version.major == fp.kernel.major) {
      installed = &installation;
      break;
    }
  }
  if (installed == nullptr) return {};
  chromium::Installation asked = *installed;
  asked.version = fp.kernel;
  auto observed = binding->runtime->Observe(background.get_token(), asked);
  if (!observed.has_value()) return observed.error();
  chromium::Version candidate = std::move(*observed);

  // Checked before anything changes, so that a refusal leaves the
  // fingerprint as it was.
  std::optional<std::string> aligned_ua_full_version;
  if (fp.generation.source.value_or("") == "local" && !candidate.full_version.empty()) {
    if (!FingerprintEmulatesIOS(fp)) {
      if (!fp.identity.client_hints) return base::Error::New("本地生成指纹缺少 Client Hints");
      const std::string saved = fp.identity.client_hints->ua_full_version.value_or("");
      if (!saved.empty() && saved != candidate.full_version) {
        return base::Errorf("已保存 UA 完整版本 %s 与内核实际版本 %s 不一致，请重新生成指纹", saved,
                            candidate.full_version);
      }
      aligned_ua_full_version = candidate.full_version;
    } else if (CriOSVersion(fp.identity.user_agent.value_or("")) != candidate.full_version) {
      return base::Errorf("iOS User-Agent 中的 CriOS 版本与内核实际版本 %s 不一致，请重新生成指纹",
                          candidate.full_version);
    }
  }
  if (aligned_ua_full_version) fp.identity.client_hints->ua_full_version = std::move(aligned_ua_full_version);
  if (candidate.full_version.empty()) candidate.full_version = fp.kernel.full_version;
  fp.kernel = std::move(candidate);

  if (fp.identity.os) {
    return binding->validator->ValidateUA(chromium::SavedTarget(fp, fp.kernel), fp);
  }
  return binding->validator->ValidateSaved(fp);
}

}  // namespace wrenmoor::services
