#include "gui/kit/flyouts.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "gui/kit/glass.h"
#include "gui/kit/widgets.h"
#include "gui/testing/gui_fixture.h"

namespace wrenmoor::gui {
namespace {

FlyoutOptions Options(float width, float max_height = 0, int gap = 0, float radius = 0) {
  FlyoutOptions o;
  o.width = width;
  o.max_height = max_height;
  o.gap = gap;
  o.radius = radius;
  return o;
}

// A flyout body of `count` rows 30 high.
std::function<void(QWidget*)> LabelRows(const char* text, int count) {
  return [text, count](QWidget* panel) {
    for (int i = 0; i < count; ++i) {
      auto* row = new QLabel(QStringLiteral("%1 %2").arg(QLatin1String(text)).arg(i), panel);
      row->setFixedHeight(30);
      panel->layout()->addWidget(row);
    }
  };
}

struct Calls {
  int shows = 0, closes = 0, invalidates = 0, reanchors = 0, main_redraws = 0, prepaints = 0;
  std::vector<std::pair<int, int>> resizes;
};

class FakeWindow : public FlyoutWindow {
 public:
  FakeWindow(FlyoutHost& host, std::uint64_t id, Calls& calls, int w, int h)
      : host_(host), id_(id), calls_(calls), w_(w), h_(h) {}
  void Show() override { ++calls_.shows; }
  void Close() override {
    ++calls_.closes;
    host_.Closed(id_);  // `this` is gone now
  }
  void Resize(int w, int h) override {
    calls_.resizes.emplace_back(w, h);
    w_ = w;
    h_ = h;
  }
  void Reanchor(const AnchorRect&) override { ++calls_.reanchors; }
  void Invalidate() override { ++calls_.invalidates; }
  int width() const override { return w_; }
  int height() const override { return h_; }

 private:
  FlyoutHost& host_;
  std::uint64_t id_;
  Calls& calls_;
  int w_, h_;
};

class FakePort : public FlyoutPort {
 public:
  std::unique_ptr<FlyoutWindow> Create(FlyoutHost& host, std::uint64_t id, const AnchorRect& anchor,
                                       const FlyoutOptions& options, int width, int height) override {
    created.push_back({anchor, width, height, options.gap, options.radius});
    return std::make_unique<FakeWindow>(host, id, calls, width, height);
  }
  base::Error Prepaint(FlyoutWindow&) override {
    ++calls.prepaints;
    return prepaint_fails ? base::Error::New("no capture") : base::Error();
  }
  void Post(std::function<void()> step) override { queue.push_back(std::move(step)); }
  void InvalidateMain() override { ++calls.main_redraws; }
  void Drain() {
    while (!queue.empty()) {
      auto step = std::move(queue.front());
      queue.pop_front();
      step();
    }
  }

  struct Created {
    AnchorRect anchor;
    int width, height, gap;
    float radius;
  };
  std::vector<Created> created;
  Calls calls;
  std::deque<std::function<void()>> queue;
  bool prepaint_fails = false;
};

class FlyoutProtocolTest : public ::testing::Test {
 protected:
  // One main-window frame declaring the menu (when `declare`) and, when
  // `anchor_w` is set, painting its anchor.
  void Frame(bool declare, double anchor_w = 120, double anchor_h = 30, double x = 10.4, double y = 20.5) {
    host.BeginFrame();
    if (declare) host.Declare("menu", open, options, nullptr);
    host.EndFrame();
    if (declare && anchor_w >= 0) host.AnchorPainted("menu", x, y, anchor_w, anchor_h);
    host.CheckAnchors();
  }
  const FlyoutState& state() { return *host.Find("menu"); }

