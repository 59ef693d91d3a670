#include "desktop/desktop.h"

#include <QApplication>
#include <QByteArray>
#include <QTimer>
#include <memory>
#include <string>

#include "appevents/events.h"
#include "base/context.h"
#include "base/files.h"
#include "base/log.h"
#include "base/sprintf.h"
#include "db/db.h"
#include "desktop/clipboard.h"
#include "desktop/composition.h"
#include "desktop/extension_store.h"
#include "desktop/lifecycle.h"
#include "desktop/quit_signals.h"
#include "desktop/shell.h"
#include "desktop/single_instance.h"
#include "gui/kit/package_tables.h"
#include "gui/shell/app.h"
#include "gui/shell/application_start.h"
#include "migrate/result.h"
#include "services/extension_service.h"
#include "services/profile_data.h"
#include "startup/migration.h"
#include "startup/platform.h"

namespace wrenmoor::desktop {

namespace {

// The GUI application, or none when no display can be reached.
std::unique_ptr<QApplication> CreateApplication(const Resources& resources) {
  gui::ApplicationStart start = gui::StartApplication();
  if (start.headless && !start.headless_asked) return nullptr;
  std::unique_ptr<QApplication> app = std::move(start.application);
  if (QCoreApplication::applicationVersion().isEmpty()) {
    QCoreApplication::setApplicationVersion(QString::fromStdString(resources.version));
  }
  QGuiApplication::setQuitOnLastWindowClosed(false);
  return app;
}

base::Error RunGui(Composition& c, const std::string& data_dir, const Resources& resources, const InstancePaths& paths,
                   const CompositionSettings& settings, QuitSignals& quit_signals) {
  std::unique_ptr<QApplication> application = CreateApplication(resources);
  if (!application) return startup::ErrNoDisplay;
  SetClipboardReady(true);
  appevents::SetClipboardWriter(WriteClipboardText);
  services::SetSystemDirectoryOpener(services::XdgOpenDirectory);
  base::Error err;
  {
    ExtensionStore store(*c.extension, ExtensionStoreOptions{.extra_root_pem = settings.store_ca_pem});
    c.extension->SetStoreOpener(store.Opener());
    gui::Services services{.profile = c.profile.get(),
                           .proxy = c.proxy.get(),
                           .subscription = c.subscription.get(),
                           .diagnostic = c.diagnostic.get(),
                           .group = c.group.get(),
                           .extension = c.extension.get(),
                           .browser = c.browser.get(),
                           .cookie = c.cookie.get(),
                           .geo = c.geo.get(),
                           .api = c.api.get(),
                           .network = c.network.get(),
                           .data_dir = data_dir};
    gui::InitPackageTables();
    gui::App app(std::move(services), resources.logo,
                 gui::AppOptions{.update_origin = settings.update_origin,
                                 .changelog = resources.changelog,
                                 .changelog_chinese = resources.changelog_chinese});
    Shell shell(app, resources);
    QObject::connect(application.get(), &QCoreApplication::aboutToQuit, &shell, [&shell] { shell.SetQuitting(); });
    HandoverServer handover([&shell](const Handover&) { shell.ShowMain(""); });
    if (auto listen = handover.Listen(paths.socket)) {
      base::log::Warn(base::Sprintf("Wrenmoor second-start hand-over unavailable: %v", listen));
    }
    QTimer::singleShot(0, &shell, [&shell] { shell.Ready(); });
    quit_signals.Handle(&shell, [&shell] {
      base::log::Info("Wrenmoor quits on a signal");
      shell.Quit();
    });
    const int code = QApplication::exec();
    quit_signals.Handle(nullptr, {});
    shell.SaveWindowState();
    if (code != 0) err = base::Errorf("event loop ended with code %d", code);
    services::SetSystemDirectoryOpener(nullptr);
    appevents::SetClipboardWriter(nullptr);
    SetClipboardReady(false);
    c.extension->SetStoreOpener(nullptr);
    // An open still waiting for the loop is refused before the App waits
    // for its work.
    store.Close();
  }
  application.reset();
  return err;
}

}  // namespace

base::Error Run(const std::string& data_dir, const Resources& resources) {
  auto paths = InstancePathsFor(data_dir);
  if (!paths) return base::Errorf("lock data directory: %w", paths.error());
  auto lock = base::FileLock::TryLock(paths->lock);
  if (!lock) {
    if (!lock.error().Is(base::ErrLocked)) return base::Errorf("lock data directory: %w", lock.error());
    if (auto err = HandOver(paths->socket, CurrentHandover())) base::log::Warn(base::Sprintf("%v", err));
    return {};
  }

  // From here on a quit signal ends the run the way the Quit menu does.
  QuitSignals quit_signals;
  migrate::Result migration;
  auto store = startup::OpenDatabase(data_dir, migration);
  if (!store) return store.error();
  db::DB& database = **store;
  database.OnDamaged([](const std::string& path) { appevents::Emit(appevents::kStoreDamaged, path); });
  auto close_database = [&store] {
    base::Error closed = (*store)->Close();
    store->reset();
    return closed;
  };

  const CompositionSettings settings = CompositionSettings::FromEnvironment();
  auto composition = Composition::Build(database, data_dir, settings);
  if (!composition) {
    base::Error closed = close_database();
    return base::Join({composition.error(), closed});
  }
  base::Context::Ptr root = base::Context::WithCancel(base::Context::Background());
  base::Error loop;
  {
    Lifecycle lifecycle((*composition)->LifecycleEntries());
    if (auto err = lifecycle.Start(root)) {
      composition->reset();
      root->Cancel();
      base::Error closed = close_database();
      return base::Join({err, closed});
    }
    loop = RunGui(**composition, data_dir, resources, *paths, settings, quit_signals);
  }
  composition->reset();
  root->Cancel();
  base::Error closed = close_database();
  if (loop) return base::Join({base::Errorf("运行 Wrenmoor: %w", loop), closed});
  return closed;
}

}  // namespace wrenmoor::desktop

extern "C" const wrenmoor::desktop::DesktopEntries* wrenmoor_desktop_entries() {
  static const wrenmoor::desktop::DesktopEntries entries{[](const std::string& data_dir) {
    return wrenmoor::desktop::Run(data_dir, wrenmoor::desktop::EmbeddedResources());
  }};
  return &entries;
}
