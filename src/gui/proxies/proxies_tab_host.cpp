/*
 * Builds the environment that the settings, diagnostics and subscription models work in, then
 * creates the models on its address. Job completions, delayed callbacks and redraw deadlines end
 * in Changed(), which runs the view's callback if one is set. The functions placed in the
 * environment hold `this`, so a copy of one must not be called after the host is gone.
 */
#include "gui/proxies/proxies_tab_host.h"

#include <algorithm>
#include <chrono>

#include "gui/kit/formats.h"
#include "gui/kit/runtime_text.h"
#include "gui/proxies/proxies_library_view.h"
#include "gui/shell/app.h"

namespace wrenmoor::gui {

ProxiesTabHost::ProxiesTabHost(const Services& services, proxies::PageEnv page, QObject* parent)
    : QObject(parent), jobs_(std::make_unique<QtJobRunner>(this, [this] { Changed(); })) {
  // Assigns only the base part of env_. The defaults further down then fill just what the page
  // left empty.
  static_cast<proxies::PageEnv&>(env_) = std::move(page);
  env_.proxy_service = services.proxy;
  env_.subscription = services.subscription;
  env_.diagnostic = services.diagnostic;
  env_.jobs = jobs_.get();
  // One redraw timer, due at the earliest request; the latest request is
  // kept and rearms it when it fires early.
  redraw_.setSingleShot(true);
  // A coarse timer may fire a little early, before the deadline it keeps.
  redraw_.setTimerType(Qt::PreciseTimer);
  connect(&redraw_, &QTimer::timeout, this, [this] {
    // Requests less than a millisecond apart share the redraw.
    const auto left = latest_redraw_ - std::chrono::steady_clock::now();
    if (left >= std::chrono::milliseconds(1)) {
      redraw_.start(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    Changed();
  });
  env_.redraw_after = [this](std::chrono::milliseconds d) {
    // With requests for 500 ms and then 100 ms, the timer restarts at 100, fires, finds about 400
    // left and rearms for that.
    latest_redraw_ = std::max(latest_redraw_, std::chrono::steady_clock::now() + d);
    const int ms = static_cast<int>(d.count());
    if (!redraw_.isActive() || redraw_.remainingTime() > ms) redraw_.start(ms);
  };
  env_.after = [this](std::chrono::milliseconds d, std::function<void()> fire) {
    QTimer::singleShot(static_cast<int>(d.count()), this, [this, fire = std::move(fire)] {
      fire();
      Changed();
    });
  };
  if (!env_.runtime_text) env_.runtime_text = [](std::string_view t) { return RuntimeText(t); };
  if (!env_.language) env_.language = [] { return BackendLanguage(); };
  if (!env_.latency_text) env_.latency_text = [](std::int64_t ms) { return FmtLatency(ms); };
  if (!env_.clipboard) env_.clipboard = [](std::string_view text) { return WriteClipboard(text); };
  env_.locale = [] { return AppLocale(); };
  settings_ = std::make_unique<proxies::ProxySettingsState>(&env_);
  diagnostics_ = std::make_unique<proxies::DiagnosticsState>(&env_);
  subscriptions_ = std::make_unique<proxies::SubscriptionsState>(&env_);
}

// Jobs must end before the models go: jobs_ is declared first, so it would be destroyed after
// them.
ProxiesTabHost::~ProxiesTabHost() { jobs_->Wait(); }

void ProxiesTabHost::WaitForJobs() { jobs_->Wait(); }

void ProxiesTabHost::Changed() {
  if (changed_) changed_();
}

}  // namespace wrenmoor::gui