  FakePort port;
  FlyoutHost host{port};
  bool open = true;
  FlyoutOptions options = Options(320);
};

TEST_F(FlyoutProtocolTest, OpensOnceTheAnchorHasASizeAndShowsAfterTheFirstLayout) {
  Frame(true, 0.4);
  EXPECT_TRUE(port.created.empty()) << "no window while the anchor has no size";
  EXPECT_EQ(host.active(), 1u);
  Frame(true);
  ASSERT_EQ(port.created.size(), 1u);
  EXPECT_EQ(port.created[0].anchor, (AnchorRect{10, 21, 120, 30}));
  EXPECT_EQ(port.created[0].width, 320);
  EXPECT_EQ(port.created[0].height, 440);
  EXPECT_EQ(port.created[0].gap, 4);
  EXPECT_EQ(port.created[0].radius, 8);
  port.Drain();
  EXPECT_EQ(port.calls.prepaints, 1);
  EXPECT_EQ(port.calls.shows, 0) << "shown only after its first layout";
  host.PanelLaidOut(state().id, 320, 600);
  port.Drain();
  ASSERT_EQ(port.calls.resizes.size(), 0u) << "600 tall content keeps the 440 window";
  EXPECT_EQ(port.calls.shows, 1);
  host.PanelLaidOut(state().id, 320, 120);
  port.Drain();
  ASSERT_EQ(port.calls.resizes.size(), 1u);
  EXPECT_EQ(port.calls.resizes[0], std::make_pair(320, 120));
  // Shown at the right size: one comparison, nothing posted.
  host.PanelLaidOut(state().id, 320, 120);
  EXPECT_TRUE(port.queue.empty());
  EXPECT_EQ(port.calls.shows, 1);
}

TEST_F(FlyoutProtocolTest, ClosesWhenNotDeclaredWhenTheAnchorIsGoneOrTheFlagTurnsFalse) {
  int closed = 0;
  options.on_closed = [&] { ++closed; };
  Frame(true);
  port.Drain();
  Frame(false);
  EXPECT_EQ(port.calls.closes, 1);
  EXPECT_FALSE(open);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(host.active(), 0u);
  EXPECT_GE(port.calls.main_redraws, 1);

  // The anchor no longer drawn: closed after the main window's paint.
  open = true;
  Frame(true);
  port.Drain();
  Frame(true, -1);
  EXPECT_EQ(port.calls.closes, 1);
  port.Drain();
  EXPECT_EQ(port.calls.closes, 2);
  EXPECT_FALSE(open);
  EXPECT_EQ(closed, 2);

  // The page clears the flag.
  open = true;
  Frame(true);
  port.Drain();
  open = false;
  Frame(true);
  EXPECT_EQ(port.calls.closes, 3);
  EXPECT_EQ(closed, 3);

  // A flyout that never opened is not kept.
  Frame(true);
  EXPECT_EQ(host.active(), 0u);
  EXPECT_EQ(port.created.size(), 3u);
}

TEST_F(FlyoutProtocolTest, MatchesTheAnchorWidthAndFollowsTheAnchor) {
  options.match_anchor_width = true;
  Frame(true, 500);
  EXPECT_EQ(port.created.back().width, 320);
  Frame(false);
  open = true;
  Frame(true, 200);
  EXPECT_EQ(port.created.back().width, 200);
  port.Drain();
  Frame(true, 200);
  Frame(true, 200, 30, 10.2, 20.6);  // the same rounded rectangle
  EXPECT_EQ(port.calls.reanchors, 0);
  Frame(true, 200, 30, 60, 20.5);
  Frame(true, 200, 30, 60, 20.5);
  EXPECT_EQ(port.calls.reanchors, 1);
  EXPECT_GE(port.calls.invalidates, 3) << "each declaration redraws the open window";
}

TEST_F(FlyoutProtocolTest, InputRedrawsTheMainWindowOnceAndFailedPrepaintShowsAtOnce) {
  port.prepaint_fails = true;
  Frame(true);
  port.Drain();
  EXPECT_EQ(port.calls.shows, 1) << "shown anyway after a failed pre-render";
  const int redraws = port.calls.main_redraws;
  host.InputChanged(state().id);
  host.PanelLaidOut(state().id, 320, 440);
  EXPECT_EQ(port.calls.main_redraws, redraws + 1);
  host.PanelLaidOut(state().id, 320, 440);
  EXPECT_EQ(port.calls.main_redraws, redraws + 1);
}

TEST_F(FlyoutProtocolTest, StaleUpdatesDoNothing) {
  Frame(true);
  host.PanelLaidOut(state().id, 320, 100);  // posts a resize for this window
  ASSERT_FALSE(port.queue.empty());
  Frame(false);  // closes it before the update runs
  open = true;
  Frame(true);  // a new window
  const auto resizes = port.calls.resizes.size();
  port.Drain();
  EXPECT_EQ(port.calls.resizes.size(), resizes);
  EXPECT_TRUE(open);
}

TEST_F(FlyoutProtocolTest, AClosedListenerMayOpenItAgain) {
  int closed = 0;
  options.on_closed = [&] {
    ++closed;
    open = true;
    host.Declare("menu", open, options, nullptr);
  };
  Frame(true);
  ASSERT_NE(state().win, nullptr);
  Frame(false);  // closes the window; the listener declares it again
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(open);
  EXPECT_EQ(host.active(), 1u) << "the new declaration survives the close";
}

TEST(FlyoutPlacementTest, PlacementsAndDefaults) {
  const AnchorRect a{100, 50, 80, 20};
  struct Case {
    const char* placement;
    FlyoutPlace want;
  };
  const Case cases[] = {
      {"bottom-start", {100, 74}}, {"bottom", {90, 74}},       {"bottom-end", {80, 74}}, {"top-start", {100, 6}},
      {"top-end", {80, 6}},        {"right-start", {184, 50}}, {"left", {-4, 40}},       {"left-end", {-4, 30}},
  };
  for (const Case& c : cases) EXPECT_EQ(PlaceFlyout(a, c.placement, 4, 100, 40), c.want) << c.placement;
  const FlyoutOptions d = WithFlyoutDefaults(Options(0, -3));
  EXPECT_EQ(d.max_height, 440);
  EXPECT_EQ(d.gap, 4);
  EXPECT_EQ(d.radius, 8);
  EXPECT_EQ(d.placement, "bottom-start");
  EXPECT_EQ(WithFlyoutDefaults(Options(0, 200, 9, 0.5f)).radius, 0.5f);
  EXPECT_EQ(WithFlyoutDefaults(Options(0, 200, 9, 0.5f)).gap, 9);
}

// On a 1280 x 720 work area: below the control when there is room, above
// it when only there, else on the roomier side as tall as the room; never
// past the area's edges.
TEST(FlyoutPlacementTest, FitsTheWorkArea) {
  struct Case {
    const char* name;
    AnchorRect anchor;
    const char* placement;
    int width, height;
    FlyoutFit want;
    AnchorRect on{0, 0, 1280, 720};
  };
  const Case cases[] = {
      {"room below", {100, 50, 120, 32}, "bottom-start", 140, 200, {100, 86, 140, 200, false}},
      {"near the bottom: above", {100, 660, 120, 32}, "bottom-start", 140, 200, {100, 456, 140, 200, true}},
      {"near the bottom right: above, moved left",
       {1200, 660, 70, 32},
       "bottom-start",
       140,
       200,
       {1140, 456, 140, 200, true}},
      {"end-aligned near the left edge: moved right",
       {10, 100, 40, 32},
       "bottom-end",
       192,
       150,
       {0, 136, 192, 150, false}},
      {"long list in the lower half: the room above",
       {300, 500, 120, 32},
       "bottom-start",
       140,
       600,
       {300, 0, 140, 496, true}},
      {"long list in the upper half: the room below",
       {300, 100, 120, 32},
       "bottom-start",
       140,
       800,
       {300, 136, 140, 584, false}},
      {"near the top, asked above: below", {100, 10, 120, 32}, "top-start", 140, 200, {100, 46, 140, 200, true}},
      {"right side near the right edge: left",
       {1200, 300, 60, 32},
       "right-start",
       200,
       100,
       {996, 300, 200, 100, true}},
      {"a control below the area's bottom: kept inside",
       {100, 740, 120, 32},
       "bottom-start",
       140,
       100,
       {100, 620, 140, 100, true}},
      {"on an area that does not start at 0",
       {1380, 1350, 100, 32},
       "bottom",
       300,
       200,
       {1280, 1146, 300, 200, true},
       {1280, 700, 1280, 720}},
  };
  for (const Case& c : cases) {
    const AnchorRect& on = c.on;
    const FlyoutFit got = FitFlyout(c.anchor, c.placement, 4, c.width, c.height, on);
    EXPECT_EQ(got, c.want) << c.name << ": " << got.x << "," << got.y << " " << got.width << "x" << got.height;
    EXPECT_GE(got.x, on.x) << c.name;
    EXPECT_GE(got.y, on.y) << c.name;
    EXPECT_LE(got.x + got.width, on.x + on.width) << c.name;
    EXPECT_LE(got.y + got.height, on.y + on.height) << c.name;
  }
}

// A real child window under Xvfb.
TEST(FlyoutWindowTest, ARealWindowOpensSizedToItsContentAndCloses) {
  auto& env = testing::GuiEnvironment::Get();
  ASSERT_TRUE(env.ok()) << env.error();
  QWidget main;
  main.resize(600, 400);
  auto* column = new QVBoxLayout(&main);
  auto* anchor = new QPushButton(QStringLiteral("Actions"), &main);
  column->addWidget(anchor, 0, Qt::AlignTop | Qt::AlignLeft);
  main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
  QtFlyoutPort port(&main);
  FlyoutHost host(port);
  bool open = true;
  int closed = 0;
  auto frame = [&] {
    host.BeginFrame();
    FlyoutOptions options = Options(240, 300);
    options.on_closed = [&] { ++closed; };
    host.Declare("actions", open, options, LabelRows("Action", 3));
    host.EndFrame();
    const QPoint at = anchor->mapTo(&main, QPoint(0, 0));
    host.AnchorPainted("actions", at.x(), at.y(), anchor->width(), anchor->height());
    host.CheckAnchors();
  };
  frame();
  QWidget* window = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        window = main.findChild<QWidget*>(QStringLiteral("flyout-window"));
        return window && window->isVisible();
      },
      10000));
  EXPECT_EQ(window->width(), 240);
  EXPECT_EQ(window->height(), 90);
  const QPoint below = anchor->mapToGlobal(QPoint(0, anchor->height() + 4));
  EXPECT_EQ(window->pos(), below);
  testing::SaveGrab(*window, "flyout-window");
  host.BeginFrame();
  host.EndFrame();  // not declared: closed
  EXPECT_TRUE(QTest::qWaitFor([&] { return !open; }, 10000));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(host.active(), 0u);
}

