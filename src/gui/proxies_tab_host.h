// The Qt side of the proxies page's settings, diagnostics and subscription
// models: their background jobs on a pool whose completions are queued to
// the event loop, one-shot timers, the clipboard, the interface texts, and
// the models themselves. Views redraw through the change callback, which
// runs after every completion and timer.
#pragma once

#include <QObject>
#include <QThreadPool>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gui/proxies/diagnostics.h"
#include "gui/proxies/proxy_settings.h"
#include "gui/proxies/subscriptions.h"
#include "gui/proxies/tab_env.h"

namespace wrenmoor::gui {

struct Services;

class ProxiesTabHost : public QObject {
 public:
  using Toast = std::function<std::string(std::string_view kind, std::string_view text)>;
  using Dismiss = std::function<void(std::string_view id)>;
  ProxiesTabHost(const Services& services, Toast toast, Dismiss dismiss, QObject* parent = nullptr);
  ~ProxiesTabHost() override;

  // Called after every completion and timer (main loop).
  void OnChange(std::function<void()> changed) { changed_ = std::move(changed); }
  // Waits for the jobs (tests and teardown).
  void WaitForJobs();

  proxies::TabEnv& env() noexcept { return env_; }
  proxies::ProxySettingsState& settings() noexcept { return *settings_; }
  proxies::DiagnosticsState& diagnostics() noexcept { return *diagnostics_; }
  proxies::SubscriptionsState& subscriptions() noexcept { return *subscriptions_; }

 private:
  class Jobs;
  void Changed();

  std::unique_ptr<Jobs> jobs_;
  proxies::TabEnv env_;
  std::function<void()> changed_;
  std::unique_ptr<proxies::ProxySettingsState> settings_;
  std::unique_ptr<proxies::DiagnosticsState> diagnostics_;
  std::unique_ptr<proxies::SubscriptionsState> subscriptions_;
};

}  // namespace wrenmoor::gui
