// The desktop shell around the GUI: the main window (created once when the
// application is ready, its position and size remembered under "main" in
// "window-state.ini" of the data directory, hidden instead of closed until
// the application quits), its menu bar, the tray icon (a freedesktop
// StatusNotifierItem) with its menu and panel, and the ways back to it.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/desktop.h"
#include "desktop/tray_panel.h"

class QAction;
class QMenu;
class QMenuBar;
class QSystemTrayIcon;

namespace wrenmoor::gui {
class App;
class MainWindow;
}  // namespace wrenmoor::gui

namespace wrenmoor::desktop {

// Why no tray can be shown on `bus`: no StatusNotifierWatcher, or no host
// behind it; none when a tray host is there.
base::Error TrayUnavailable(const QDBusConnection& bus);

struct WindowSizes {
  QSize size;
  QSize minimum;
};

// 90 % of a known work area (else 1485 x 915) and 75 % of it (else
// 1100 x 640) as minimum, never larger than the size; integer percentages
// rounded down, each at least 1.
WindowSizes MainWindowSizes(const QRect& work_area);

// What is kept of the main window: where its frame's top-left corner is
// and the size of its own area, the place a move puts back under any
// window manager. `frame` and `area` are the window's current frame and
// own area; a maximized window keeps its normal area `normal` with the
// same frame around it.
QRect KeptWindowPlace(const QRect& frame, const QRect& area, const QRect& normal, bool maximized);

// Where a window kept at `saved` (KeptWindowPlace) opens
// on a screen whose work area is `work_area`: at the same place and size
// as far as the work area holds it, else moved and shrunk into it (never
// below `minimum` bounded by the work area). `frame` is what the window
// manager's frame adds to the window's own size when it was kept: the
// whole frame fits the work area. A null `saved` or an empty work area
// gives `saved` as it is.
QRect RestoredWindowRect(const QRect& saved, const QRect& work_area, const QSize& minimum,
                         const QSize& frame = QSize(0, 0));

// The route the updates check shows: there is no self-updater here, so
// the settings page's updates tab.
inline constexpr char kUpdatesRoute[] = "/settings?tab=updates";

class Shell : public QObject {
 public:
  // `bus` is the session bus the tray is shown on.
  Shell(gui::App& app, const Resources& resources, QDBusConnection bus = QDBusConnection::sessionBus());
  ~Shell() override;

  // Creates the main window with its remembered or computed geometry and
  // menu bar, attaches and shows it, then makes the tray.
  void Ready();
  // Restores, shows and raises the main window, then navigates to `route`
  // when one is given; nothing before Ready.
  void ShowMain(const std::string& route);
  // Lets the main window close, closes the tray panel and ends the event
  // loop.
  void Quit();
  // The tray panel: opened below the pointer, closed, or either.
  void OpenTrayPanel();
  void CloseTrayPanel();
  void ToggleTrayPanel();
  // The application is quitting: from now on the main window may close.
  void SetQuitting() { quitting_ = true; }
  // Rebuilds the menus' labels and retitles the window for `language`;
  // false when the menus already were in that language.
  bool Relabel(const std::string& language);
  // Writes the main window's geometry under "main".
  void SaveWindowState();

  gui::MainWindow* main_window() const noexcept { return main_.get(); }
  QMenuBar* menu_bar() const noexcept { return menu_bar_; }
  // None when the tray could not be made.
  QSystemTrayIcon* tray() const noexcept { return tray_.get(); }
  QMenu* tray_menu() const noexcept { return tray_menu_.get(); }
  // The open tray panel, none while it is closed.
  TrayPanelWindow* panel() const noexcept { return panel_; }
  bool quitting() const noexcept { return quitting_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildMenuBar();
  void HideMain();
  void MakeTray();
  void RelabelTray(const std::vector<std::string>& labels);

  gui::App& app_;
  const Resources& resources_;
  QDBusConnection bus_;
  std::unique_ptr<gui::MainWindow> main_;
  QMenuBar* menu_bar_ = nullptr;  // owned by the main window
  QMenu* app_menu_ = nullptr;
  QAction* check_updates_ = nullptr;
  QAction* settings_ = nullptr;
  QAction* quit_ = nullptr;
  std::unique_ptr<QMenu> tray_menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  QPointer<TrayPanelWindow> panel_;
  std::string language_;
  bool quitting_ = false;
};

}  // namespace wrenmoor::desktop
