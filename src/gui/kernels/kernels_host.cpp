#include "gui/kernels/kernels_host.h"

#include <QDesktopServices>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include "gui/kit/file_dialogs.h"
#include "gui/kit/runtime_text.h"
#include "gui/settings/startup_checks.h"
#include "gui/shell/app.h"

namespace wrenmoor::gui {

class KernelsHost::Jobs : public kernels::JobRunner {
 public:
  explicit Jobs(KernelsHost* host) : host_(host) { pool_.setMaxThreadCount(8); }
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
  void After(std::chrono::milliseconds delay, std::function<void()> op) override {
    QTimer::singleShot(static_cast<int>(delay.count()), host_, [host = host_, op = std::move(op)] {
      op();
      host->Changed();
    });
  }
  void Post(std::function<void()> op) override {
    QMetaObject::invokeMethod(
        host_,
        [host = host_, op = std::move(op)] {
          op();
          host->Changed();
        },
        Qt::QueuedConnection);
  }
  void Wait() { pool_.waitForDone(); }

 private:
  KernelsHost* host_;
  QThreadPool pool_;
};

class KernelsHost::StartupInstaller : public settings::KernelInstaller {
 public:
  explicit StartupInstaller(KernelsHost* host) : host_(host) {}
  bool Busy() const override { return host_->install().Running(); }
  bool Uninstalling() const override { return host_->section().uninstalling; }
  void ShowDialog() override {
    host_->install().open = true;
    host_->Changed();
  }
  void Start(const std::string& version, bool update) override {
    host_->install().Start(version, update, true);
    host_->Changed();
  }
  std::string Version() const override { return host_->install().version; }
  std::string Error() const override { return host_->install().err; }

 private:
  KernelsHost* host_;
};

KernelsHost::KernelsHost(const Services& services, Toast toast, QObject* parent,
                         std::unique_ptr<kernels::KernelBackend> kernel_backend,
                         std::unique_ptr<kernels::ExtensionBackend> extension_backend)
    : QObject(parent), jobs_(std::make_unique<Jobs>(this)) {
  const bool kernel_stand_in = kernel_backend != nullptr;
  const bool extension_stand_in = extension_backend != nullptr;
  kernel_backend_ =
      kernel_stand_in ? std::move(kernel_backend) : std::make_unique<kernels::KernelBackend>(services.browser);
  extension_backend_ = extension_stand_in ? std::move(extension_backend)
                                          : std::make_unique<kernels::ExtensionBackend>(services.extension);
  // Without a service the pages have nothing to load.
  if (kernel_stand_in || services.browser) env_.kernels = kernel_backend_.get();
  if (extension_stand_in || services.extension) env_.extensions = extension_backend_.get();
  env_.jobs = jobs_.get();
  env_.redraw_after = [this](std::chrono::milliseconds d) {
    QTimer::singleShot(static_cast<int>(d.count()), this, [this] { Changed(); });
  };
  if (toast) env_.notify = std::move(toast);
  env_.runtime_text = [](std::string_view t) { return RuntimeText(t); };
  env_.backend_language = [] { return BackendLanguage(); };
  env_.open_file = [this](const kernels::OpenFileDialog& dialog) {
    QStringList patterns;
    for (const std::string& ext : dialog.extensions) patterns << QStringLiteral("*.") + QString::fromStdString(ext);
    const QString filter = QString::fromStdString(dialog.filter_name) + QStringLiteral(" (") +
                           patterns.join(QLatin1Char(' ')) + QStringLiteral(")");
    const QString path = PickFileToOpen(dialog_parent_, QString::fromStdString(dialog.title), filter);
    kernels::FileChoice choice;
    if (path.isEmpty()) {
      choice.cancelled = true;
    } else {
      choice.path = path.toStdString();
    }
    return choice;
  };
  env_.open_url = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
  install_ = std::make_unique<kernels::KernelInstall>(&env_);
  section_ = std::make_unique<kernels::KernelsSection>(&env_, install_.get(), &confirm_);
  extensions_ = std::make_unique<kernels::ExtensionsPage>(&env_);
  install_->AddListener([this](const std::string& version, bool update) { section_->JobFinished(version, update); });
}

settings::KernelInstaller& KernelsHost::startup_installer() noexcept {
  if (!startup_installer_) startup_installer_ = std::make_unique<StartupInstaller>(this);
  return *startup_installer_;
}

KernelsHost::~KernelsHost() {
  install_->Shutdown();
  jobs_->Wait();
}

void KernelsHost::WaitForJobs() { jobs_->Wait(); }

std::uint64_t KernelsHost::revision() noexcept {
  const std::uint64_t profiles = env_.profiles_revision ? env_.profiles_revision() : 0;
  if (profiles != profiles_revision_) {
    profiles_revision_ = profiles;
    ++revision_;
  }
  return revision_;
}

void KernelsHost::Changed() {
  ++revision_;
  for (const auto& changed : changed_) changed();
}

}  // namespace wrenmoor::gui
