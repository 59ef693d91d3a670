#include "gui/kit/toasts.h"

#include <gtest/gtest.h>

namespace wrenmoor::gui {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A window root and the application's queue on one hand-driven clock.
class ToastsTest : public ::testing::Test {
 protected:
  ToastTime now{seconds(1000)};
  std::vector<ToastDuration> redraws;
  int window_redraws = 0;
  ToastRoot root{[this] { return now; }, [this](ToastDuration after) { redraws.push_back(after); }};
  ToastQueue queue{[this] { return now; }, [this] { ++window_redraws; }};

  void Frame() {
    root.BeginFrame();
    root.list().Advance(root.frame_time(), false);
    queue.Flush(root);
  }
  std::vector<std::string> Titles() const {
    std::vector<std::string> out;
    for (const Toast& t : const_cast<ToastRoot&>(root).list().all()) out.push_back(t.title);
    return out;
  }
};

TEST(ToastIDTest, NumbersCountUp) {
  const std::string first = NextToastID();
  ASSERT_EQ(first.rfind("toast-", 0), 0u);
  const int n = std::stoi(first.substr(6));
  EXPECT_EQ(NextToastID(), "toast-" + std::to_string(n + 1));
}

TEST(ToastLifetimeTest, ByKind) {
  EXPECT_EQ(ToastLifetimeForKind("error"), seconds(8));
  EXPECT_EQ(ToastLifetimeForKind("warning"), seconds(8));
  EXPECT_LT(ToastLifetimeForKind("loading"), ToastDuration::zero());
  EXPECT_EQ(ToastLifetimeForKind("success"), seconds(4));
  EXPECT_EQ(ToastLifetimeForKind("info"), seconds(4));
  EXPECT_EQ(ToastLifetimeForKind("other"), seconds(4));
}

TEST_F(ToastsTest, NotifyExpiresAtItsLifetimeEvenWhileHovered) {
  queue.Notify("success", "saved");
  EXPECT_EQ(window_redraws, 1);
  now += seconds(1);
  Frame();
  ASSERT_EQ(Titles(), std::vector<std::string>{"saved"});
  ASSERT_FALSE(redraws.empty());
  EXPECT_EQ(redraws.back(), seconds(3));
  now += milliseconds(2999);
  root.BeginFrame();
  root.list().Advance(root.frame_time(), true);  // hovered: the list's own timer waits
  root.FlushToasts();
  EXPECT_EQ(Titles().size(), 1u);
  now += milliseconds(1);
  root.BeginFrame();
  root.list().Advance(root.frame_time(), true);
  root.FlushToasts();
  EXPECT_TRUE(Titles().empty());
  EXPECT_TRUE(root.deadlines().empty());
}

TEST_F(ToastsTest, LoadingDismissedBeforeAFrameIsNeverSeen) {
  int closed = 0;
  Toast t;
  t.title = "working";
  t.type = "loading";
  t.timeout = ToastDuration(-1);
  t.on_close = [&] { ++closed; };
  const std::string id = queue.Show(t);
  queue.Dismiss(id);
  queue.Dismiss(id);  // twice closes once
  queue.Dismiss("");  // ignored
  Frame();
  EXPECT_TRUE(Titles().empty());
  EXPECT_EQ(closed, 1);
}

TEST_F(ToastsTest, TheSameIDReplacesInPlace) {
  Toast a;
  a.id = "job";
  a.title = "first";
  queue.Show(a);
  queue.Notify("info", "other");
  a.title = "second";
  queue.Show(a);
  Frame();
  EXPECT_EQ(Titles(), (std::vector<std::string>{"second", "other"}));
  a.title = "third";
  root.AddToast(a);
  EXPECT_EQ(Titles(), (std::vector<std::string>{"third", "other"}));
}

TEST_F(ToastsTest, ExpiredWhileHiddenIsNeverShownButItsCloseRuns) {
  int closed = 0;
  Toast shown;
  shown.id = "same";
  shown.title = "shown";
  shown.timeout = ToastDuration(-1);
  root.AddToast(shown);
  Toast late;
  late.id = "same";
  late.title = "late";
  late.on_close = [&] { ++closed; };
  queue.Show(late);
  now += seconds(5);  // the window drew no frame for longer than 4 s
  Frame();
  EXPECT_TRUE(Titles().empty());  // it also took the shown toast of its id away
  EXPECT_EQ(closed, 1);
}

TEST_F(ToastsTest, PendingToastsKeepTheirRemainingLifetime) {
  queue.Notify("error", "failed");
  now += seconds(3);
  Frame();
  ASSERT_EQ(root.deadlines().size(), 1u);
  EXPECT_EQ(root.deadlines().begin()->second, now + seconds(5));
}

TEST_F(ToastsTest, PauseOnInteractionFollowsOnlyTheListsTimer) {
  Toast t;
  t.title = "hover me";
  t.pause_on_interaction = true;
  t.timeout = seconds(2);
  queue.Show(t);
  Frame();
  EXPECT_TRUE(root.deadlines().empty());
  now += seconds(5);
  root.list().Advance(now, true);
  EXPECT_EQ(Titles().size(), 1u);
  EXPECT_EQ(root.list().NextExpiry(), seconds(2));
  now += seconds(1);
  root.list().Advance(now, false);
  EXPECT_EQ(Titles().size(), 1u);
  EXPECT_EQ(root.list().NextExpiry(), seconds(1));
  now += seconds(1);
  root.list().Advance(now, false);
  EXPECT_TRUE(Titles().empty());
}

TEST_F(ToastsTest, OnlyTheNewestThreeAreDrawn) {
  for (const char* title : {"a", "b", "c", "d"}) queue.Notify("info", title);
  Frame();
  auto visible = root.list().Visible();
  ASSERT_EQ(visible.size(), 3u);
  EXPECT_EQ(visible.front()->title, "b");
  root.CloseToast(root.list().all().back().id);
  visible = root.list().Visible();
  ASSERT_EQ(visible.size(), 3u);
  EXPECT_EQ(visible.front()->title, "a");
}

TEST_F(ToastsTest, CloseWithEmptyIDClosesEverything) {
  int closed = 0;
  for (int i = 0; i < 3; ++i) {
    Toast t;
    t.title = "t";
    t.on_close = [&] { ++closed; };
    root.AddToast(t);
  }
  EXPECT_EQ(root.deadlines().size(), 3u);
  root.CloseToast("");
  EXPECT_TRUE(root.list().all().empty());
  EXPECT_TRUE(root.deadlines().empty());
  EXPECT_EQ(closed, 3);
  root.CloseToast("no-such-toast");
}

TEST_F(ToastsTest, ActionRunsThenCloses) {
  std::vector<std::string> calls;
  Toast t;
  t.title = "undo?";
  t.action = "Undo";
  t.on_action = [&] { calls.push_back("action"); };
  t.on_close = [&] { calls.push_back("close"); };
  const std::string id = root.AddToast(t);
  root.list().PressAction(id);
  EXPECT_EQ(calls, (std::vector<std::string>{"action", "close"}));
  EXPECT_TRUE(root.deadlines().empty());
}

TEST_F(ToastsTest, FlushAsksForOneRedrawAtTheNearestDeadline) {
  queue.Notify("success", "four");
  queue.Notify("error", "eight");
  Frame();
  redraws.clear();
  now += seconds(1);
  root.BeginFrame();
  root.FlushToasts();
  EXPECT_EQ(redraws, std::vector<ToastDuration>{seconds(3)});
}

TEST(ToastPlacementTest, Positions) {
  struct Case {
    const char* position;
    int code;
    bool top;
    int alignment;
  };
  for (const Case& c : {Case{"top-center", 0, true, 0}, Case{"top-left", 1, true, -1}, Case{"top-right", 2, true, 1},
                        Case{"bottom-center", 3, false, 0}, Case{"bottom-left", 4, false, -1},
                        Case{"bottom-right", 5, false, 1}, Case{"middle", 0, true, 0}}) {
    const ToastPlacement p = PlacementForPosition(c.position);
    EXPECT_EQ(p.code, c.code) << c.position;
    EXPECT_EQ(p.top, c.top) << c.position;
    EXPECT_EQ(p.alignment, c.alignment) << c.position;
  }
  EXPECT_EQ(ToastBoxWidth(1200), 356);
  EXPECT_EQ(ToastBoxWidth(404), 356);
  EXPECT_EQ(ToastBoxWidth(403), 355);
  EXPECT_EQ(ToastBoxWidth(30), 0);
}

TEST(ToastStackTest, CollapsedAndExpanded) {
  // Oldest first; the newest is not laid out yet, so the front height is
  // the middle one's.
  const std::vector<double> heights{60, 80, 0};
  const ToastStack collapsed = LayoutToastStack(heights, false);
  EXPECT_DOUBLE_EQ(collapsed.box_height, 80 + 14 * 2);
  EXPECT_DOUBLE_EQ(collapsed.items[2].offset, 0);
  EXPECT_DOUBLE_EQ(collapsed.items[1].offset, 14);
  EXPECT_DOUBLE_EQ(collapsed.items[0].offset, 28);
  EXPECT_DOUBLE_EQ(collapsed.items[0].scale, 0.9);
  EXPECT_DOUBLE_EQ(collapsed.items[0].height, 80);
  EXPECT_FALSE(collapsed.items[0].content_visible);
  EXPECT_TRUE(collapsed.items[2].content_visible);

  const ToastStack expanded = LayoutToastStack(heights, true);
  EXPECT_DOUBLE_EQ(expanded.box_height, 60 + 80 + 0 + 14 * 2);
  EXPECT_DOUBLE_EQ(expanded.items[2].offset, 0);
  EXPECT_DOUBLE_EQ(expanded.items[1].offset, 14);
  EXPECT_DOUBLE_EQ(expanded.items[0].offset, 80 + 14 + 14);
  EXPECT_DOUBLE_EQ(expanded.items[0].scale, 1);
  EXPECT_TRUE(expanded.items[0].content_visible);
  EXPECT_DOUBLE_EQ(LayoutToastStack({}, false).box_height, 0);
}

}  // namespace
}  // namespace wrenmoor::gui
