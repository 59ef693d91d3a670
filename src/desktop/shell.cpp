#include "desktop/shell.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QScreen>
#include <QSettings>
#include <algorithm>

#include "gui/app.h"
#include "gui/main_window.h"
#include "gui/runtime_text.h"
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

}  // namespace

WindowSizes MainWindowSizes(const QRect& work_area) {
  WindowSizes out{QSize(1485, 915), QSize(1100, 640)};
  if (work_area.width() > 0 && work_area.height() > 0) {
    out.size = QSize(Percent(work_area.width(), 90), Percent(work_area.height(), 90));
    out.minimum = QSize(Percent(work_area.width(), 75), Percent(work_area.height(), 75));
  }
  out.minimum = out.minimum.boundedTo(out.size);
  return out;
}

Shell::Shell(gui::App& app, const Resources& resources) : app_(app), resources_(resources) {}

Shell::~Shell() {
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
  const QByteArray geometry = state.value(QStringLiteral("main/geometry")).toByteArray();
  if (!geometry.isEmpty()) main_->restoreGeometry(geometry);
  BuildMenuBar();
  Relabel(gui::AppLocale());
  main_->installEventFilter(this);
  app_.Attach(main_.get());
  main_->show();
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
  return true;
}

void Shell::ShowMain(const std::string& route) {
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
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

void Shell::SaveWindowState() {
  if (!main_) return;
  QSettings state(QString::fromStdString((app_.services().data_dir / "window-state.ini").string()),
                  QSettings::IniFormat);
  state.setValue(QStringLiteral("main/geometry"), main_->saveGeometry());
  state.sync();
}

void Shell::HideMain() {
  SaveWindowState();
  // Without a tray the window stays reachable from the task bar.
  QMetaObject::invokeMethod(
      main_.get(), [this] { main_->showMinimized(); }, Qt::QueuedConnection);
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
