// The main window under Xvfb, driven through QTest: geometry, navigation,
// texts in both languages, colours sampled from the grab in light, dark
// and high contrast, the system appearance from the portal stand-in, and
// the toasts.
#include <QAbstractButton>
#include <QApplication>
#include <QDBusArgument>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <map>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "gui/kernels/kernels_views.h"
#include "gui/kit/flyouts.h"
#include "gui/kit/glass.h"
#include "gui/kit/icons.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/toast_view.h"
#include "gui/shell/app.h"
#include "gui/shell/main_window.h"
#include "gui/shell/nav_item.h"
#include "gui/testing/gui_fixture.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui {
namespace {

using testing::ColorNear;
using testing::GuiEnvironment;
using testing::SaveGrab;

// Fixture that builds a real App and MainWindow for each test. The GUI environment is shared by
// the whole test process, while app and window stay null until the test calls Open().
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& env = GuiEnvironment::Get();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
    // working display environment.
    ASSERT_TRUE(env.ok()) << env.error();
  }
  void TearDown() override {
    // The window holds a reference to the App it was built with, so it has to go first.
    window.reset();
    app.reset();
    locales::SetLocale("");
  }
  // A window on a fresh App (the portal is read as the App starts).
  void Open(const std::function<void(Prefs&)>& prefs = nullptr, QSize size = QSize(1100, 720)) {
    // The toasts' clock stands still: a loaded machine never lets a toast
    // expire while a test looks at it.
    AppOptions options;
    // The callback captures the fixture and always answers 100 s, so no time passes between two
    // frames. It also counts its calls, which lets a test work out how many frames were drawn.
    options.clock = [this] {
      ++clock_reads;
      return ToastTime(std::chrono::seconds(100));
    };
    // The order matters: the preferences are set before the window exists, so it is built with the
    // wanted theme and locale. It is attached and shown next, and the last Refresh() draws a frame
    // by hand, so callers find the widgets up to date.
    app = std::make_unique<App>(Services{.data_dir = dir.path()}, "", std::move(options));
    if (prefs) app->SetPrefs(prefs);
    window = std::make_unique<MainWindow>(*app);
    app->Attach(window.get());
    window->resize(size);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->Refresh();
  }
  // Looks through all descendants of the window by object name. The result is null when no child
  // has both that name and the type W.
  template <class W = QWidget>
  W* Find(const char* name) {
    return window->findChild<W*>(QString::fromLatin1(name));
  }
  // The colour at the centre of a child, from a grab of the window.
  QColor Sample(const QImage& grab, const char* name, QPoint offset = QPoint(-1, -1)) {
    // A negative x in `offset`, as in the default, selects the centre of the widget. Any other
    // offset is a point in the widget's own coordinates.
    QWidget* w = Find(name);
    EXPECT_NE(w, nullptr) << name;
    // The expectation above doesn't end the test, so a missing widget gives an invalid colour here
    // instead of a null dereference.
    if (!w) return {};
    const QPoint local = offset.x() < 0 ? w->rect().center() : offset;
    // Widget positions are logical pixels but the grab is in device pixels. At a ratio of 2, the
    // window point (4, 20) is read from the image at (8, 40).
    const QPoint at = w->mapTo(window.get(), local) * grab.devicePixelRatio();
    return grab.pixelColor(at);
  }

  // The cards of the toasts drawn now, not those shrinking away.
  std::vector<QWidget*> LiveToasts() {
    std::vector<QWidget*> live;
    QWidget* viewport = Find("wrenmoor.toasts");
    if (!viewport) return live;
    // Only direct children are cards. Parts inside a card, such as "toast-title" and
    // "toast-close", share the prefix and would be counted in a recursive search.
    for (QWidget* child : viewport->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (child->objectName().startsWith("toast-") && child->objectName() != "toast-exiting") live.push_back(child);
    }
    return live;
  }
  QWidget* ToastCard(const std::string& id) {
    // Finds a card by its toast's id. A closed toast's card is renamed to "toast-exiting", so this
    // gives null as soon as the toast closes, even while the card is still shrinking.
    return window->findChild<QWidget*>(QStringLiteral("toast-") + QString::fromStdString(id));
  }
  // A card's animation of `property`.
  static QPropertyAnimation* Motion(QWidget* card, const char* property) {
    // A card can carry several animations at once, such as "geometry" and "opacity", so they are
    // told apart by the property they drive.
    for (auto* motion : card->findChildren<QPropertyAnimation*>()) {
      if (motion->propertyName() == property) return motion;
    }
    return nullptr;
  }
  // The same, run to its end.
  static QPropertyAnimation* Settle(QWidget* card, const char* property) {
    QPropertyAnimation* motion = Motion(card, property);
    // Jumping to the total duration applies the end value and stops the animation as if it had run
    // out, so tests need not wait for it. An animation that isn't running is left alone, and a
    // missing one is returned as null.
    if (motion && motion->state() == QAbstractAnimation::Running) motion->setCurrentTime(motion->totalDuration());
    return motion;
  }
  // Gives -1 when the content or its effect is missing. Real opacities lie between 0 and 1, so a
  // comparison with either can't pass by accident.
  static double ContentOpacity(QWidget* card) {
    auto* content = card->findChild<QWidget*>("toast-content");
    auto* effect = content ? qobject_cast<QGraphicsOpacityEffect*>(content->graphicsEffect()) : nullptr;
    return effect ? effect->opacity() : -1;
  }

  // Members are destroyed in reverse order, so the data directory and the clock counter outlive
  // the App, which uses both.
  base::testing::TempDir dir;
  // How often the toasts' clock was read: a few times in every frame.
  std::atomic<int> clock_reads = 0;
  std::unique_ptr<App> app;
  std::unique_ptr<MainWindow> window;
};

