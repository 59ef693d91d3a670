// The desktop shell around the GUI: the main window (created once when the
// application is ready, hidden instead of closed until the application
// quits) and the way back to it.
#pragma once

#include <QObject>
#include <QRect>
#include <QSize>
#include <memory>
#include <string>

#include "desktop/desktop.h"

namespace wrenmoor::gui {
class App;
class MainWindow;
}  // namespace wrenmoor::gui

namespace wrenmoor::desktop {

struct WindowSizes {
  QSize size;
  QSize minimum;
};

// 90 % of a known work area (else 1485 x 915) and 75 % of it (else
// 1100 x 640) as minimum, never larger than the size; integer percentages
// rounded down, each at least 1.
WindowSizes MainWindowSizes(const QRect& work_area);

class Shell : public QObject {
 public:
  Shell(gui::App& app, const Resources& resources);
  ~Shell() override;

  // Creates, attaches and shows the main window.
  void Ready();
  // Restores, shows and raises the main window, then navigates to `route`
  // when one is given; nothing before Ready.
  void ShowMain(const std::string& route);
  // Lets the main window close and ends the event loop.
  void Quit();
  // The application is quitting: from now on the main window may close.
  void SetQuitting() { quitting_ = true; }

  gui::MainWindow* main_window() const noexcept { return main_.get(); }
  bool quitting() const noexcept { return quitting_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  gui::App& app_;
  const Resources& resources_;
  std::unique_ptr<gui::MainWindow> main_;
  bool quitting_ = false;
};

}  // namespace wrenmoor::desktop
