// The Qt side of the kernels and extensions pages' models: their background
// jobs on a pool whose completions are queued to the event loop, one-shot
// timers, the services, the texts, the open-file dialog and the system
// browser, and the models themselves (the one followed install job with its
// confirmation, the kernels section, the extensions page). Views redraw
// through the change callbacks, which run after every completion and timer.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gui/kernels/env.h"
#include "gui/kernels/extensions.h"
#include "gui/kernels/install.h"
#include "gui/kernels/section.h"

class QWidget;

namespace wrenmoor::gui {

namespace settings {
class KernelInstaller;
}

struct Services;

class KernelsHost : public QObject {
 public:
  using Toast = std::function<std::string(std::string_view kind, std::string_view text)>;
  // `kernel_backend` and `extension_backend` stand in for the services' own backends
  // when given (tests).
  KernelsHost(const Services& services, Toast toast, QObject* parent = nullptr,
              std::unique_ptr<kernels::KernelBackend> kernel_backend = nullptr,
              std::unique_ptr<kernels::ExtensionBackend> extension_backend = nullptr);
  ~KernelsHost() override;

  // Called after every completion and timer (main loop).
  void OnChange(std::function<void()> changed) { changed_.push_back(std::move(changed)); }
  // Waits for the jobs (tests and teardown).
  void WaitForJobs();
  // The parent of the open-file dialog.
  void SetDialogParent(QWidget* parent) { dialog_parent_ = parent; }

  kernels::PageEnv& env() noexcept { return env_; }
  kernels::KernelInstall& install() noexcept { return *install_; }
  kernels::KernelConfirm& confirm() noexcept { return confirm_; }
  kernels::KernelsSection& section() noexcept { return *section_; }
  kernels::ExtensionsPage& extensions() noexcept { return *extensions_; }
  // The install job and the section as the start-up checks use them.
  settings::KernelInstaller& startup_installer() noexcept;
  void Changed();
  // Moves on with every change callback and whenever the profiles' use of
  // the kernels changes.
  std::uint64_t revision() noexcept;

 private:
  class Jobs;
  class StartupInstaller;

  std::unique_ptr<Jobs> jobs_;
  std::unique_ptr<kernels::KernelBackend> kernel_backend_;
  std::unique_ptr<kernels::ExtensionBackend> extension_backend_;
  kernels::PageEnv env_;
  std::vector<std::function<void()>> changed_;
  std::uint64_t revision_ = 0;
  std::uint64_t profiles_revision_ = 0;
  QWidget* dialog_parent_ = nullptr;
  kernels::KernelConfirm confirm_;
  std::unique_ptr<kernels::KernelInstall> install_;
  std::unique_ptr<kernels::KernelsSection> section_;
  std::unique_ptr<kernels::ExtensionsPage> extensions_;
  std::unique_ptr<StartupInstaller> startup_installer_;
};

}  // namespace wrenmoor::gui