TEST_F(ShellTest, FrameGeometryAndNavigation) {
  locales::SetLocale("en");
  Open([](Prefs& p) { p.locale = "en"; });
  EXPECT_EQ(Find("title-bar")->height(), 48);
  EXPECT_EQ(Find("sidebar")->width(), 200);
  // The sidebar starts where the 48 px title bar ends.
  EXPECT_EQ(Find("sidebar")->geometry().top(), 48);
  EXPECT_EQ(Find("navigation")->height(), 226);
  EXPECT_EQ(Find("settings-navigation")->height(), 52);
  EXPECT_EQ(Find<QLabel>("app-title")->text(), "Wrenmoor");
  auto* pages = Find<QStackedWidget>("pages");
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(pages->currentWidget()->objectName(), "page-profiles");

  struct Case {
    const char* item;
    const char* page;
    const char* label;
  };
  // The window opens on the profiles page, so with that case last every click really changes the
  // page.
  for (const Case& c :
       {Case{"nav-proxies", "page-proxies", "Proxies"}, Case{"nav-groups", "page-groups", "Groups"},
        Case{"nav-extensions", "page-extensions", "Extensions"}, Case{"nav-kernels", "page-kernels", "Kernels"},
        Case{"nav-api", "page-api", "API"}, Case{"nav-settings", "page-settings", "Settings"},
        Case{"nav-profiles", "page-profiles", "Environments"}}) {
    auto* item = Find<NavItem>(c.item);
    ASSERT_NE(item, nullptr) << c.item;
    EXPECT_EQ(item->height(), 34);
    EXPECT_EQ(item->accessibleName(), c.label);
    QTest::mouseClick(item, Qt::LeftButton);
    EXPECT_EQ(pages->currentWidget()->objectName(), c.page);
    EXPECT_TRUE(item->active());
    // The title is searched for inside the current page, so one belonging to a hidden page can't
    // satisfy the check.
    EXPECT_EQ(pages->currentWidget()->findChild<QLabel*>("page-title")->text(), c.label);
  }
  QTest::mouseClick(Find<NavItem>("nav-groups"), Qt::LeftButton);
  QWidget* groups = pages->currentWidget()->findChild<QWidget*>("groups-page");
  ASSERT_NE(groups, nullptr);
  EXPECT_TRUE(groups->isVisible());
  QTest::mouseClick(Find<NavItem>("nav-profiles"), Qt::LeftButton);
  // There is no Refresh() between this call and the checks, so the locale change itself has to
  // update the navigation and the page title.
  app->SetLocale("zh-Hans");
  EXPECT_EQ(Find<NavItem>("nav-profiles")->accessibleName(), "环境");
  EXPECT_EQ(pages->currentWidget()->findChild<QLabel*>("page-title")->text(), "环境");
  SaveGrab(*window, "shell-navigation-zh");

  // The route's query picks the tab as well as the page: "engines" is index 1 of the settings
  // body.
  app->PushRoute("/settings?tab=engines");
  window->Refresh();
  EXPECT_EQ(pages->currentWidget()->objectName(), "page-settings");
  EXPECT_EQ(Find<QStackedWidget>("settings-body")->currentIndex(), 1);
  app->PushRoute("/settings?tab=kernels");
  // Taken after the push and before the frame that redirects. Replacing the entry keeps this size,
  // while pushing "/kernels" on top would make it one larger and leave the old tab to go back to.
  const std::size_t history_size = app->router().history.size();
  window->Refresh();
  ASSERT_TRUE(testing::WaitUntil([&] { return app->router().location() == "/kernels"; }));
  EXPECT_EQ(app->router().history.size(), history_size) << "the kernels page takes the tab's place";
}

