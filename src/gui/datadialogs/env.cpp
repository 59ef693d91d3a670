#include "gui/datadialogs/env.h"

#include "services/browser_service.h"
#include "services/cookie_service.h"

namespace wrenmoor::gui::datadialogs {

namespace {

const base::Error& NoService() {
  static const base::Error err = base::Error::New("service unavailable");
  return err;
}

}  // namespace

base::Result<db::TrafficHistoryPage> DataBackend::ProfileTrafficPage(const std::string& profile_id, int page,
                                                                     int page_size) {
  if (!browser_) return base::Fail(NoService());
  return browser_->GetProfileTrafficHistoryPage(profile_id, page, page_size);
}

base::Result<db::TrafficHistoryPage> DataBackend::ProxyTrafficPage(const std::string& proxy_id, int page,
                                                                   int page_size) {
  if (!browser_) return base::Fail(NoService());
  return browser_->GetProxyTrafficHistoryPage(proxy_id, page, page_size);
}

base::Result<services::ProfileDataInfo> DataBackend::GetProfileDataInfo(const std::string& profile_id) {
  if (!browser_) return base::Fail(NoService());
  return browser_->GetProfileDataInfo(profile_id);
}

base::Result<services::ProfileDataInfo> DataBackend::ClearProfileCache(const std::string& profile_id) {
  if (!browser_) return base::Fail(NoService());
  return browser_->ClearProfileCache(profile_id);
}

base::Error DataBackend::OpenProfileDataDirectory(const std::string& profile_id) {
  if (!browser_) return NoService();
  return browser_->OpenProfileDataDirectory(profile_id);
}

base::Result<std::string> DataBackend::ExportProfileData(const std::string& profile_id, const std::string& folder) {
  if (!browser_) return base::Fail(NoService());
  return browser_->ExportProfileData(profile_id, folder);
}

base::Error DataBackend::ImportCookies(const std::string& profile_id, const std::string& path, std::string_view format,
                                       std::vector<std::string>* warnings) {
  if (!cookies_) return NoService();
  return cookies_->ImportCookies(profile_id, path, format, warnings);
}

base::Error DataBackend::ExportCookiesToFile(const std::string& profile_id, const std::string& path,
                                             std::string_view format) {
  if (!cookies_) return NoService();
  return cookies_->ExportCookiesToFile(profile_id, path, format);
}

bool DataBackend::KernelSupported(const db::Profile& profile) {
  if (!browser_ || profile.kernel_family.empty()) return false;
  return browser_->Binding(profile.kernel_family).has_value();
}

}  // namespace wrenmoor::gui::datadialogs
