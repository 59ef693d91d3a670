// Background work and its completions: the main loop runs every completion,
// in the order the work finished, and only while a window is attached and
// the App is not shutting down.
#include <QCoreApplication>
#include <QLabel>
#include <QTest>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "base/testing/temp_dir.h"
#include "gui/shell/app.h"
#include "gui/shell/main_window.h"
#include "gui/shell/nav_item.h"
#include "gui/shell/tray_panel.h"
#include "gui/testing/gui_fixture.h"

namespace wrenmoor::gui {
namespace {

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    app = std::make_unique<App>(Services{.data_dir = std::filesystem::path(dir.path())}, "");
  }
  void TearDown() override {
    window.reset();
    app.reset();
  }
  void Attach() {
    window = std::make_unique<MainWindow>(*app);
    app->Attach(window.get());
  }
  // Lets every piece of work finish and every posted completion run.
  void Settle() {
    app->WaitForBackgroundWork();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
  base::testing::TempDir dir;
  std::unique_ptr<App> app;
  std::unique_ptr<MainWindow> window;
};

TEST_F(RunnerTest, CompletionsRunOnTheMainLoopEvenForInstantWork) {
  Attach();
  const std::thread::id main = std::this_thread::get_id();
  std::thread::id work_thread, completion_thread;
  bool done = false;
  app->Async<int>(
      [&] {
        work_thread = std::this_thread::get_id();
        return base::Result<int>(1);
      },
      [&](base::Result<int>) {
        completion_thread = std::this_thread::get_id();
        done = true;
      });
  app->WaitForBackgroundWork();
  EXPECT_FALSE(done) << "not before the main loop turns";
  Settle();
  ASSERT_TRUE(done);
  EXPECT_NE(work_thread, main);
  EXPECT_EQ(completion_thread, main);
}

TEST_F(RunnerTest, ValuesAndErrorsTravelTogether) {
  Attach();
  std::optional<std::pair<int, std::string>> partial, early;
  std::optional<base::Result<std::string>> failed;
  app->AsyncValue<int>([] { return std::pair(7, base::Errorf("partly done")); },
                       [&](int value, base::Error err) { partial.emplace(value, err.message()); });
  app->AsyncValue<int>([]() -> std::pair<int, base::Error> { throw std::runtime_error("boom"); },
                       [&](int value, base::Error err) { early.emplace(value, err.message()); });
  app->Async<std::string>([]() -> base::Result<std::string> { return std::unexpected(base::Errorf("gone")); },
                          [&](base::Result<std::string> r) { failed = std::move(r); });
  Settle();
  ASSERT_TRUE(partial && early && failed);
  EXPECT_EQ(*partial, std::pair(7, std::string("partly done")));
  EXPECT_EQ(early->first, 0) << "the zero value";
  EXPECT_NE(early->second.find("boom"), std::string::npos) << early->second;
  EXPECT_EQ(failed->error().message(), "gone");
}

// An exception leaving the work would end the process and every running
// profile with it; it reaches the completion as an error instead.
TEST_F(RunnerTest, AnExceptionBecomesAnError) {
  Attach();
  std::optional<std::string> from_async, from_run;
  app->Async<int>([]() -> base::Result<int> { throw std::out_of_range("index 9"); },
                  [&](base::Result<int> r) { from_async = r ? "" : r.error().message(); });
  app->Run([]() -> base::Error { throw 42; }, [&](base::Error err) { from_run = err.message(); });
  Settle();
  ASSERT_TRUE(from_async && from_run);
  for (const std::string* e : {&*from_async, &*from_run}) {
    EXPECT_NE(e->find("后台任务意外中止"), std::string::npos) << *e;
  }
  EXPECT_NE(from_async->find("index 9"), std::string::npos) << *from_async;
}

TEST_F(RunnerTest, CompletionsKeepTheOrderInWhichTheWorkFinished) {
  Attach();
  std::mutex mu;
  std::condition_variable cv;
  bool release_first = false;
  std::vector<int> order;
  app->Async<int>(
      [&] {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release_first; });
        return base::Result<int>(1);
      },
      [&](base::Result<int> r) { order.push_back(*r); });
  app->Async<int>([] { return base::Result<int>(2); }, [&](base::Result<int> r) { order.push_back(*r); });
  // The first piece of work returns only after the second one's completion ran.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !order.empty(); }, 10000));
  {
    std::lock_guard lock(mu);
    release_first = true;
  }
  cv.notify_all();
  Settle();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST_F(RunnerTest, DroppedWithoutAWindowAndOnceShuttingDown) {
  int ran = 0;
  app->Run([] { return base::Error{}; }, [&](base::Error) { ++ran; });
  Settle();
  EXPECT_EQ(ran, 0) << "no window attached yet";

  Attach();
  app->Run([] { return base::Error{}; }, [&](base::Error) { ++ran; });
  Settle();
  EXPECT_EQ(ran, 1);

  // Queued before the shutdown, run after it: dropped too.
  app->Update([&] { ++ran; });
  app->Shutdown();
  app->Run([] { return base::Error{}; }, [&](base::Error) { ++ran; });
  app->Navigate("/proxies");
  Settle();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(app->router().location(), "/profiles");
}

// Views that follow state changed elsewhere (the updater's progress) rely
// on it: after every completion, even one that changes nothing, the window
// and an attached tray panel show the App's current state. Only the posted
// work runs here, never a wait, so the panel's own timed redraws cannot
// stand in for it.
TEST_F(RunnerTest, EveryCompletionRedrawsTheWindowAndAnAttachedTrayPanel) {
  Attach();
  std::vector<TrayProfileRow> running;
  TrayProfileSource source;
  source.list = [&] {
    TrayProfiles list;
    list.running = running;
    return list;
  };
  app->SetTrayProfileSource(std::move(source));
  auto panel = std::make_unique<TrayPanelView>(*app, TrayActions{});
  app->AttachTrayPanel(panel.get());
  Settle();
  auto* groups = window->findChild<NavItem*>(QStringLiteral("nav-groups"));
  ASSERT_NE(groups, nullptr);
  auto shown = [&] {
    QStringList names;
    for (QLabel* name : panel->findChildren<QLabel*>(QStringLiteral("tray-profile-name"))) names << name->text();
    return names;
  };
  for (int i = 1; i <= 20; ++i) {
    const QString name = QStringLiteral("Profile %1").arg(i);
    TrayProfileRow row;
    row.id = "p" + std::to_string(i);
    row.name = name.toStdString();
    running = {row};
    app->groups.loaded = true;
    app->groups.group_count = i;
    bool ran = false;
    app->Run([] { return base::Error{}; }, [&](base::Error) { ran = true; });
    Settle();
    ASSERT_TRUE(ran);
    EXPECT_EQ(groups->accessibleDescription(), QString::number(i));
    EXPECT_EQ(shown(), QStringList{name}) << i;
  }

  // A closed panel is no longer reached; the window still is.
  app->AttachTrayPanel(nullptr);
  panel.reset();
  app->groups.group_count = 99;
  app->Update([] {});
  Settle();
  EXPECT_EQ(groups->accessibleDescription(), QStringLiteral("99"));
}

TEST_F(RunnerTest, NavigateFromATaskChangesTheRouteAtTheNextTurn) {
  Attach();
  std::thread([&] { app->Navigate("/groups"); }).join();
  EXPECT_EQ(app->router().location(), "/profiles");
  Settle();
  EXPECT_EQ(app->router().location(), "/groups");
}

}  // namespace
}  // namespace wrenmoor::gui