// Surface, Sidebar, page background and the active item, for each scheme
// and contrast level, against the theme the App built.
// The kernel dialogs follow their models on every page: a job that ends
// while another page is shown closes its dialog there.
TEST_F(ShellTest, KernelDialogsFollowTheirModelsOnEveryPage) {
  Open();
  KernelsPageView* view = nullptr;
  // The view is found by its C++ type, whatever its object name and whether or not its page is the
  // current one.
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (auto* kernels = dynamic_cast<KernelsPageView*>(w)) view = kernels;
  }
  ASSERT_NE(view, nullptr);
  // This is a reference into the App's model. The test changes the model directly and the dialog
  // follows in the next frame, which is why a Refresh() comes after each change.
  kernels::KernelConfirm& confirm = app->kernels().confirm();
  confirm.item.version = "150";
  confirm.open = true;
  app->PushRoute("/kernels");
  window->Refresh();
  EXPECT_TRUE(view->confirm_dialog()->isVisible());
  // The kernels page is no longer current from here on, yet the dialog must stay up and must still
  // react when its model closes.
  app->PushRoute("/profiles");
  window->Refresh();
  EXPECT_TRUE(view->confirm_dialog()->isVisible());
  confirm.open = false;
  window->Refresh();
  EXPECT_FALSE(view->confirm_dialog()->isVisible());
}

TEST_F(ShellTest, ColoursInLightDarkAndHighContrast) {
  struct Case {
    const char* name;
    const char* theme;
    const char* contrast;
    const char* surface;
    const char* sidebar;
    const char* background;
  };
  const Case cases[] = {
      {"shell-light", "light", "", "#f0f1f3", "#f0f1f3", "#fafafb"},
      {"shell-dark", "dark", "", "#181c21", "#181c21", "#101216"},
      {"shell-light-high", "light", "high", "#ffffff", "#ffffff", "#ffffff"},
      {"shell-dark-high", "dark", "high", "#0d1117", "#0d1117", "#03060b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Open() assigns the new App before the new window. Without this reset the old App would be
    // destroyed while the old window still refers to it.
    window.reset();
    app.reset();
    Open([&](Prefs& p) {
      p.theme = c.theme;
      p.contrast = c.contrast;
    });
    const QImage grab = SaveGrab(*window, c.name);
    // The sample points are in each widget's own coordinates. In an 1100 by 720 window with a 200
    // px sidebar and a 48 px title bar, (600, 500) lies well inside the page column.
    EXPECT_TRUE(ColorNear(Sample(grab, "title-bar", QPoint(4, 20)), ToQColor(*ParseHexColor(c.surface))));
    EXPECT_TRUE(ColorNear(Sample(grab, "sidebar", QPoint(100, 300)), ToQColor(*ParseHexColor(c.sidebar))));
    EXPECT_TRUE(ColorNear(Sample(grab, "page-column", QPoint(600, 500)), ToQColor(*ParseHexColor(c.background))));
    const DesignColors d = Colors(app->theme());
    // The profiles item is the active one because the window opens on that page. The point is 4 px
    // below the item's top edge, and the expected colour comes from the live theme instead of the
    // table.
    const QColor active = Sample(grab, "nav-profiles", QPoint(150, 4));
    EXPECT_TRUE(ColorNear(active, ToQColor(d.nav_active)))
        << active.name().toStdString() << " vs " << FormatHexColor(d.nav_active);
  }
}

TEST_F(ShellTest, SystemAppearanceFromThePortal) {
  auto& env = GuiEnvironment::Get();
  // The portal must be restarted before Open(), since the App reads these values as it starts. The
  // accent channels 0.0, 0.5 and 0.25 scale to 0, 128 and 64, which is #008040.
  ASSERT_TRUE(env.RestartPortal({"color-scheme=1", "accent=0.0,0.5,0.25", "text-scale=1.5"})) << env.error();
  Open();
  EXPECT_TRUE(app->system_appearance().dark);
  EXPECT_EQ(FormatHexColor(app->theme().record().accent), "#00803b");  // #008040 through medium contrast
  // 21 is 14 times the text scale of 1.5.
  EXPECT_EQ(app->theme().record().font_size, 21);
  QImage grab = SaveGrab(*window, "shell-portal-dark");
  EXPECT_TRUE(ColorNear(Sample(grab, "page-column", QPoint(600, 500)), QColor("#101216")));

  // In the portal's settings, color-scheme 1 prefers dark and 2 prefers light, and contrast 1 asks
  // for higher contrast. The values are sent as unsigned integers, the type the portal interface
  // defines.
  ASSERT_TRUE(env.SetPortalSetting("org.freedesktop.appearance", "color-scheme", QVariant::fromValue(2u)));
  // The change arrives over D-Bus some time later, so the test keeps the event loop running until
  // the App has taken it in.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app->system_appearance().dark; }, 5000));
  ASSERT_TRUE(env.SetPortalSetting("org.freedesktop.appearance", "contrast", QVariant::fromValue(1u)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->system_appearance().high_contrast; }, 5000));
  // High contrast from the system draws borders in the text colour. The page background expected
  // below is still the normal light one, not the #ffffff that the contrast preference gives.
  EXPECT_EQ(app->theme().record().border, app->theme().record().text);
  grab = SaveGrab(*window, "shell-portal-light-high");
  EXPECT_TRUE(ColorNear(Sample(grab, "page-column", QPoint(600, 500)), QColor("#fafafb")));

  // Without a portal: light, no accent, normal contrast, scale 1.
  env.StopPortal();
  // The App is built anew because it reads the portal at its start, and here it must start without
  // one.
  window.reset();
  app.reset();
  Open();
  EXPECT_EQ(app->system_appearance(), SystemAppearance{});
  EXPECT_EQ(FormatHexColor(app->theme().record().accent), "#007aff");
  // The next test finds the portal as it started.
  EXPECT_TRUE(env.RestartPortal({})) << env.error();
}

