#include "gui/testing/gui_fixture_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <chrono>
#include <utility>

#include "gui/testing/gui_fixture.h"

namespace wrenmoor::gui::testing {

ShownWindow ShowMainWindow(Services services, QSize size, std::string changelog, std::string changelog_chinese) {
  AppOptions options;
  options.changelog = std::move(changelog);
  options.changelog_chinese = std::move(changelog_chinese);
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

bool ClickShown(MainWindow& window, const char* name) {
  QAbstractButton* button = nullptr;
  WaitUntil([&] {
    window.Refresh();
    for (QWidget* in : {static_cast<QWidget*>(&window), QApplication::activePopupWidget()}) {
      if (!in) continue;
      for (auto* b : in->findChildren<QAbstractButton*>(QString::fromLatin1(name))) {
        // The first match wins, and the window is searched before the popup; ShownNamed keeps the
        // last instead.
        if (b->isVisible() && b->isEnabled() && !button) button = b;
      }
    }
    return button != nullptr;
  });
  if (!button) return false;
  QTest::mouseClick(button, Qt::LeftButton);
  window.Refresh();
  return true;
}

QWidget* ShownNamed(QWidget& root, const char* name) {
  QWidget* shown = nullptr;
  for (QWidget* w : root.findChildren<QWidget*>(QString::fromLatin1(name))) {
    if (w->isVisible()) shown = w;
  }
  return shown;
}

}  // namespace wrenmoor::gui::testing