// Every kind of pop-up of the kit, opened from a control near the bottom
// right of a 1280 x 720 window that fills the bottom of the screen, opens
// above it inside the screen; from a control near the top it opens below
// it; a long list takes the room there is and scrolls.
TEST(FlyoutWindowTest, EveryPopupOpensWhereItFitsOnTheScreen) {
  auto& env = testing::GuiEnvironment::Get();
  ASSERT_TRUE(env.ok()) << env.error();
  const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  ASSERT_GE(work.height(), 720);
  QWidget main;
  main.setObjectName(QStringLiteral("main"));
  main.setGeometry(work.right() + 1 - 1280, work.bottom() + 1 - 720, 1280, 720);
  const KitStyle style;
  auto options = [](int n, const char* unit) {
    std::vector<SelectOption> out;
    for (int i = 1; i <= n; ++i) out.push_back({i * 10, QStringLiteral("%1 %2").arg(i * 10).arg(unit)});
    return out;
  };
  struct Place {
    const char* name;
    QRect control;
    bool near_top;
  };
  const Place places[] = {
      {"bottom right", QRect(1280 - 110, 720 - 40, 100, 32), false},
      {"bottom left", QRect(10, 720 - 40, 100, 32), false},
      {"top right", QRect(1280 - 110, 8, 100, 32), true},
  };
  struct Kind {
    const char* name;
    bool long_list;
    // Opens the pop-up from `control`; returns the pop-up window.
    std::function<QWidget*(QWidget* control)> open;
  };
  // A select filling `control`, clicked open.
  auto select = [&](QWidget* control, Select::Kind kind, std::vector<SelectOption> choices, bool compact) -> QWidget* {
    auto* s = new Select(kind, "select", std::move(choices), "Choice", compact, control);
    s->setGeometry(control->rect());
    s->Restyle(style);
    s->show();
    QTest::mouseClick(s, Qt::LeftButton);
    return QApplication::activePopupWidget();
  };
  QtFlyoutPort port(&main);
  FlyoutHost host(port);
  bool flyout_open = false;
  const Kind kinds[] = {
      {"page size select", false,
       [&](QWidget* control) { return select(control, Select::Kind::kPage, options(10, "/ page"), true); }},
      {"page select with a long list", true,
       [&](QWidget* control) { return select(control, Select::Kind::kPage, options(60, "proto"), false); }},
      {"app select menu", false,
       [&](QWidget* control) { return select(control, Select::Kind::kApp, options(6, "lang"), false); }},
      {"pop-over, end-aligned", false,
       [&](QWidget* control) -> QWidget* {
         auto* popover = new FloatingPopover(control, "actions-menu");
         popover->setFixedWidth(192);
         for (int i = 0; i < 6; ++i) {
           auto* row = new QLabel(QStringLiteral("Action %1").arg(i), popover);
           row->setFixedHeight(32);
           popover->content()->addWidget(row);
         }
         popover->Open(true);
         return popover;
       }},
      {"pop-over with a scrolled list", true,
       [&](QWidget* control) -> QWidget* {
         auto* popover = new FloatingPopover(control, "tag-filter");
         popover->setFixedWidth(320);
         auto* list = new QScrollArea(popover);
         list->setWidgetResizable(true);
         auto* rows = new QWidget;
         auto* column = new QVBoxLayout(rows);
         for (int i = 0; i < 40; ++i) column->addWidget(new QLabel(QStringLiteral("Tag %1").arg(i)));
         list->setWidget(rows);
         list->setFixedHeight(rows->sizeHint().height());
         popover->content()->addWidget(list);
         popover->Open();
         return popover;
       }},
      {"flyout window", false,
       [&](QWidget* control) -> QWidget* {
         flyout_open = true;
         auto frame = [&] {
           host.BeginFrame();
           DeclareFlyout(host, &main, control, "flyout", flyout_open, Options(240, 300), LabelRows("Entry", 8));
           host.EndFrame();
         };
         frame();
         QWidget* window = nullptr;
         EXPECT_TRUE(QTest::qWaitFor(
             [&] {
               frame();
               window = main.findChild<QWidget*>(QStringLiteral("flyout-window"));
               return window && window->isVisible() && window->height() == 240;
             },
             10000));
         return window;
       }},
  };
  main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
  ASSERT_TRUE(QTest::qWaitFor([&] { return main.geometry().bottom() == work.bottom(); }, 5000));
  for (const Kind& kind : kinds) {
    for (const Place& place : places) {
      SCOPED_TRACE(std::string(kind.name) + " at the " + place.name);
      auto* control = new QWidget(&main);
      control->setGeometry(place.control);
      control->show();
      QWidget* popup = kind.open(control);
      ASSERT_NE(popup, nullptr);
      ASSERT_TRUE(QTest::qWaitFor([&] { return popup->isVisible(); }, 5000));
      const QRect box = popup->geometry();
      const QRect anchor(control->mapToGlobal(QPoint(0, 0)), control->size());
      testing::SaveGrab(*popup, std::string("fit-") + kind.name + "-" + place.name);
      EXPECT_TRUE(work.contains(box)) << box.x() << "," << box.y() << " " << box.width() << "x" << box.height();
      if (place.near_top) {
        EXPECT_GE(box.top(), anchor.bottom()) << "below its control";
      } else {
        EXPECT_LE(box.bottom(), anchor.top()) << "above its control";
      }
      if (kind.long_list) {
        auto* list = popup->findChild<QScrollArea*>();
        ASSERT_NE(list, nullptr);
        if (!place.near_top) {
          EXPECT_GT(list->verticalScrollBar()->maximum(), 0) << "the list scrolls";
        }
        EXPECT_LE(list->mapToGlobal(QPoint(0, list->height())).y(), box.bottom() + 1) << "the list ends inside";
      }
      popup->close();
      flyout_open = false;
      host.BeginFrame();
      host.EndFrame();
      EXPECT_TRUE(
          QTest::qWaitFor([&] { return QApplication::activePopupWidget() == nullptr && host.active() == 0; }, 5000));
      delete control;
    }
  }
}