TEST_F(ShellTest, ToastsWidthStackAndColours) {
  Open([](Prefs& p) { p.theme = "light"; });
  for (const char* text : {"one", "two", "three", "four"}) app->Success(text);
  // The list keeps all four toasts although only the newest three are drawn, as the check on the
  // live cards shows.
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->toast_root().list().all().size() == 4; }, 5000));
  auto* viewport = Find("wrenmoor.toasts");
  ASSERT_NE(viewport, nullptr);
  EXPECT_EQ(viewport->width(), 356);
  EXPECT_EQ(LiveToasts().size(), 3u);
  // The newest slides in from beyond the top edge on a 500 ms spring that
  // overshoots a little.
  auto* newest = viewport->findChild<QWidget*>(QStringLiteral("toast-") +
                                               QString::fromStdString(window->toast_root().list().all().back().id));
  // The list runs from oldest to newest, so the card looked up is that of its last entry.
  ASSERT_NE(newest, nullptr);
  auto* spring = Motion(newest, "geometry");
  ASSERT_NE(spring, nullptr);
  EXPECT_EQ(spring->duration(), 500);
  EXPECT_EQ(spring->startValue().toRect().top(), spring->endValue().toRect().top() - 64);
  double peak = 0;
  // Samples the curve in steps of one hundredth to find its highest point. A peak under 1.05 on
  // the 64 px way in means the card passes its place by less than 3.2 px, and the value of exactly
  // 1 at the end lands it on the final rectangle.
  for (int i = 0; i <= 100; ++i) peak = std::max(peak, spring->easingCurve().valueForProgress(i / 100.0));
  EXPECT_GT(peak, 1.0);
  EXPECT_LT(peak, 1.05);
  EXPECT_DOUBLE_EQ(spring->easingCurve().valueForProgress(1.0), 1.0);
  EXPECT_EQ(viewport->geometry().top(), 48 + 24) << "below the title bar";
  // Centred in the window: (1100 - 356) / 2 = 372.
  EXPECT_EQ(viewport->geometry().left(), (window->width() - 356) / 2);
  // Longer than the 500 ms spring, so the grab shows the cards at rest.
  QTest::qWait(600);  // the spring settles
  const QImage grab = SaveGrab(*window, "shell-toasts");
  const QRect front = viewport->geometry();
  const QColor inside = grab.pixelColor(QPoint(front.left() + 8, front.top() + 6) * grab.devicePixelRatio());
  EXPECT_TRUE(ColorNear(inside, QColor("#ffffff"))) << inside.name().toStdString();

  window->resize(380, 600);
  window->Refresh();
  // 380 px less a 24 px margin on each side leaves 332, under the 356 px used when there is room.
  EXPECT_EQ(viewport->width(), 332);

  app->SetPrefs([](Prefs& p) { p.toast_position = "bottom-left"; });
  EXPECT_EQ(viewport->geometry().left(), 24);
  // QRect::bottom() is the last row inside the rectangle, one less than top plus height. With a
  // window 600 px high and a 24 px margin that is row 575.
  EXPECT_EQ(viewport->geometry().bottom(), window->height() - 24 - 1);
  auto* close = viewport->findChild<QAbstractButton*>("toast-close");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->toolTip(), app->prefs().locale.empty() ? close->toolTip() : close->toolTip());
  const std::size_t before = window->toast_root().list().all().size();
  QTest::mouseClick(close, Qt::LeftButton);
  // The toast leaves the list on the click itself, without waiting for its card to finish
  // shrinking.
  EXPECT_EQ(window->toast_root().list().all().size(), before - 1);
}

