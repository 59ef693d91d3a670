// What the kernels and extensions pages' models use of their surroundings:
// the browser and extension services (behind backends tests may wrap),
// background work whose completions come back to the event loop, timers,
// the clock, toasts, texts in the interface language, the profile list's
// kernels, the profile editor's awaited kernel and the native file dialog.
// The Qt host fills it from the application; tests fill it with a loop of
// their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "db/extension.h"
#include "gui/profiles/async.h"
#include "i18n/message.h"
#include "services/kernel_catalog.h"

namespace wrenmoor::services {
class BrowserService;
class ExtensionService;
}  // namespace wrenmoor::services

namespace wrenmoor::gui::kernels {

using Clock = profiles::Clock;

// Background work and timers, as the profile list's models have them.
using profiles::Async;
using profiles::JobRunner;

// The browser service's kernel operations, from background jobs. The
// default forwards to a BrowserService; tests wrap it.
class KernelBackend {
 public:
  explicit KernelBackend(services::BrowserService* service = nullptr) : service_(service) {}
  virtual ~KernelBackend() = default;

  virtual base::Result<services::LarkspireKernels> GetLarkspireKernels();
  virtual base::Result<services::LarkspireKernelCatalog> GetAvailableLarkspireKernels();
  virtual base::Result<services::LarkspireInstallJob> InstallLarkspireKernel(const std::string& version);
  virtual base::Result<services::LarkspireInstallJob> UpdateLarkspireKernel(const std::string& version);
  virtual base::Result<services::LarkspireInstallJob> GetLarkspireKernelInstall(const std::string& job_id);
  virtual base::Error OpenLarkspireKernelDirectory();
  virtual base::Result<services::LarkspireKernelUsage> GetLarkspireKernelUsage(const std::string& version);
  virtual base::Result<services::LarkspireKernelUninstallResult> UninstallLarkspireKernel(
      const std::string& version, const std::vector<std::string>& confirmed);

  services::BrowserService* service() const { return service_; }

 private:
  services::BrowserService* service_;
};

// The extension service's operations the extensions page calls.
class ExtensionBackend {
 public:
  explicit ExtensionBackend(services::ExtensionService* service = nullptr) : service_(service) {}
  virtual ~ExtensionBackend() = default;

  virtual base::Result<std::vector<db::Extension>> ListExtensions();
  virtual base::Result<std::vector<db::ExtensionGroup>> ListExtensionGroups();
  virtual base::Result<db::Extension> InstallExtension(const std::string& path);
  virtual base::Error OpenExtensionStore(const std::string& store, const std::string& theme,
                                         const std::string& language);
  virtual base::Error DeleteExtension(const std::string& id);
  virtual base::Error DeleteExtensionGroup(const std::string& id);
  virtual base::Result<db::ExtensionGroup> SaveExtensionGroup(const db::ExtensionGroup& group);

  services::ExtensionService* service() const { return service_; }

 private:
  services::ExtensionService* service_;
};

// The outcome of an open-file dialog: a path, a cancellation, or an error.
struct FileChoice {
  std::string path;
  bool cancelled = false;
  base::Error err;
};

struct OpenFileDialog {
  std::string title;
  std::string filter_name;
  std::vector<std::string> extensions;
};

struct PageEnv {
  KernelBackend* kernels = nullptr;        // none: the kernel pages load nothing
  ExtensionBackend* extensions = nullptr;  // none: the extensions page loads nothing
  JobRunner* jobs = nullptr;
  std::function<Clock::time_point()> now = Clock::now;
  // Asks for a redraw after the delay.
  std::function<void(std::chrono::milliseconds)> redraw_after = [](std::chrono::milliseconds) {};
  // Shows a toast ("loading", "success", "warning" or "error"); its id.
  std::function<std::string(std::string_view kind, std::string_view text)> notify =
      [](std::string_view, std::string_view) { return std::string(); };
  // A back-end text in the interface language.
  std::function<std::string(std::string_view)> runtime_text = [](std::string_view t) { return std::string(t); };
  // "en" or "zh-cn": the language back-end texts are shown in.
  std::function<std::string()> backend_language = [] { return std::string("en"); };
  // Whether the interface is drawn dark.
  std::function<bool()> dark = [] { return false; };
  // The profile list: whether it has loaded, and each loaded profile's
  // kernel major.
  std::function<bool()> profiles_loaded = [] { return false; };
  std::function<std::vector<std::string>()> profile_kernel_majors = [] { return std::vector<std::string>(); };
  // Moves whenever either of the two above gives another answer.
  std::function<std::uint64_t()> profiles_revision = [] { return std::uint64_t{0}; };
  // The profile editor: none when there is none, else the kernel version an
  // open editor awaits ("" when closed or awaiting nothing).
  std::function<std::optional<std::string>()> editor_awaits = [] { return std::optional<std::string>(); };
  // The native open-file dialog on the main window, asked from a
  // background job.
  std::function<FileChoice(const OpenFileDialog&)> open_file;
  // Opens a web address in the system browser.
  std::function<void(const std::string&)> open_url = [](const std::string&) {};

  std::string Notify(std::string_view kind, std::string_view text) const {
    return notify ? notify(kind, text) : std::string();
  }
  // The display text of an error: "" for none, the generic "operation
  // failed" text for a blank message, else the message in the interface
  // language.
  std::string ErrorText(const base::Error& err) const;
  // A back-end message in the back-end language when it has that
  // translation, else its display text.
  std::string MessageText(std::string_view text, const std::optional<i18n::Message>& translations) const;
  std::string Language() const { return backend_language ? backend_language() : std::string("en"); }
  Clock::time_point Now() const { return now ? now() : Clock::now(); }
};

}  // namespace wrenmoor::gui::kernels
