#include "desktop/shell.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>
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
  main_->setWindowTitle(QString::fromStdString(locales::Messages(gui::AppLocale()).AppTitle()));
  main_->setMinimumSize(sizes.minimum);
  main_->resize(sizes.size);
  main_->installEventFilter(this);
  app_.Attach(main_.get());
  main_->show();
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

bool Shell::eventFilter(QObject* watched, QEvent* event) {
  if (watched == main_.get() && event->type() == QEvent::Close && !quitting_) {
    event->ignore();
    // Without a tray the window stays reachable from the task bar.
    QMetaObject::invokeMethod(
        main_.get(), [this] { main_->showMinimized(); }, Qt::QueuedConnection);
    return true;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace wrenmoor::desktop
