#include "desktop/shell.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QIcon>
#include <QKeySequence>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QScreen>
#include <QSettings>
#include <QSystemTrayIcon>
#include <algorithm>

#include "base/log.h"
#include "base/sprintf.h"
#include "desktop/tray_panel.h"
#include "gui/kit/runtime_text.h"
#include "gui/shell/app.h"
#include "gui/shell/main_window.h"
#include "gui/shell/tray_panel.h"
#include "locales/messages.h"

namespace wrenmoor::desktop {

namespace {

int Percent(int value, int percent) {
  return std::max(1, static_cast<int>(static_cast<long long>(value) * percent / 100));
}

// The labels of App::MenuLabels, by position.
enum MenuLabel { kOpen, kNavSettings, kSettingsEllipsis, kCheckUpdates, kQuit };

QString Label(const std::vector<std::string>& labels, MenuLabel which) {
  return QString::fromStdString(labels.at(which));
}

constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";

// The tray image at the sizes trays draw (the image itself is far larger),
// or the application icon when there is no tray image.
QIcon TrayIcon(const Resources& resources) {
  const std::string& png = resources.tray_icon.empty() ? resources.app_icon : resources.tray_icon;
  QPixmap image;
  image.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<uint>(png.size()), "PNG");
  QIcon icon;
  if (image.isNull()) return icon;
  for (int size : {16, 22, 24, 32, 48, 64}) {
    icon.addPixmap(image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  return icon;
}

}  // namespace

base::Error TrayUnavailable(const QDBusConnection& bus) {
  if (!bus.isConnected()) return base::Errorf("no session bus");
  const QDBusConnectionInterface* names = bus.interface();
  if (names == nullptr || !names->isServiceRegistered(QString::fromLatin1(kWatcher)).value()) {
    return base::Errorf("no StatusNotifierWatcher on the session bus");
  }
  QDBusMessage get =
      QDBusMessage::createMethodCall(QString::fromLatin1(kWatcher), QStringLiteral("/StatusNotifierWatcher"),
                                     QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << QString::fromLatin1(kWatcher) << QStringLiteral("IsStatusNotifierHostRegistered");
  const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    return base::Errorf("StatusNotifierWatcher did not answer: %s", reply.errorMessage().toStdString());
  }
  if (!reply.arguments().front().value<QDBusVariant>().variant().toBool()) {
    return base::Errorf("no tray host is registered with the StatusNotifierWatcher");
  }
  return {};
}

WindowSizes MainWindowSizes(const QRect& work_area) {
  WindowSizes out{QSize(1485, 915), QSize(1100, 640)};
  if (work_area.width() > 0 && work_area.height() > 0) {
    out.size = QSize(Percent(work_area.width(), 90), Percent(work_area.height(), 90));
    out.minimum = QSize(Percent(work_area.width(), 75), Percent(work_area.height(), 75));
  }
  out.minimum = out.minimum.boundedTo(out.size);
  return out;
}

QRect KeptWindowPlace(const QRect& frame, const QRect& area, const QRect& normal, bool maximized) {
  const QPoint frame_offset = area.topLeft() - frame.topLeft();
  const QRect own = maximized ? normal : area;
  return QRect(own.topLeft() - frame_offset, own.size());
}

QRect RestoredWindowRect(const QRect& saved, const QRect& work_area, const QSize& minimum, const QSize& frame) {
  if (saved.isEmpty() || work_area.isEmpty()) return saved;
  const QSize extra = frame.expandedTo(QSize(0, 0)).boundedTo(work_area.size() - QSize(1, 1));
  const QSize room = work_area.size() - extra;
  const QSize floor = minimum.boundedTo(room);
  const QSize size = saved.size().boundedTo(room).expandedTo(floor);
  const int x = std::clamp(saved.x(), work_area.left(), work_area.left() + room.width() - size.width());
  const int y = std::clamp(saved.y(), work_area.top(), work_area.top() + room.height() - size.height());
  return QRect(QPoint(x, y), size);
}

Shell::Shell(gui::App& app, const Resources& resources, QDBusConnection bus)
    : app_(app), resources_(resources), bus_(std::move(bus)) {}

Shell::~Shell() {
  if (panel_) {
    app_.AttachTrayPanel(nullptr);
    delete panel_.data();
  }
  if (main_) main_->removeEventFilter(this);
}

void Shell::Ready() {
  if (main_) return;
  const QScreen* screen = QGuiApplication::primaryScreen();
  const WindowSizes sizes = MainWindowSizes(screen != nullptr ? screen->availableGeometry() : QRect());
  main_ = std::make_unique<gui::MainWindow>(app_);
  main_->setMinimumSize(sizes.minimum);
  main_->resize(sizes.size);
  const QSettings state(QString::fromStdString((app_.services().data_dir / "window-state.ini").string()),
                        QSettings::IniFormat);
  // The frame's corner is kept and put back by a move, which places the
  // frame: a window manager that takes a requested place for the frame's
  // while the window's own area was kept moves the window down by the
  // frame's title on every start.
  const QRect kept = state.value(QStringLiteral("main/place")).toRect();
  const QSize kept_frame = state.value(QStringLiteral("main/frame"), QSize(0, 0)).toSize();
  // The screen the window was on when that one is still there.
  const QScreen* kept_screen = kept.isEmpty() ? nullptr : QGuiApplication::screenAt(kept.center());
  if (kept_screen == nullptr) kept_screen = screen;
  if (const QRect place = RestoredWindowRect(kept, kept_screen != nullptr ? kept_screen->availableGeometry() : QRect(),
                                             sizes.minimum, kept_frame);
      !place.isEmpty()) {
    main_->resize(place.size());
    main_->move(place.topLeft());
  }
  if (state.value(QStringLiteral("main/maximized")).toBool()) main_->setWindowState(Qt::WindowMaximized);
  BuildMenuBar();
  Relabel(gui::AppLocale());
  main_->installEventFilter(this);
  app_.Attach(main_.get());
  main_->show();
  MakeTray();
}

void Shell::MakeTray() {
  if (auto err = TrayUnavailable(bus_)) {
    base::log::Warn(base::Sprintf("Wrenmoor tray unavailable: %v", err));
    return;
  }
  tray_menu_ = std::make_unique<QMenu>();
  tray_menu_->setObjectName(QStringLiteral("tray-menu"));
  tray_menu_->addAction(QString(), this, [this] { ShowMain(""); })
      ->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
  tray_menu_->addSeparator();
  tray_menu_->addAction(QString(), this, [this] { ShowMain("/settings"); })
      ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  tray_menu_->addAction(QString(), this, [this] { ShowMain(kUpdatesRoute); })
      ->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_U));
  tray_menu_->addSeparator();
  tray_menu_->addAction(QString(), this, [this] { Quit(); })->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  RelabelTray(app_.MenuLabels());
  // The host shows the menu on a secondary click; its opening closes the panel.
  connect(tray_menu_.get(), &QMenu::aboutToShow, this, [this] { CloseTrayPanel(); });
  tray_ = std::make_unique<QSystemTrayIcon>(TrayIcon(resources_));
  tray_->setToolTip(QStringLiteral("Wrenmoor"));
  tray_->setContextMenu(tray_menu_.get());
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) {
      ToggleTrayPanel();
    } else if (reason == QSystemTrayIcon::Context) {
      CloseTrayPanel();
    }
  });
  tray_->show();
}

