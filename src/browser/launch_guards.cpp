#include "browser/launch_guards.h"

#include "browser/camera_guard.h"
#include "browser/cookie_guard.h"
#include "browser/manager.h"
#include "browser/tab_guard.h"
#include "browser/tab_monitor.h"

namespace wrenmoor::browser {
namespace fs = std::filesystem;
namespace {

class ProfileFileGuards final : public LarkspireLaunchGuards {
 public:
  explicit ProfileFileGuards(const LarkspireManager& manager) : manager_(manager) {}

  base::Error SecureExportFile(const fs::path& profile_dir, std::string_view name) const override {
    return SecureLarkspireExportFile(profile_dir, name);
  }
  base::Result<LarkspireGuardFinish> PrepareCookieReplacement(const fs::path& profile_dir) const override {
    WRENMOOR_ASSIGN_OR_RETURN(auto replacement, PrepareLarkspireCookieReplacement(profile_dir));
    auto held = std::make_shared<LarkspireCookieReplacement>(std::move(replacement));
    return LarkspireGuardFinish([held](bool started) { return held->Finish(started); });
  }
  base::Error RemoveCookieExport(const std::optional<struct stat>& before,
                                 const LarkspireProcessRecord& record) const override {
    return RemoveLarkspireCookieExport(before, record);
  }
  base::Result<LarkspireGuardFinish> PrepareTabsReplacement(const fs::path& profile_dir,
                                                            const std::vector<std::string>& urls) const override {
    WRENMOOR_ASSIGN_OR_RETURN(auto replacement, PrepareLarkspireTabsReplacement(manager_, profile_dir, urls));
    auto held = std::make_shared<LarkspireTabsReplacement>(std::move(replacement));
    return LarkspireGuardFinish([held](bool started) { return held->Finish(started); });
  }
  base::Result<LarkspireLaunchTabs> LaunchTabs(const fs::path& profile_dir, const std::vector<std::string>& urls,
                                               const std::vector<std::string>& arguments, bool replace) const override {
    return ResolveLarkspireLaunchTabs(manager_, profile_dir, urls, arguments, replace);
  }
  base::Result<std::optional<std::string>> InitialTabsSnapshot(const fs::path& profile_dir) const override {
    return InitialLarkspireTabsSnapshot(manager_, profile_dir, {});
  }
  void StartTabsMonitor(LarkspireProcess& process) const override { StartLarkspireTabsMonitor(manager_, process); }
  void StopTabsMonitor(LarkspireProcess& process) const override { StopLarkspireTabsMonitor(process); }
  base::Error RestoreTabsAfterExit(LarkspireProcess& process) const override {
    return RestoreLarkspireTabsAfterExit(manager_, process);
  }
  base::Result<LarkspireGuardFinish> PrepareVirtualCamera(const fs::path& profile_dir, int kernel_major,
                                                          const chromium::LaunchSettings& settings) const override {
    WRENMOOR_ASSIGN_OR_RETURN(auto preparation, PrepareLarkspireVirtualCamera(profile_dir, kernel_major, settings));
    if (!preparation) return LarkspireGuardFinish{};
    auto held = std::make_shared<LarkspireVirtualCameraPreparation>(std::move(*preparation));
    return LarkspireGuardFinish([held](bool started) { return held->Finish(started); });
  }

 private:
  const LarkspireManager& manager_;
};

}  // namespace

std::shared_ptr<const LarkspireLaunchGuards> DefaultLarkspireLaunchGuards(const LarkspireManager& manager) {
  return std::make_shared<ProfileFileGuards>(manager);
}

}  // namespace wrenmoor::browser
