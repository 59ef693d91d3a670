#include "desktop/clipboard.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "gui/testing/gui_fixture.h"

namespace wrenmoor::desktop {
namespace {

// Runs WriteClipboardText on another thread while the main loop turns.
bool WriteFromAnotherThread(const std::string& text) {
  auto done = std::async(std::launch::async, [&] { return WriteClipboardText(text); });
  QElapsedTimer clock;
  clock.start();
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && clock.elapsed() < 10'000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done.get();
}

TEST(ClipboardTest, TextReachesTheClipboardFromAnyThreadOnlyWhileTheGuiIsReady) {
  auto& env = gui::testing::GuiEnvironment::Get();
  ASSERT_TRUE(env.ok()) << env.error();
  EXPECT_FALSE(WriteClipboardText("early"));
  EXPECT_FALSE(WriteFromAnotherThread("early"));

  SetClipboardReady(true);
  EXPECT_TRUE(WriteClipboardText("203.0.113.7"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("203.0.113.7"));
  EXPECT_TRUE(WriteFromAnotherThread("出口 198.51.100.2"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("出口 198.51.100.2"));

  SetClipboardReady(false);
  EXPECT_FALSE(WriteFromAnotherThread("late"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("出口 198.51.100.2"));
}

}  // namespace
}  // namespace wrenmoor::desktop