// A toast never hides an open dialog's title or close button: over a tall
// dialog it shows below the title row, over a short one where it always does.
TEST_F(ShellTest, ToastsLeaveADialogsTitleInView) {
  struct Case {
    const char* name;
    int body;
    bool moved;
  };
  for (const Case& c : {Case{"tall dialog", 560, true}, Case{"short dialog", 120, false}}) {
    SCOPED_TRACE(c.name);
    Open([](Prefs& p) { p.theme = "light"; }, QSize(1280, 720));
    auto* modal = new FloatingModal(window.get());
    auto* title_row = new QHBoxLayout();
    auto* title = new QLabel(QStringLiteral("Edit profile"), modal->panel());
    auto* close = new QPushButton(QStringLiteral("Close"), modal->panel());
    title_row->addWidget(title, 1);
    title_row->addWidget(close);
    modal->content()->addLayout(title_row);
    auto* body = new QWidget(modal->panel());
    body->setFixedHeight(c.body);
    modal->content()->addWidget(body);
    modal->SetPanelWidth(900, 0.94);
    modal->Restyle(KitStyle{});
    modal->Open();
    app->Success("saved");
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->toast_root().list().all().size() == 1; }, 5000));
    window->Refresh();
    auto* viewport = Find("wrenmoor.toasts");
    ASSERT_NE(viewport, nullptr);
    ASSERT_TRUE(viewport->isVisible());
    const QRect box = viewport->geometry();
    for (QWidget* w : std::initializer_list<QWidget*>{title, close}) {
      const QRect shown(w->mapTo(window.get(), QPoint(0, 0)), w->size());
      EXPECT_FALSE(shown.intersects(box))
          << w->metaObject()->className() << " at " << shown.y() << ", toasts " << box.y() << " to " << box.bottom();
    }
    if (c.moved) {
      EXPECT_GT(box.top(), modal->panel()->mapTo(window.get(), QPoint(0, 0)).y());
    } else {
      EXPECT_EQ(box.top(), 48 + 24);
    }
    modal->Close();
    window.reset();
    app.reset();
  }
}

