#include "desktop/shell.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "desktop/single_instance.h"
#include "gui/shell/app.h"
#include "gui/shell/main_window.h"
#include "gui/testing/gui_fixture.h"

namespace wrenmoor::desktop {
namespace {

using gui::testing::WaitUntil;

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

TEST(ShellTest, ARestoredWindowStaysInTheWorkArea) {
  struct Case {
    const char* name;
    QRect saved, work_area, restored;
  };
  const QSize minimum(1080, 656);
  const Case cases[] = {
      {"fits: the same place", QRect(100, 80, 1296, 787), QRect(0, 0, 1440, 875), QRect(100, 80, 1296, 787)},
      {"from a larger screen: shrunk and moved in", QRect(200, 150, 1728, 1080), QRect(0, 0, 1280, 690),
       QRect(0, 0, 1280, 690)},
      {"off the right and bottom: moved back", QRect(900, 600, 1200, 700), QRect(0, 0, 1440, 875),
       QRect(240, 175, 1200, 700)},
      {"work area below a top panel", QRect(0, 0, 1200, 700), QRect(0, 32, 1440, 843), QRect(0, 32, 1200, 700)},
      {"kept smaller than the minimum", QRect(10, 10, 400, 300), QRect(0, 0, 1440, 875), QRect(10, 10, 1080, 656)},
      {"nothing kept", QRect(), QRect(0, 0, 1440, 875), QRect()},
  };
  for (const Case& c : cases) EXPECT_EQ(RestoredWindowRect(c.saved, c.work_area, minimum), c.restored) << c.name;
  // With the frame the window manager draws (a title of 44 and borders of
  // 2): the whole frame fits.
  const QSize frame(4, 46);
  const Case framed[] = {
      {"from a larger screen", QRect(200, 150, 1600, 1000), QRect(0, 0, 1280, 720), QRect(0, 0, 1276, 674)},
      {"fits with its frame", QRect(100, 10, 1100, 660), QRect(0, 0, 1280, 720), QRect(100, 10, 1100, 660)},
      {"its frame past the bottom", QRect(100, 80, 1100, 660), QRect(0, 0, 1280, 720), QRect(100, 14, 1100, 660)},
      {"the minimum larger than the room", QRect(0, 0, 1200, 700), QRect(0, 0, 1000, 600), QRect(0, 0, 996, 554)},
  };
  for (const Case& c : framed) {
    const QRect restored = RestoredWindowRect(c.saved, c.work_area, minimum, frame);
    EXPECT_EQ(restored, c.restored) << c.name;
    EXPECT_TRUE(c.work_area.contains(QRect(restored.topLeft(), restored.size() + frame))) << c.name;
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

  // A second start's hand-over brings the closed window back.
  EXPECT_FALSE(window->close());
  ASSERT_TRUE(WaitUntil([&] { return window->isMinimized(); }));
  HandoverServer handover([&shell](const Handover&) { shell.ShowMain(""); });
  const std::filesystem::path socket = std::filesystem::path(dir.path()) / "instance.sock";
  ASSERT_FALSE(handover.Listen(socket));
  std::atomic<bool> handed = false;
  base::Error sent;
  std::thread second([&] {
    sent = HandOver(socket, Handover{.args = {"--second"}, .cwd = "/"});
    handed = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return handed.load(); }));
  second.join();
  EXPECT_FALSE(sent) << sent.message();
  EXPECT_TRUE(WaitUntil([&] { return !window->isMinimized() && window->isVisible(); }));
  EXPECT_EQ(app.router().location(), "/settings");

  shell.SetQuitting();
  EXPECT_TRUE(window->close());
  EXPECT_FALSE(window->isVisible());
}

// The application menu's entries as "text|shortcut", separators as "-".
std::vector<std::string> MenuEntries(QMenuBar* bar) {
  std::vector<std::string> out;
  for (QAction* top : bar->actions()) {
    out.push_back("[" + top->text().toStdString() + "]");
    for (QAction* a : top->menu()->actions()) {
      out.push_back(a->isSeparator() ? "-" : a->text().toStdString() + "|" + a->shortcut().toString().toStdString());
    }
  }
  return out;
}

QAction* Entry(QMenuBar* bar, const QString& text) {
  for (QAction* a : bar->actions().front()->menu()->actions()) {
    if (a->text() == text) return a;
  }
  return nullptr;
}

TEST(ShellTest, TheMenuBarFollowsTheInterfaceLanguage) {
  auto& env = gui::testing::GuiEnvironment::Get();
  ASSERT_TRUE(env.ok()) << env.error();
  base::testing::TempDir dir;
  gui::App app(gui::Services{.data_dir = dir.path()}, "");
  app.SetLocale("en");
  Resources resources;
  Shell shell(app, resources);
  shell.Ready();
  ASSERT_NE(shell.menu_bar(), nullptr);
  EXPECT_EQ(MenuEntries(shell.menu_bar()),
            (std::vector<std::string>{"[Wrenmoor]", "Check for Updates|", "-", "Settings…|Ctrl+,", "-",
                                      "Quit Wrenmoor|Ctrl+Q", "[Edit]", "&Undo|Ctrl+Z", "&Redo|Ctrl+Shift+Z", "-",
                                      "Cu&t|Ctrl+X", "&Copy|Ctrl+C", "&Paste|Ctrl+V", "-", "Select All|Ctrl+A",
                                      "[Window]", "Mi&nimize|Ctrl+M", "Ma&ximize|"}));
  // The edit menu acts on the focused field.
  {
    auto* field = new QLineEdit(QStringLiteral("copied text"), shell.main_window());
    field->show();
    field->setFocus();
    shell.main_window()->activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == field; }));
    const auto edit = [&](const char* name) {
      shell.menu_bar()->actions()[1]->menu()->findChild<QAction*>(QString::fromLatin1(name))->trigger();
    };
    edit("selectAll");
    edit("copy");
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("copied text"));
    edit("cut");
    EXPECT_TRUE(field->text().isEmpty());
    edit("undo");
    EXPECT_EQ(field->text(), QStringLiteral("copied text"));
    delete field;
  }

  Entry(shell.menu_bar(), QStringLiteral("Check for Updates"))->trigger();
  EXPECT_TRUE(WaitUntil([&] { return app.router().location() == kUpdatesRoute; }));
  Entry(shell.menu_bar(), QStringLiteral("Settings…"))->trigger();
  EXPECT_TRUE(WaitUntil([&] { return app.router().location() == "/settings"; }));

  // The preferences redraw the window, which relabels the menus once.
  app.SetLocale("zh-Hans");
  ASSERT_TRUE(WaitUntil([&] { return Entry(shell.menu_bar(), QStringLiteral("退出 Wrenmoor")) != nullptr; }));
  EXPECT_EQ(
      MenuEntries(shell.menu_bar()),
      (std::vector<std::string>{"[Wrenmoor]", "检查更新|", "-", "设置…|Ctrl+,", "-", "退出 Wrenmoor|Ctrl+Q", "[编辑]",
                                "撤消(&U)|Ctrl+Z", "重做(&R)|Ctrl+Shift+Z", "-", "剪切(&T)|Ctrl+X", "复制(&C)|Ctrl+C",
                                "粘贴(&P)|Ctrl+V", "-", "全选|Ctrl+A", "[窗口]", "最小化(&N)|Ctrl+M", "最大化(&X)|"}));
  EXPECT_EQ(shell.main_window()->windowTitle(), QStringLiteral("Wrenmoor"));
  EXPECT_FALSE(shell.Relabel("zh-Hans")) << "the same language again changes nothing";
  EXPECT_TRUE(shell.Relabel("en"));

  Entry(shell.menu_bar(), QStringLiteral("退出 Wrenmoor"))->trigger();
  EXPECT_TRUE(shell.quitting());
  shell.SetQuitting();
}

