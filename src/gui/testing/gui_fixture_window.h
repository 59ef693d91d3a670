// The main window of the window tests: an App over the given services and
// its window, attached and shown.
#pragma once

#include <QSize>
#include <memory>
#include <string>

#include "gui/shell/app.h"
#include "gui/shell/main_window.h"

namespace wrenmoor::gui::testing {

struct ShownWindow {
  std::unique_ptr<App> app;
  std::unique_ptr<MainWindow> window;
  bool exposed = false;  // the window was mapped and exposed in time
};

// The toasts' clock stands still: a loaded machine never lets a toast
// expire while a test looks at it. `changelog`, `changelog_chinese`: the
// embedded changelogs the updates tab reads (none: no release notes).
ShownWindow ShowMainWindow(Services services, QSize size, std::string changelog = {},
                           std::string changelog_chinese = {});

// Clicks the shown, enabled button `name` in `window` or in the flyout open
// over it, once a refresh shows one; false when none came in time.
bool ClickShown(MainWindow& window, const char* name);

// The shown widget named `name` below `root`, the last made of them; null
// when none shows.
QWidget* ShownNamed(QWidget& root, const char* name);

}  // namespace wrenmoor::gui::testing
