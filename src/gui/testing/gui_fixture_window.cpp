#include "gui/testing/gui_fixture_window.h"

#include <QTest>
#include <chrono>
#include <utility>

namespace wrenmoor::gui::testing {

ShownWindow ShowMainWindow(Services services, QSize size) {
  AppOptions options;
  options.clock = [] { return ToastTime(std::chrono::seconds(100)); };
  ShownWindow shown;
  shown.app = std::make_unique<App>(std::move(services), "", std::move(options));
  shown.window = std::make_unique<MainWindow>(*shown.app);
  shown.app->Attach(shown.window.get());
  shown.window->resize(size);
  shown.window->show();
  shown.exposed = QTest::qWaitForWindowExposed(shown.window.get());
  return shown;
}

}  // namespace wrenmoor::gui::testing
