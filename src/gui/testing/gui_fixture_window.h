// The main window of the window tests: an App over the given services and
// its window, attached and shown.
#pragma once

#include <QSize>
#include <memory>

#include "gui/app.h"
#include "gui/main_window.h"

namespace wrenmoor::gui::testing {

struct ShownWindow {
  std::unique_ptr<App> app;
  std::unique_ptr<MainWindow> window;
  bool exposed = false;  // the window was mapped and exposed in time
};

// The toasts' clock stands still: a loaded machine never lets a toast
// expire while a test looks at it.
ShownWindow ShowMainWindow(Services services, QSize size);

}  // namespace wrenmoor::gui::testing
