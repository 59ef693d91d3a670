// What a launch guards in the profile directory besides its own files: the
// kernel's exchange files (export-file hygiene), the cookie store when
// cookies are replaced, the saved tabs and the tabs of a running browser,
// and the virtual camera's artefacts. The launch, the exit processing and
// the re-attachment call them through this interface; each preparation
// hands back a finish that runs when Start returns and, for a launch that
// did not start, puts back what it replaced.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "browser/process_records.h"
#include "browser/tab_guard.h"
#include "chromium/launch.h"

namespace wrenmoor::browser {

class LarkspireManager;
struct LarkspireProcess;

// Runs once when Start returns, with whether the kernel was started.
using LarkspireGuardFinish = std::function<base::Error(bool started)>;

class LarkspireLaunchGuards {
 public:
  virtual ~LarkspireLaunchGuards() = default;

  // Keeps one exchange file ("lk_cookie.txt", "lk_tabs.txt",
  // "password-list-export.csv") of the profile directory private.
  virtual base::Error SecureExportFile(const std::filesystem::path& profile_dir, std::string_view name) const = 0;
  // Moves the kernel's cookie store aside before cookies are replaced.
  virtual base::Result<LarkspireGuardFinish> PrepareCookieReplacement(
      const std::filesystem::path& profile_dir) const = 0;
  // Removes the cookie export file the kernel left from before the launch
  // (`before`, the examination taken before the launch, or none).
  virtual base::Error RemoveCookieExport(const std::optional<struct stat>& before,
                                         const LarkspireProcessRecord& record) const = 0;

  // Writes the launch's tabs over the saved tabs, with a backup.
  virtual base::Result<LarkspireGuardFinish> PrepareTabsReplacement(const std::filesystem::path& profile_dir,
                                                                    const std::vector<std::string>& urls) const = 0;
  // The tabs and switches the kernel starts with.
  virtual base::Result<LarkspireLaunchTabs> LaunchTabs(const std::filesystem::path& profile_dir,
                                                       const std::vector<std::string>& urls,
                                                       const std::vector<std::string>& arguments,
                                                       bool replace) const = 0;
  // The starting snapshot of a re-attached browser.
  virtual base::Result<std::optional<std::string>> InitialTabsSnapshot(
      const std::filesystem::path& profile_dir) const = 0;
  // The tab monitor of a running browser (its record set).
  virtual void StartTabsMonitor(LarkspireProcess& process) const = 0;
  virtual void StopTabsMonitor(LarkspireProcess& process) const = 0;
  // Repairs the saved tabs after the browser exited (its monitor stopped).
  virtual base::Error RestoreTabsAfterExit(LarkspireProcess& process) const = 0;

  // Moves the camera's artefacts aside when the settings turn the virtual
  // camera on; an empty finish when it is off.
  virtual base::Result<LarkspireGuardFinish> PrepareVirtualCamera(const std::filesystem::path& profile_dir,
                                                                  int kernel_major,
                                                                  const chromium::LaunchSettings& settings) const = 0;
};

// The guards of the profile files (cookie_guard, tab_guard, tab_monitor,
// camera_guard) for a manager's launches.
std::shared_ptr<const LarkspireLaunchGuards> DefaultLarkspireLaunchGuards(const LarkspireManager& manager);

// Guards that keep nothing: every preparation succeeds without touching a
// file, the launch tabs are the requested ones and no monitor runs (tests
// that inject a guard's failure build on it).
class PassThroughLarkspireLaunchGuards : public LarkspireLaunchGuards {
 public:
  base::Error SecureExportFile(const std::filesystem::path&, std::string_view) const override { return base::kOk; }
  base::Result<LarkspireGuardFinish> PrepareCookieReplacement(const std::filesystem::path&) const override {
    return LarkspireGuardFinish{};
  }
  base::Error RemoveCookieExport(const std::optional<struct stat>&, const LarkspireProcessRecord&) const override {
    return base::kOk;
  }
  base::Result<LarkspireGuardFinish> PrepareTabsReplacement(const std::filesystem::path&,
                                                            const std::vector<std::string>&) const override {
    return LarkspireGuardFinish{};
  }
  base::Result<LarkspireLaunchTabs> LaunchTabs(const std::filesystem::path&, const std::vector<std::string>& urls,
                                               const std::vector<std::string>& arguments, bool) const override {
    return LarkspireLaunchTabs{urls, arguments};
  }
  base::Result<std::optional<std::string>> InitialTabsSnapshot(const std::filesystem::path&) const override {
    return std::optional<std::string>{};
  }
  void StartTabsMonitor(LarkspireProcess&) const override {}
  void StopTabsMonitor(LarkspireProcess&) const override {}
  base::Error RestoreTabsAfterExit(LarkspireProcess&) const override { return base::kOk; }
  base::Result<LarkspireGuardFinish> PrepareVirtualCamera(const std::filesystem::path&, int,
                                                          const chromium::LaunchSettings&) const override {
    return LarkspireGuardFinish{};
  }
};

}  // namespace wrenmoor::browser
