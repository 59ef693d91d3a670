// The start-up checks: two seconds after the main window is attached, the
// GeoLite2 City database and the kernel catalog are asked whether a
// component needs attention; what does becomes a row of a modal panel with
// an online install or update. GeoLite rows download through the settings
// page's card with a progress toast, kernel rows through the kernels page's
// installer. Closing the panel ends the checks for the run; "Not today"
// also for the rest of the local day. Event loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "gui/settings/env.h"
#include "gui/settings/geo_card.h"
#include "services/geo_service.h"
#include "services/kernel_catalog.h"

namespace wrenmoor::gui::settings {

struct StartupItem {
  std::string id;      // "geoip/<status>/<latest>" or "kernel/<major>/<build>"
  std::string kind;    // "geoip" or "kernel"
  std::string status;  // "not_installed", "update_avail" or "new_version"
  std::string local_version;
  std::string latest_version;
  std::string kernel_version;  // the major as text (kernel items)
  std::optional<services::LarkspireKernelVersion> kernel;
};

// The major when `version` is a bare major of at least 140, else 0.
std::int64_t KernelStartupMajor(std::string_view version);
// The kernel rows' items: a new major first, then the updates of installed
// majors in catalog order.
std::vector<StartupItem> KernelStartupItems(const std::vector<services::LarkspireKernelVersion>& rows);
// The GeoLite item of a version answer, if it needs one.
std::optional<StartupItem> GeoStartupItem(const services::GeoVersionInfo& info);

// What the checks use of the kernels page's installer.
class KernelInstaller {
 public:
  virtual ~KernelInstaller() = default;
  // Starting a job or following one.
  virtual bool Busy() const = 0;
  // The kernels page removes a kernel.
  virtual bool Uninstalling() const = 0;
  virtual void ShowDialog() = 0;
  // Starts an install (an update when `update`) with its dialog shown.
  virtual void Start(const std::string& version, bool update) = 0;
  // The version of the last job and its error ("" for none).
  virtual std::string Version() const = 0;
  virtual std::string Error() const = 0;
};

struct StartupSources {
  // The answers the checks ask for; none: that check is left out.
  std::function<services::GeoVersionResult()> geo;
  std::function<base::Result<services::LarkspireKernelCatalog>()> kernels;
  // The stored "Not today" date and its change (saved with the preferences).
  std::function<std::string()> snoozed_on;
  std::function<void(const std::string&)> snooze;
};

// One row of the panel as it is drawn.
struct StartupRowLook {
  std::string title;   // "GeoIP Database", "Chrome 142 kernel"
  std::string status;  // the pill's text
  std::vector<std::string> version_lines;
  std::string button;  // "Update online", "Install online", "Updating", "Installing"
  bool update = false;
  bool running = false;  // this row's operation runs: a spinner
  bool enabled = false;
  std::optional<std::string> notes;  // kernel items offered a build
};

class StartupChecks {
 public:
  StartupChecks(Env env, GeoCard* geo, KernelInstaller* kernels, StartupSources sources);
  ~StartupChecks();
  StartupChecks(const StartupChecks&) = delete;
  StartupChecks& operator=(const StartupChecks&) = delete;

  // Once per run: arms the checks 2 s later.
  void Start();
  void Add(const std::vector<StartupItem>& items);
  // One item by id; "" closes the panel for the run.
  void Dismiss(std::string_view id);
  // Not today: stores today's date, then closes the panel.
  void Snooze();
  void Action(const StartupItem& item);
  // A GeoLite progress event told by the card.
  void GeoProgress(const services::GeoDownloadProgressEvent& event);
  // The installer's listener: a version was installed.
  void KernelInstalled(const std::string& version);
  // Each frame before the panel is drawn: hands the changed toast over and
  // shows a new kernel install error once.
  void Frame();

  bool started() const noexcept { return started_; }
  bool open() const noexcept { return open_ && !items_.empty(); }
  bool dismissed_all() const noexcept { return dismissed_all_; }
  const std::vector<StartupItem>& items() const noexcept { return items_; }
  const std::optional<StartupItem>& operation() const noexcept { return operation_; }
  bool geo_busy() const noexcept { return geo_busy_; }
  const std::optional<ToastSpec>& geo_toast() const noexcept { return geo_toast_; }

  // "Updates Available", or "Components Need Attention" when a component
  // is missing; "n items require action".
  std::string Title() const;
  std::string Subtitle() const;
  StartupRowLook Row(const StartupItem& item) const;

 private:
  bool Busy() const;
  std::string GeoLabel(const StartupItem& item) const;

  Env env_;
  GeoCard* geo_;
  KernelInstaller* kernels_;
  StartupSources sources_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  bool started_ = false;
  bool dismissed_all_ = false;
  bool open_ = false;
  std::set<std::string, std::less<>> dismissed_;
  std::vector<StartupItem> items_;
  std::optional<StartupItem> operation_;
  bool geo_busy_ = false;
  std::optional<ToastSpec> geo_toast_;
  bool geo_toast_dirty_ = false;
  std::string last_kernel_error_;
};

}  // namespace wrenmoor::gui::settings