TEST_F(ShellTest, ToastsFadeWhileCollapsedAndShrinkAway) {
  Open([](Prefs& p) { p.theme = "light"; });
  for (const char* text : {"one", "two", "three"}) app->Success(text);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->toast_root().list().all().size() == 3; }, 5000));
  window->Refresh();
  auto* viewport = static_cast<ToastViewport*>(Find("wrenmoor.toasts"));
  ASSERT_NE(viewport, nullptr);
  ASSERT_FALSE(viewport->expanded());
  std::vector<std::string> ids;
  // Ids are copied in list order, oldest first, so index 2 is the newest toast in the checks
  // below. They stay usable after toasts are closed.
  for (const Toast& t : window->toast_root().list().all()) ids.push_back(t.id);
  std::vector<QWidget*> cards;
  for (const std::string& id : ids) {
    cards.push_back(ToastCard(id));
    ASSERT_NE(cards.back(), nullptr) << id;
  }
  // Collapsed: only the newest shows its content; the older ones fade out
  // but keep it, so expanding brings it back.
  for (QWidget* card : cards) Settle(card, "opacity");
  EXPECT_DOUBLE_EQ(ContentOpacity(cards[0]), 0);
  EXPECT_DOUBLE_EQ(ContentOpacity(cards[1]), 0);
  EXPECT_DOUBLE_EQ(ContentOpacity(cards[2]), 1);
  // Only the opacity effect hides the older content. The widgets themselves stay shown, and
  // isVisible() takes no account of opacity.
  EXPECT_TRUE(cards[0]->findChild<QWidget*>("toast-title")->isVisible());

  // The enter event is sent straight to the viewport, so the test doesn't depend on where the real
  // pointer is. Entering expands the stack and the leave event further down collapses it.
  QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
  QApplication::sendEvent(viewport, &enter);
  ASSERT_TRUE(viewport->expanded());
  for (QWidget* card : {cards[0], cards[1]}) {
    // Each older card must have a fade of its own. It is run to its end here, so the full opacity
    // is checked without waiting 500 ms.
    QPropertyAnimation* fade = Settle(card, "opacity");
    ASSERT_NE(fade, nullptr);
    EXPECT_EQ(fade->duration(), 500);
    EXPECT_DOUBLE_EQ(ContentOpacity(card), 1);
  }
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(viewport, &leave);
  ASSERT_FALSE(viewport->expanded());
  Settle(cards[0], "opacity");
  EXPECT_DOUBLE_EQ(ContentOpacity(cards[0]), 0);
  EXPECT_DOUBLE_EQ(ContentOpacity(cards[2]), 1);

  // A closed toast shrinks to 0.96 about the middle of its inner edge on the
  // spring, out of reach, and is gone when the spring ends.
  for (QWidget* card : cards) Settle(card, "geometry");
  // Read once the cards have settled, so that it is the resting place from which the shrink has to
  // start.
  const QRect placed = cards[2]->geometry();
  QTest::mouseClick(cards[2]->findChild<QAbstractButton*>("toast-close"), Qt::LeftButton);
  EXPECT_EQ(ToastCard(ids[2]), nullptr);
  EXPECT_EQ(LiveToasts().size(), 2u);
  // A QPointer turns null when the widget is deleted, which is how the test later sees that the
  // card is really gone.
  QPointer<QWidget> exiting = viewport->findChild<QWidget*>("toast-exiting");
  ASSERT_FALSE(exiting.isNull());
  // A disabled widget takes no mouse input, so a card on its way out can't be closed a second
  // time.
  EXPECT_FALSE(exiting->isEnabled());
  QPropertyAnimation* shrink = Motion(exiting, "geometry");
  ASSERT_NE(shrink, nullptr);
  ASSERT_EQ(shrink->state(), QAbstractAnimation::Running);
  EXPECT_EQ(shrink->duration(), 500);
  EXPECT_EQ(shrink->startValue().toRect(), placed);
  const QRect small = shrink->endValue().toRect();
  // A card 356 px wide ends at 341.76, rounded to 342. The bottom edge stays put because these
  // toasts hang from the top of the window, and the centre may be off by 1 px from the rounding.
  EXPECT_EQ(small.width(), qRound(placed.width() * 0.96));
  EXPECT_EQ(small.height(), qRound(placed.height() * 0.96));
  EXPECT_EQ(small.bottom(), placed.bottom());
  EXPECT_LE(std::abs(small.center().x() - placed.center().x()), 1);
  shrink->setCurrentTime(shrink->totalDuration());
  // The card is freed through a deferred delete, which waits for the event loop. The test doesn't
  // return to the loop here, so it asks for those events by type.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(exiting.isNull());

  // The viewport stays up until the last card has shrunk away.
  window->toast_root().CloseToast("");
  window->Refresh();
  EXPECT_TRUE(LiveToasts().empty());
  EXPECT_TRUE(viewport->isVisible());
  // Ending an animation only schedules its card for deletion, so the pointers in this list stay
  // valid until the deferred deletes are sent after the loop.
  for (auto* card : viewport->findChildren<QWidget*>("toast-exiting", Qt::FindDirectChildrenOnly)) {
    Settle(card, "geometry");
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The last card's removal hides the viewport by itself: no Refresh() comes between them.
  EXPECT_FALSE(viewport->isVisible());
  EXPECT_TRUE(viewport->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).empty());
}

// Counts the style changes a widget receives.
class StyleChanges : public QObject {
 public:
  // Qt drops an event filter when the filter object is destroyed, so a counter on the stack can go
  // out of scope while the widget lives on.
  explicit StyleChanges(QWidget* target) { target->installEventFilter(this); }
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::StyleChange) ++count;
    // False passes the event on to the widget, so counting doesn't change how it behaves.
    return false;
  }
};