void Shell::RelabelTray(const std::vector<std::string>& labels) {
  if (!tray_menu_) return;
  const QList<QAction*> actions = tray_menu_->actions();
  const MenuLabel order[] = {kOpen, kOpen, kNavSettings, kCheckUpdates, kQuit, kQuit};
  for (qsizetype i = 0; i < actions.size() && i < 6; ++i) {
    if (!actions[i]->isSeparator()) actions[i]->setText(Label(labels, order[i]));
  }
}

void Shell::OpenTrayPanel() {
  if (!tray_ || panel_) return;
  gui::TrayActions actions{
      .open = [this] { ShowMain(""); },
      .settings = [this] { ShowMain("/settings"); },
      .check_updates = [this] { ShowMain(kUpdatesRoute); },
      .quit = [this] { Quit(); },
      .close = [this] { CloseTrayPanel(); },
      .arrow_x = [] { return std::optional<float>(); },
  };
  auto* view = new gui::TrayPanelView(app_, std::move(actions));
  // A StatusNotifierItem tells nothing of where the icon is: then the panel
  // opens at the pointer.
  auto* window = new TrayPanelWindow([this](const TrayPanelWindow* w) { return w == panel_.data(); }, view,
                                     TrayPanelAnchor(tray_->geometry(), QCursor::pos()));
  panel_ = window;
  window->OnClosed([this, window, view] {
    if (panel_.data() != window) return;
    panel_ = nullptr;
    if (app_.tray_panel() == view) app_.AttachTrayPanel(nullptr);
  });
  app_.AttachTrayPanel(view);
}