TEST(FlyoutWindowTest, WithoutAMainWindowTheFallbackPopoverServes) {
  auto& env = testing::GuiEnvironment::Get();
  ASSERT_TRUE(env.ok()) << env.error();
  QWidget window;
  window.resize(500, 300);
  auto* anchor = new QPushButton(QStringLiteral("More"), &window);
  anchor->setGeometry(300, 40, 120, 30);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  FlyoutFallback fallback(anchor, "more-menu");
  bool open = true;
  FlyoutOptions options = Options(180);
  options.placement = "bottom-end";
  int after = 0;
  options.after = [&](QWidget*) { ++after; };
  auto body = [](QWidget* panel) { panel->layout()->addWidget(new QLabel(QStringLiteral("Rename"), panel)); };
  fallback.Declare(open, options, body);
  QWidget* popover = fallback.popover();
  ASSERT_TRUE(QTest::qWaitFor([&] { return popover->isVisible(); }, 10000));
  EXPECT_EQ(popover->width(), 180);
  EXPECT_EQ(popover->geometry().topRight() + QPoint(1, 0),
            anchor->mapToGlobal(QPoint(anchor->width(), anchor->height())));
  EXPECT_EQ(after, 1);
  popover->hide();  // as a click outside does
  EXPECT_FALSE(open);
  options.placement = "";
  open = true;
  fallback.Declare(open, options, body);
  EXPECT_TRUE(QTest::qWaitFor([&] { return popover->isVisible(); }, 10000));
  EXPECT_EQ(popover->pos(), anchor->mapToGlobal(QPoint(0, anchor->height())));
  open = false;
  fallback.Declare(open, options, body);
  EXPECT_FALSE(popover->isVisible());

  // The pop-over, the anchor's child, goes with its fallback.
  bool other_open = true;
  {
    FlyoutFallback other(anchor, "other-menu");
    other.Declare(other_open, options, body);
    ASSERT_NE(anchor->findChild<QWidget*>(QStringLiteral("other-menu")), nullptr);
  }
  EXPECT_EQ(anchor->findChild<QWidget*>(QStringLiteral("other-menu")), nullptr);
  EXPECT_TRUE(other_open);
}

}  // namespace
}  // namespace wrenmoor::gui
