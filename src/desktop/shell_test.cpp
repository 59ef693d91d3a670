#include "desktop/shell.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "gui/app.h"
#include "gui/main_window.h"
#include "gui/testing/gui_fixture.h"

namespace wrenmoor::desktop {
namespace {

bool WaitUntil(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < 10'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

TEST(ShellTest, MainWindowSizesFollowTheWorkArea) {
  struct Case {
    QRect work_area;
    QSize size, minimum;
  };
  const Case cases[] = {
      {QRect(0, 0, 1440, 875), QSize(1296, 787), QSize(1080, 656)},
      {QRect(0, 0, 1000, 600), QSize(900, 540), QSize(750, 450)},
      {QRect(), QSize(1485, 915), QSize(1100, 640)},
      {QRect(0, 0, 1440, 0), QSize(1485, 915), QSize(1100, 640)},
      {QRect(0, 0, 1, 1), QSize(1, 1), QSize(1, 1)},
  };
  for (const Case& c : cases) {
    const WindowSizes s = MainWindowSizes(c.work_area);
    EXPECT_EQ(s.size, c.size) << c.work_area.width() << "x" << c.work_area.height();
    EXPECT_EQ(s.minimum, c.minimum) << c.work_area.width() << "x" << c.work_area.height();
  }
}

TEST(ShellTest, ClosingKeepsTheWindowReachableUntilTheApplicationQuits) {
  auto& env = gui::testing::GuiEnvironment::Get();
  ASSERT_TRUE(env.ok()) << env.error();
  base::testing::TempDir dir;
  gui::App app(gui::Services{.data_dir = dir.path()}, "");
  Resources resources;
  Shell shell(app, resources);
  shell.ShowMain("/settings");  // before Ready: nothing to show
  EXPECT_EQ(shell.main_window(), nullptr);

  shell.Ready();
  gui::MainWindow* window = shell.main_window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return window->isVisible(); }));
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Wrenmoor"));
  EXPECT_TRUE(app.attached());

  EXPECT_FALSE(window->close());
  ASSERT_TRUE(WaitUntil([&] { return window->isMinimized(); }));
  shell.ShowMain("/settings");
  ASSERT_TRUE(WaitUntil([&] { return !window->isMinimized() && window->isVisible(); }));
  EXPECT_TRUE(WaitUntil([&] { return app.router().location() == "/settings"; }));

  shell.SetQuitting();
  EXPECT_TRUE(window->close());
  EXPECT_FALSE(window->isVisible());
}

}  // namespace
}  // namespace wrenmoor::desktop