void Shell::CloseTrayPanel() {
  if (!panel_) return;
  QPointer<TrayPanelWindow> window = panel_;
  QMetaObject::invokeMethod(
      window.data(),
      [window] {
        if (window) window->close();
      },
      Qt::QueuedConnection);
}

void Shell::ToggleTrayPanel() {
  if (panel_) {
    CloseTrayPanel();
  } else {
    OpenTrayPanel();
  }
}

void Shell::BuildMenuBar() {
  menu_bar_ = new QMenuBar(main_.get());
  menu_bar_->setObjectName(QStringLiteral("menu-bar"));
  app_menu_ = menu_bar_->addMenu(QString());
  check_updates_ = app_menu_->addAction(QString(), this, [this] { ShowMain(kUpdatesRoute); });
  app_menu_->addSeparator();
  settings_ = app_menu_->addAction(QString(), this, [this] { ShowMain("/settings"); });
  settings_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  app_menu_->addSeparator();
  quit_ = app_menu_->addAction(QString(), this, [this] { Quit(); });
  quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  for (QAction* action : {settings_, quit_}) action->setShortcutContext(Qt::ApplicationShortcut);
  if (QLayout* layout = main_->layout()) layout->setMenuBar(menu_bar_);
}

bool Shell::Relabel(const std::string& language) {
  if (language == language_) return false;
  language_ = language;
  const std::vector<std::string> labels = app_.MenuLabels();
  const QString title = QString::fromStdString(locales::Messages(language).AppTitle());
  if (main_) main_->setWindowTitle(title);
  if (app_menu_) {
    app_menu_->setTitle(title);
    check_updates_->setText(Label(labels, kCheckUpdates));
    settings_->setText(Label(labels, kSettingsEllipsis));
    quit_->setText(Label(labels, kQuit));
  }
  RelabelTray(labels);
  if (app_.tray_panel()) app_.tray_panel()->Refresh();
  return true;
}

void Shell::ShowMain(const std::string& route) {
  CloseTrayPanel();
  if (!main_) return;
  QMetaObject::invokeMethod(
      main_.get(),
      [this] {
        if (main_->isMinimized()) main_->showNormal();
        main_->show();
        main_->raise();
        main_->activateWindow();
      },
      Qt::QueuedConnection);
  if (!route.empty()) app_.Navigate(route);
}

void Shell::Quit() {
  quitting_ = true;
  CloseTrayPanel();
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

void Shell::SaveWindowState() {
  if (!main_) return;
  QSettings state(QString::fromStdString((app_.services().data_dir / "window-state.ini").string()),
                  QSettings::IniFormat);
  state.remove(QStringLiteral("main/rect"));
  state.setValue(QStringLiteral("main/place"), KeptWindowPlace(main_->frameGeometry(), main_->geometry(),
                                                               main_->normalGeometry(), main_->isMaximized()));
  state.setValue(QStringLiteral("main/frame"), main_->frameGeometry().size() - main_->geometry().size());
  state.setValue(QStringLiteral("main/maximized"), main_->isMaximized());
  state.sync();
}

void Shell::HideMain() {
  SaveWindowState();
  // Without a tray the window stays reachable from the task bar.
  QMetaObject::invokeMethod(
      main_.get(),
      [this] {
        if (tray_) {
          main_->hide();
        } else {
          main_->showMinimized();
        }
      },
      Qt::QueuedConnection);
}

bool Shell::eventFilter(QObject* watched, QEvent* event) {
  if (watched == main_.get()) {
    if (event->type() == QEvent::Close && !quitting_) {
      event->ignore();
      HideMain();
      return true;
    }
    // The interface language changes through the GUI's preferences, which
    // redraw the window.
    if (event->type() == QEvent::Paint || event->type() == QEvent::LanguageChange) Relabel(gui::AppLocale());
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace wrenmoor::desktop
