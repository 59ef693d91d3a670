#include "gui/proxies_tab_host.h"

#include <QApplication>
#include <QClipboard>
#include <QPointer>
#include <QTimer>

#include "gui/app.h"
#include "gui/formats.h"
#include "gui/runtime_text.h"

namespace wrenmoor::gui {

class ProxiesTabHost::Jobs : public proxies::JobRunner {
 public:
  explicit Jobs(ProxiesTabHost* host) : host_(host) { pool_.setMaxThreadCount(8); }
  ~Jobs() override { pool_.waitForDone(); }
  void Start(std::function<std::function<void()>()> work) override {
    pool_.start([host = host_, work = std::move(work)] {
      std::function<void()> done = work();
      QMetaObject::invokeMethod(
          host,
          [host, done = std::move(done)] {
            done();
            host->Changed();
          },
          Qt::QueuedConnection);
    });
  }
  void Wait() { pool_.waitForDone(); }

 private:
  ProxiesTabHost* host_;
  QThreadPool pool_;
};

ProxiesTabHost::ProxiesTabHost(const Services& services, Toast toast, Dismiss dismiss, QObject* parent)
    : QObject(parent), jobs_(std::make_unique<Jobs>(this)) {
  env_.proxy = services.proxy;
  env_.subscription = services.subscription;
  env_.diagnostic = services.diagnostic;
  env_.jobs = jobs_.get();
  env_.redraw_after = [this](std::chrono::milliseconds d) {
    QTimer::singleShot(static_cast<int>(d.count()), this, [this] { Changed(); });
  };
  env_.after = [this](std::chrono::milliseconds d, std::function<void()> fire) {
    QTimer::singleShot(static_cast<int>(d.count()), this, [this, fire = std::move(fire)] {
      fire();
      Changed();
    });
  };
  env_.toast = std::move(toast);
  if (dismiss) env_.dismiss = std::move(dismiss);
  env_.runtime_text = [](std::string_view t) { return RuntimeText(t); };
  env_.backend_language = [] { return BackendLanguage(); };
  env_.locale = [] { return AppLocale(); };
  env_.fmt_latency = [](std::int64_t ms) { return FmtLatency(ms); };
  env_.write_clipboard = [](const std::string& text) {
    if (QClipboard* clipboard = QApplication::clipboard()) clipboard->setText(QString::fromStdString(text));
    return base::Error();
  };
  settings_ = std::make_unique<proxies::ProxySettingsState>(&env_);
  diagnostics_ = std::make_unique<proxies::DiagnosticsState>(&env_);
  subscriptions_ = std::make_unique<proxies::SubscriptionsState>(&env_);
}

ProxiesTabHost::~ProxiesTabHost() { jobs_->Wait(); }

void ProxiesTabHost::WaitForJobs() { jobs_->Wait(); }

void ProxiesTabHost::Changed() {
  if (changed_) changed_();
}

}  // namespace wrenmoor::gui