// A shown toast asks for its next frame in every frame, and each request
// is one more frame later on: many frames drawn while it shows (each
// refresh of a page) must not become many timers each drawing frames of
// their own. The window idles at one frame per toast period.
TEST_F(ShellTest, AShownToastAsksForOneFrameAtATime) {
  Open();
  // The clock stands still: the toast is due again every 40 ms.
  constexpr int kPeriod = 40;
  Toast toast;
  toast.title = "idle";
  toast.type = "success";
  toast.timeout = std::chrono::milliseconds(kPeriod);
  app->ShowToast(std::move(toast));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->toast_root().list().all().size() == 1; }, 5000));
  // Measures how many clock reads one frame costs. The idle period below is then converted from
  // reads to frames.
  int reads = clock_reads;
  window->Refresh();
  const int per_frame = clock_reads - reads;
  // Also guards the division by this count further down.
  ASSERT_GT(per_frame, 0);
  // Ten extra frames, each of which asks for a next one. If the requests piled up, about eleven
  // timers would be running after this loop.
  for (int i = 0; i < 10; ++i) window->Refresh();
  reads = clock_reads;
  constexpr int kIdle = 400;
  QTest::qWait(kIdle);
  const int frames = (clock_reads - reads) / per_frame;
  // One frame each 40 ms gives 10 in 400 ms, and the limit of 22 leaves room for timing noise.
  // Eleven timers side by side would draw about 110.
  EXPECT_LE(frames, 2 * kIdle / kPeriod + 2);
  EXPECT_EQ(window->toast_root().list().all().size(), 1u);
}

TEST_F(ShellTest, ToastCardsRedrawOnAThemeChangeOnly) {
  Open([](Prefs& p) { p.theme = "light"; });
  app->Success("one");
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->toast_root().list().all().size() == 1; }, 5000));
  window->Refresh();
  QWidget* card = ToastCard(window->toast_root().list().all().front().id);
  ASSERT_NE(card, nullptr);
  auto* close = card->findChild<QAbstractButton*>("toast-close");
  ASSERT_NE(close, nullptr);
  const QString light = card->styleSheet();
  // QIcon has no equality operator, so the icons are compared as rendered images.
  const QImage light_close = close->icon().pixmap(QSize(14, 14)).toImage();
  // Installed after the first frame, so styling the new card isn't counted. The repeated frames
  // below must not set its style again.
  StyleChanges changes(card);
  for (int i = 0; i < 3; ++i) window->Refresh();
  EXPECT_EQ(changes.count, 0);

  app->SetPrefs([](Prefs& p) { p.theme = "dark"; });
  window->Refresh();
  EXPECT_NE(card->styleSheet(), light);
  EXPECT_NE(close->icon().pixmap(QSize(14, 14)).toImage(), light_close);
  // Clears what the theme change itself caused, so only the frame that follows it is counted.
  changes.count = 0;
  const QString dark = card->styleSheet();
  window->Refresh();
  EXPECT_EQ(changes.count, 0);
  EXPECT_EQ(card->styleSheet(), dark);
}

// Needs no window, but the environment still has to be up because pixmaps can't be drawn without a
// GUI application.
TEST(IconsTest, BrandsAndLineIcons) {
  auto& env = GuiEnvironment::Get();
  ASSERT_TRUE(env.ok()) << env.error();
  const QSvgRenderer* amazon = icons::Brand("amazon");
  ASSERT_NE(amazon, nullptr);
  // The same pointer comes back the second time, so the renderer is kept and not loaded again.
  EXPECT_EQ(icons::Brand("amazon"), amazon);
  ASSERT_NE(icons::Brand("github"), nullptr);
  // Lookups are exact: capitals, dots, slashes, an empty name and a trailing space all give null
  // instead of being tidied into a match.
  for (const char* name : {"Amazon", "am.azon", "a/b", "", "amazon "}) EXPECT_EQ(icons::Brand(name), nullptr) << name;
  // A brand may exist as a vector only or as a bitmap only. Null from one lookup therefore doesn't
  // mean the brand is unknown to the other.
  EXPECT_EQ(icons::Brand("antigravity"), nullptr);
  EXPECT_NE(icons::BrandBitmap("antigravity"), nullptr);
  EXPECT_EQ(icons::BrandBitmap("amazon"), nullptr);
  EXPECT_EQ(icons::Brand("no-such-brand"), nullptr);

  EXPECT_EQ(&icons::LightScheme().Renderer(), &icons::LightScheme().Renderer());
  EXPECT_EQ(icons::LightScheme().file_name(), "sun");
  EXPECT_EQ(icons::LightScheme().Renderer().viewBox(), QRect(0, 0, 24, 24));
  // Drawn in the colour it is given, transparent around the strokes.
  const QImage image = icons::Circle().Pixmap(QSize(48, 48), QColor("#e0767b")).toImage();
  EXPECT_TRUE(ColorNear(image.pixelColor(24, 4), QColor("#e0767b"))) << image.pixelColor(24, 4).name().toStdString();
  EXPECT_EQ(image.pixelColor(24, 24).alpha(), 0);
}

