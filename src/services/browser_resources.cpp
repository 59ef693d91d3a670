/*
 * Stores the browser icon theme and samples the resource use of running profiles. The theme goes
 * through the database, while sampling and resetting share one sampler under resources_mu_.
 */
#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/larkconfig/config.h"
#include "browser/resources.h"
#include "db/db.h"
#include "services/browser_service.h"

namespace wrenmoor::services {

base::Result<std::string> BrowserService::GetBrowserIconTheme() {
  auto stored = database_.GetSetting(kBrowserIconThemeKey);
  if (!stored.has_value()) return base::Fail(base::Errorf("读取浏览器图标设置：%w", stored.error()));
  return browser::larkconfig::NormalizeCustomIconTheme(*stored);
}

base::Error BrowserService::SetBrowserIconTheme(std::string_view theme) {
  // Trimmed first, so the text that is checked is also the text that is stored.
  const std::string id(base::TrimSpace(theme));
  if (!browser::larkconfig::ValidCustomIconTheme(id)) return base::Error::New("请选择有效的浏览器图标配色");
  KernelLock lock(*this);
  if (auto err = database_.SetSetting(kBrowserIconThemeKey, id)) return base::Errorf("保存浏览器图标设置：%w", err);
  return {};
}

std::map<std::string, browser::ProfileResources> BrowserService::GetProfileResources(
    std::span<const std::string> profile_ids) {
  std::lock_guard lock(resources_mu_);
  // Null when there is no runtime or it cannot list process IDs; the result is then an empty map.
  auto* pids = dynamic_cast<ProfilePIDSource*>(runtime_.get());
  if (pids == nullptr) return {};
  // Created on first use and kept, so later calls and ResetProfileResources work on the same
  // sampler.
  if (!resources_) resources_ = std::make_unique<browser::ResourceSampler>();
  return resources_->Sample(pids->ProfilePIDs(profile_ids));
}

void BrowserService::ResetProfileResources() {
  std::lock_guard lock(resources_mu_);
  if (resources_) resources_->Reset();
}

}  // namespace wrenmoor::services