TEST(ShellTest, TheWindowsGeometryIsRememberedInTheDataDirectory) {
  auto& env = gui::testing::GuiEnvironment::Get();
  ASSERT_TRUE(env.ok()) << env.error();
  base::testing::TempDir dir;
  Resources resources;
  QRect placed;
  {
    gui::App app(gui::Services{.data_dir = dir.path()}, "");
    Shell shell(app, resources);
    shell.Ready();
    gui::MainWindow* window = shell.main_window();
    ASSERT_TRUE(WaitUntil([&] { return window->isVisible(); }));
    window->setGeometry(40, 30, 1100, 700);
    ASSERT_TRUE(WaitUntil([&] { return window->geometry() == QRect(40, 30, 1100, 700); }));
    placed = window->frameGeometry();
    EXPECT_FALSE(window->close());  // closing saves it too
    shell.SetQuitting();
  }
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir.path()) / "window-state.ini"));
  gui::App app(gui::Services{.data_dir = dir.path()}, "");
  Shell again(app, resources);
  again.Ready();
  ASSERT_TRUE(WaitUntil([&] { return again.main_window()->isVisible(); }));
  EXPECT_EQ(again.main_window()->frameGeometry(), placed) << "at the same place";
  again.SetQuitting();
}

// What is kept is the frame's corner with the window's own size, the
// place a move puts back, whatever frame the window manager draws.
TEST(ShellTest, TheKeptPlaceIsTheFramesCorner) {
  struct Case {
    const char* name;
    QRect frame, area, normal;
    bool maximized;
    QRect kept;
  };
  const Case cases[] = {
      {"no frame", QRect(40, 30, 1100, 700), QRect(40, 30, 1100, 700), QRect(40, 30, 1100, 700), false,
       QRect(40, 30, 1100, 700)},
      {"a title of 17 above", QRect(40, 30, 1100, 717), QRect(40, 47, 1100, 700), QRect(40, 47, 1100, 700), false,
       QRect(40, 30, 1100, 700)},
      {"a border of 1 and a title of 21", QRect(63, 22, 1154, 671), QRect(64, 44, 1152, 648), QRect(64, 44, 1152, 648),
       false, QRect(63, 22, 1152, 648)},
      {"maximized: the normal area in the same frame", QRect(0, 0, 1280, 737), QRect(0, 17, 1280, 720),
       QRect(100, 117, 1000, 600), true, QRect(100, 100, 1000, 600)},
  };
  for (const Case& c : cases) EXPECT_EQ(KeptWindowPlace(c.frame, c.area, c.normal, c.maximized), c.kept) << c.name;
}

}  // namespace
}  // namespace wrenmoor::desktop