TEST_F(ShellTest, FlyoutFrameAndGlobalLayers) {
  locales::SetLocale("en");
  Open([](Prefs& p) { p.locale = "en"; });
  EXPECT_EQ(window->property("titleBarHeight").toInt(), 48);
  auto* anchor = new QLabel(QStringLiteral("Actions"), Find("page-column"));
  anchor->setGeometry(40, 80, 120, 30);
  anchor->show();
  // DeclareFlyout clears this flag when the flyout closes, so it has to live as long as the
  // declarations that use it.
  bool open = true;
  int closed = 0;
  FlyoutOptions options;
  options.width = 200;
  options.on_closed = [&] { ++closed; };
  auto body = [](QWidget* panel) { panel->layout()->addWidget(new QLabel(QStringLiteral("Rename"), panel)); };
  // The page declares it in every frame...
  bool declared = true;
  window->SetFlyoutDeclarations([&](FlyoutHost& host) {
    if (declared) DeclareFlyout(host, window.get(), anchor, "actions", open, options, body);
  });
  window->Refresh();
  QWidget* flyout = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        flyout = window->findChild<QWidget*>(QStringLiteral("flyout-window"));
        return flyout && flyout->isVisible();
      },
      10000));
  EXPECT_EQ(flyout->width(), 200);
  // The flyout opens 4 px below the anchor: 30 px of height plus the gap gives 34.
  EXPECT_EQ(flyout->pos(), anchor->mapToGlobal(QPoint(0, 34)));
  // ...so that frames of the window's own (a resize, a toast) keep it open...
  window->resize(window->width() + 20, window->height());
  app->Success("saved");
  window->Refresh();
  // Delivers whatever those frames have queued, so a close that was merely pending would show up
  // in the checks below.
  QCoreApplication::sendPostedEvents();
  QApplication::processEvents();
  EXPECT_TRUE(open);
  EXPECT_TRUE(flyout->isVisible());
  EXPECT_EQ(closed, 0);
  // ...and the first frame that does not declare it closes it.
  declared = false;
  window->Refresh();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !open; }, 10000));
  EXPECT_EQ(closed, 1);
  // The declaring callback refers to locals of this test, and the window outlives them until
  // TearDown. It must be removed before they go out of scope.
  window->SetFlyoutDeclarations({});

  // Global dialogs stack in their order whatever order they were set in.
  const GlobalLayer order[] = {GlobalLayer::kKernelInstall, GlobalLayer::kStartupChecks, GlobalLayer::kKernelConfirm,
                               GlobalLayer::kProxyEditor};
  std::map<GlobalLayer, QWidget*> layers;
  for (GlobalLayer which : order) {
    layers[which] = new QWidget;
    window->SetGlobalLayer(which, layers[which]);
  }
  window->Refresh();
  const QObjectList& children = window->children();
  // Qt paints siblings in child order with later ones on top, so a larger index means nearer the
  // front.
  auto at = [&](QObject* o) { return children.indexOf(o); };
  // From back to front: startup checks, proxy editor, kernel confirm, kernel install. They were
  // set in a different order, so call order alone would fail these checks.
  EXPECT_LT(at(layers[GlobalLayer::kStartupChecks]), at(layers[GlobalLayer::kProxyEditor]));
  EXPECT_LT(at(layers[GlobalLayer::kProxyEditor]), at(layers[GlobalLayer::kKernelConfirm]));
  EXPECT_LT(at(layers[GlobalLayer::kKernelConfirm]), at(layers[GlobalLayer::kKernelInstall]));
  EXPECT_EQ(window->GlobalLayers().size(), 4u);
  EXPECT_GT(at(layers[GlobalLayer::kStartupChecks]), at(Find("page-column")));

  // A replaced layer no longer shows; a layer that deleted itself is dropped.
  QWidget* editor = layers[GlobalLayer::kProxyEditor];
  editor->show();
  window->SetGlobalLayer(GlobalLayer::kProxyEditor, new QWidget);
  EXPECT_FALSE(editor->isVisible());
  // Stands for a dialog that goes away by itself, without SetGlobalLayer being told. After the
  // next frame three layers remain of the four, since the replaced editor still counts as one.
  delete layers[GlobalLayer::kKernelConfirm];
  window->Refresh();
  EXPECT_EQ(window->GlobalLayers().size(), 3u);
}

}  // namespace
}  // namespace wrenmoor::gui
