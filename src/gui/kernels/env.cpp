/*
 * Forwards the kernel and extension calls to their services and turns back-end errors and messages
 * into display text. Each backend method checks its service pointer first; with none it returns
 * the same plain error, so a backend built without a service can still be called. PageEnv's two
 * text methods then choose what the user reads, falling back to the raw text when the runtime_text
 * hook is unset.
 */
#include "gui/kernels/env.h"

#include "base/strings.h"
#include "locales/messages.h"
#include "services/browser_service.h"
#include "services/extension_service.h"

namespace wrenmoor::gui::kernels {
namespace {

base::Error NoService() { return base::Error::New("service unavailable"); }

}  // namespace

base::Result<services::LarkspireKernels> KernelBackend::GetLarkspireKernels() {
  if (!service_) return base::Fail(NoService());
  // This service call reports failure in a field of its answer, so that field is turned into a
  // failed Result here; the other methods return the service's own result as it is.
  auto found = service_->GetLarkspireKernels();
  if (found.error) return base::Fail(found.error);
  return found.kernels;
}

base::Result<services::LarkspireKernelCatalog> KernelBackend::GetAvailableLarkspireKernels() {
  if (!service_) return base::Fail(NoService());
  return service_->GetAvailableLarkspireKernels();
}

base::Result<services::LarkspireInstallJob> KernelBackend::InstallLarkspireKernel(const std::string& version) {
  if (!service_) return base::Fail(NoService());
  return service_->InstallLarkspireKernel(version);
}

base::Result<services::LarkspireInstallJob> KernelBackend::UpdateLarkspireKernel(const std::string& version) {
  if (!service_) return base::Fail(NoService());
  return service_->UpdateLarkspireKernel(version);
}

base::Result<services::LarkspireInstallJob> KernelBackend::GetLarkspireKernelInstall(const std::string& job_id) {
  if (!service_) return base::Fail(NoService());
  return service_->GetLarkspireKernelInstall(job_id);
}

base::Error KernelBackend::OpenLarkspireKernelDirectory() {
  if (!service_) return NoService();
  return service_->OpenLarkspireKernelDirectory();
}

base::Result<services::LarkspireKernelUsage> KernelBackend::GetLarkspireKernelUsage(const std::string& version) {
  if (!service_) return base::Fail(NoService());
  return service_->GetLarkspireKernelUsage(version);
}

base::Result<services::LarkspireKernelUninstallResult> KernelBackend::UninstallLarkspireKernel(
    const std::string& version, const std::vector<std::string>& confirmed) {
  if (!service_) return base::Fail(NoService());
  return service_->UninstallLarkspireKernel(version, confirmed);
}

base::Result<std::vector<db::Extension>> ExtensionBackend::ListExtensions() {
  if (!service_) return base::Fail(NoService());
  return service_->ListExtensions();
}

base::Result<std::vector<db::ExtensionGroup>> ExtensionBackend::ListExtensionGroups() {
  if (!service_) return base::Fail(NoService());
  return service_->ListExtensionGroups();
}

base::Result<db::Extension> ExtensionBackend::InstallExtension(const std::string& path) {
  if (!service_) return base::Fail(NoService());
  return service_->InstallExtension(path);
}

base::Error ExtensionBackend::OpenExtensionStore(const std::string& store, const std::string& theme,
                                                 const std::string& language) {
  if (!service_) return NoService();
  return service_->OpenExtensionStore(store, theme, language);
}

base::Error ExtensionBackend::DeleteExtension(const std::string& id) {
  if (!service_) return NoService();
  return service_->DeleteExtension(id);
}

base::Error ExtensionBackend::DeleteExtensionGroup(const std::string& id) {
  if (!service_) return NoService();
  return service_->DeleteExtensionGroup(id);
}

base::Result<db::ExtensionGroup> ExtensionBackend::SaveExtensionGroup(const db::ExtensionGroup& group) {
  if (!service_) return base::Fail(NoService());
  return service_->SaveExtensionGroup(group);
}

std::string PageEnv::ErrorText(const base::Error& err) const {
  if (!err) return "";
  const std::string_view message = base::TrimSpace(err.message());
  // The test runs on the trimmed message, so one made only of spaces gets the generic text, while
  // " disk full " goes on as "disk full". An error thus never shows as an empty toast for want of
  // a message.
  if (message.empty()) return locales::RuntimeOperationFailed();
  return runtime_text ? runtime_text(message) : std::string(message);
}

std::string PageEnv::MessageText(std::string_view text, const std::optional<i18n::Message>& translations) const {
  if (translations) {
    // Translations are tried before `text` is looked at, so one is used even when `text` is empty.
    // The key must equal Language() exactly, such as "zh-cn"; a missing or empty entry falls
    // through to the plain text.
    auto it = translations->Translations.find(Language());
    if (it != translations->Translations.end() && !it->second.empty()) return it->second;
  }
  // Returning here keeps an empty text away from the hook.
  if (text.empty()) return "";
  return runtime_text ? runtime_text(text) : std::string(text);
}

}  // namespace wrenmoor::gui::kernels
