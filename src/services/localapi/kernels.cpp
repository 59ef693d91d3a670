#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/sprintf.h"
#include "browser/catalog.h"
#include "services/browser_service.h"
#include "services/kernel_alignment.h"
#include "services/kernel_catalog.h"
#include "services/localapi/backend.h"

namespace wrenmoor::services::localapi {

namespace {

constexpr std::string_view kManagedFamily = "larkspire";

base::Result<chromium::Binding> FamilyBinding(BrowserService& browser, const std::string& family) {
  auto binding = browser.Binding(family);
  if (binding) return binding;
  if (auto mapped = ClassifyLocalAPIError(binding.error())) return base::Fail(mapped->AsError());
  return binding;
}

base::Error RequireManagedFamily(BrowserService& browser, const std::string& family) {
  if (auto binding = FamilyBinding(browser, family); !binding) return binding.error();
  if (family != kManagedFamily) {
    return api::APIError{422, "kernel_management_unavailable",
                         "This kernel family does not provide managed installations"}
        .AsError();
  }
  return {};
}

api::KernelInstallJob InstallJobOf(const LarkspireInstallJob& job) {
  api::KernelInstallJob out{.family = std::string(kManagedFamily),
                            .job_id = job.job_id,
                            .version = job.version,
                            .status = job.status,
                            .phase = job.phase,
                            .received = job.received,
                            .total = job.total,
                            .extract_received = job.extract_received,
                            .extract_total = job.extract_total};
  if (job.status == kInstallError) {
    out.error_code = "kernel_install_failed";
    out.error = "Kernel installation failed; retry the supported version or check application diagnostics";
    out.cause = job.error;
  }
  return out;
}

api::KernelUsage UsageOf(const LarkspireKernelUsage& usage) {
  api::KernelUsage out{.family = std::string(kManagedFamily), .version = usage.version};
  for (const auto& p : usage.profiles) {
    out.profiles.push_back({.id = p.id, .display_id = p.display_id, .name = p.name, .running = p.running});
  }
  return out;
}

// A managed-family operation: the family check, then the service call
// with its failure mapped.
template <class F>
auto Managed(BrowserService& browser, const std::string& family, F&& call) -> decltype(call()) {
  if (auto err = RequireManagedFamily(browser, family)) return base::Fail(err);
  auto result = call();
  if (!result) return base::Fail(KernelAPIError(result.error()).AsError());
  return result;
}

}  // namespace

api::APIError KernelAPIError(const base::Error& err) {
  if (const auto* retired = err.As<RetiredKernel>()) {
    return {422, "kernel_version_unsupported", retired->message};
  }
  if (const auto* unreadable = err.As<browser::LarkspireCatalogUnreadable>()) {
    return {503, "kernel_catalog_unavailable",
            base::Sprintf("无法读取 Larkspire 下载目录：%v；%v", unreadable->remote, unreadable->embedded)};
  }
  struct Row {
    const base::Error* error;
    api::APIError answer;
  };
  static const Row kRows[] = {
      {&ErrKernelVersionNotCanonical, {422, "invalid_input", "version must be a canonical positive integer string"}},
      {&ErrKernelVersionNotInCatalog,
       {422, "kernel_version_unsupported", "This kernel version is not supported by the catalog for this platform"}},
      {&ErrKernelAlreadyInstalled,
       {409, "kernel_already_installed", "The kernel is already installed and will not be overwritten"}},
      {&ErrKernelInstallJobNotFound,
       {404, "kernel_installation_not_found", "Installation job not found in this application session"}},
      {&ErrKernelInstalling, {409, "kernel_install_busy", "Kernel installation is still in progress"}},
      {&ErrKernelInUse, {409, "kernel_in_use", "Stop all environments using this kernel before removal"}},
      {&ErrKernelNotInstalled, {404, "kernel_not_installed", "The requested managed kernel is not installed"}},
  };
  for (const Row& row : kRows) {
    if (err.Is(*row.error)) return row.answer;
  }
  return {500, "internal_error", "Kernel operation failed"};
}

api::Backend LocalAPIKernelSlots(BrowserService& browser, api::Backend b) {
  b.Kernels = [&browser](const std::string& family) -> base::Result<std::vector<std::string>> {
    WRENMOOR_ASSIGN_OR_RETURN(auto binding, FamilyBinding(browser, family));
    chromium::Discovery found = binding.runtime->Discover(std::stop_token{});
    if (found.error) return base::Fail(found.error);
    std::vector<std::string> versions;
    for (const auto& installation : found.installations) {
      const auto& v = installation.version;
      versions.push_back(v.selected_version.empty() ? std::to_string(v.major) : v.selected_version);
    }
    return versions;
  };
  b.AvailableKernels = [&browser](const std::string& family) -> base::Result<api::KernelCatalog> {
    WRENMOOR_ASSIGN_OR_RETURN(auto catalog,
                              Managed(browser, family, [&] { return browser.GetAvailableLarkspireKernels(); }));
    api::KernelCatalog out{.family = family, .platform = catalog.platform, .installed = catalog.installed};
    for (const auto& v : catalog.versions) {
      out.versions.push_back(
          {.family = family, .version = v.version, .installed = v.installed, .size = v.size, .size_text = v.size_text});
    }
    return out;
  };
  b.InstallKernel = [&browser](const std::string& family,
                               const std::string& version) -> base::Result<api::KernelInstallJob> {
    WRENMOOR_ASSIGN_OR_RETURN(auto job,
                              Managed(browser, family, [&] { return browser.InstallLarkspireKernel(version); }));
    return InstallJobOf(job);
  };
  b.KernelInstallation = [&browser](const std::string& family,
                                    const std::string& job_id) -> base::Result<api::KernelInstallJob> {
    WRENMOOR_ASSIGN_OR_RETURN(auto job,
                              Managed(browser, family, [&] { return browser.GetLarkspireKernelInstall(job_id); }));
    return InstallJobOf(job);
  };
  b.KernelUsage = [&browser](const std::string& family, const std::string& version) -> base::Result<api::KernelUsage> {
    WRENMOOR_ASSIGN_OR_RETURN(auto usage,
                              Managed(browser, family, [&] { return browser.GetLarkspireKernelUsage(version); }));
    return UsageOf(usage);
  };
  b.UninstallKernel = [&browser](
                          const std::string& family, const std::string& version,
                          const std::vector<std::string>& confirmed) -> base::Result<api::KernelUninstallResult> {
    WRENMOOR_ASSIGN_OR_RETURN(auto result, Managed(browser, family, [&] {
                                return browser.UninstallLarkspireKernelMatching(version, confirmed, true);
                              }));
    api::KernelUninstallResult out{.family = family, .removed = result.removed, .usage = UsageOf(result.usage)};
    return out;
  };
  return b;
}

}  // namespace wrenmoor::services::localapi
