// The Qt side of the proxies page's settings, diagnostics and subscription
// models: their background jobs on a pool whose completions are queued to
// the event loop, one-shot timers, one redraw timer, and the models
// themselves. Views redraw through the change callback, which runs after
// every completion and timer.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

#include "gui/proxies/diagnostics.h"
#include "gui/proxies/env.h"
#include "gui/proxies/proxy_settings.h"
#include "gui/proxies/subscriptions.h"
#include "gui/proxies/tab_env.h"

namespace wrenmoor::gui {

struct Services;
class QtJobRunner;

class ProxiesTabHost : public QObject {
 public:
  // `page` gives the toasts, texts and clipboard (see ProxiesPageEnv); the
  // interface's own texts, latency and clipboard fill what it leaves out.
  ProxiesTabHost(const Services& services, proxies::PageEnv page, QObject* parent = nullptr);
  ~ProxiesTabHost() override;

  // Called after every completion and timer (main loop).
  void OnChange(std::function<void()> changed) { changed_ = std::move(changed); }
  // Waits for the jobs (tests and teardown).
  void WaitForJobs();
  // Runs the change callback: a view changed a model another view draws.
  void Changed();

  proxies::TabEnv& env() noexcept { return env_; }
  proxies::ProxySettingsState& settings() noexcept { return *settings_; }
  proxies::DiagnosticsState& diagnostics() noexcept { return *diagnostics_; }
  proxies::SubscriptionsState& subscriptions() noexcept { return *subscriptions_; }

 private:
  std::unique_ptr<QtJobRunner> jobs_;
  QTimer redraw_;
  std::chrono::steady_clock::time_point latest_redraw_;  // of every request so far
  proxies::TabEnv env_;
  std::function<void()> changed_;
  std::unique_ptr<proxies::ProxySettingsState> settings_;
  std::unique_ptr<proxies::DiagnosticsState> diagnostics_;
  std::unique_ptr<proxies::SubscriptionsState> subscriptions_;
};

}  // namespace wrenmoor::gui
