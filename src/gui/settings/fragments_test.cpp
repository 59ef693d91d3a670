/*
 * Tests the preview colours, the proxy text, the install poll and the two preference changes. The
 * first three need no App: the poll gets a null one, with its timer and post replaced by functions
 * that store the steps, so the test decides when each runs. The preference tests build an App on a
 * temporary directory, change it through SetPrefs and read the result back.
 */
#include "gui/settings/fragments.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "gui/shell/app.h"
#include "gui/shell/main_window.h"
#include "gui/testing/gui_fixture.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui {
namespace {

// An unknown choice such as "sepia" must give the light pair, the same as "light". Index 4 is the
// text colour, 5 the selected row and 6 the accent.
TEST(FragmentsTest, PreviewHalvesFollowTheChoiceAndTheContrast) {
  Theme normal;
  Prefs prefs;
  prefs.contrast = "normal";
  normal.Rebuild(prefs, SystemAppearance{}, false);
  const PreviewPalette light = PreviewPaletteOf(false);
  const PreviewPalette dark = PreviewPaletteOf(true);
  EXPECT_EQ(ThemePreviewHalves(normal, "dark"), std::pair(dark, dark));
  EXPECT_EQ(ThemePreviewHalves(normal, "system"), std::pair(light, dark));
  EXPECT_EQ(ThemePreviewHalves(normal, "light"), std::pair(light, light));
  EXPECT_EQ(ThemePreviewHalves(normal, "sepia"), std::pair(light, light));
  EXPECT_EQ(dark[6], Hex("#687386"));
  EXPECT_EQ(light[5], Hex("#d9e9ff"));

  Theme high;
  prefs.contrast = "high";
  high.Rebuild(prefs, SystemAppearance{}, false);
  const auto [left, right] = ThemePreviewHalves(high, "light");
  // The expected value is worked out from the unadjusted colour, which shows that the factor is
  // applied once.
  EXPECT_EQ(left[4], ContrastColor(ContrastFactor("high", false), light[4]));
  Theme never_built;
  EXPECT_EQ(ThemePreviewHalves(never_built, "dark").first, dark) << "no stored palette: unchanged";
}

TEST(FragmentsTest, TrafficSessionProxyText) {
  // The fallback texts come from the message catalog, so the locale is fixed before they are
  // compared.
  locales::SetLocale("en");
  struct Case {
    const char *name, *ip, *label, *want;
  };
  const Case cases[] = {
      {"", "", "Saved proxy", "Proxy not recorded"},
      {"", "", "", "Proxy not recorded"},
      {"  Tokyo 1 ", "", "Saved proxy", "Tokyo 1"},
      {" ", " 203.0.113.9 ", "Saved proxy", "203.0.113.9"},
      {"", "", "Direct", "Direct"},
      {"", "", "direct", "direct"},
      {"", "", "socks5://h:1", "socks5://h:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrafficSessionProxyText(c.name, c.ip, c.label), c.want) << c.label;
  locales::SetLocale("");
}

// Follows one install into a second, so that both a step and an answer of the first arrive too
// late, then checks how installs end.
TEST(FragmentsTest, InstallPollGoesOnOnlyForTheCurrentBusyInstall) {
  std::vector<std::function<void()>> timers, posts;
  std::vector<std::uint64_t> polled;
  RuntimeInstallPoll poll(
      nullptr, [&](std::uint64_t s) { polled.push_back(s); },
      [&](std::function<void()> step) { timers.push_back(std::move(step)); },
      [&](std::function<void()> op) { posts.push_back(std::move(op)); });
  poll.Accept(0, "running", "");
  EXPECT_TRUE(timers.empty()) << "not busy";

  const std::uint64_t first = poll.Begin();
  poll.Accept(first, "running", "");
  ASSERT_EQ(timers.size(), 1u);
  timers[0]();
  EXPECT_TRUE(polled.empty()) << "the timer only posts";
  ASSERT_EQ(posts.size(), 1u);
  posts[0]();
  EXPECT_EQ(polled, (std::vector<std::uint64_t>{first}));

  // This answer stores timers[1] with the first number before Begin moves on to the second. The
  // step therefore gets through the timer and the post and is stopped by the last check before
  // poll_.
  poll.Accept(first, "downloading", "");
  const std::uint64_t second = poll.Begin();
  timers[1]();
  posts[1]();
  EXPECT_EQ(polled.size(), 1u) << "a step of the old install does not poll";
  poll.Accept(first, "error", "old");
  EXPECT_TRUE(poll.busy()) << "an answer for the old install is ignored";

  locales::SetLocale("en");
  poll.Accept(second, "error", "");
  EXPECT_FALSE(poll.busy());
  EXPECT_EQ(poll.error(), "Error");
  const std::uint64_t third = poll.Begin();
  poll.Accept(third, "error", "磁盘已满");
  EXPECT_EQ(poll.error(), "磁盘已满");
  const std::uint64_t fourth = poll.Begin();
  poll.Accept(fourth, "complete", "");
  EXPECT_FALSE(poll.busy());
  // Still the two timers from the running answers: neither "error" nor "complete" schedules a
  // step.
  EXPECT_EQ(timers.size(), 2u);
  locales::SetLocale("");

  // A timer that fires after the card is gone does nothing.
  std::function<void()> late;
  {
    // The post runs its step at once, so a late timer that got past the lifetime check would show
    // up in polled.
    RuntimeInstallPoll gone(
        nullptr, [&](std::uint64_t s) { polled.push_back(s); }, [&](std::function<void()> step) { late = step; },
        [&](std::function<void()> op) { op(); });
    // Begin is evaluated as an argument, so the poll is already busy when Accept looks at the
    // number.
    gone.Accept(gone.Begin(), "running", "");
  }
  const std::size_t before = polled.size();
  late();
  EXPECT_EQ(polled.size(), before);
}

class FragmentsAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    app = std::make_unique<App>(Services{.data_dir = std::filesystem::path(dir.path())}, "");
  }
  // Declared before app, so it is destroyed after it and the directory outlasts the App that uses
  // it.
  base::testing::TempDir dir;
  std::unique_ptr<App> app;
};

TEST_F(FragmentsAppTest, FontStepperAndThemeAccent) {
  struct Case {
    int from, delta, want;
  };
  // Both bounds are tried from the bound itself and from one step inside it; a delta of 0 changes
  // nothing.
  const Case cases[] = {{18, 1, 18}, {17, 1, 18}, {12, -1, 12}, {13, -1, 12}, {14, 0, 14}};
  for (const Case& c : cases) {
    app->SetPrefs([&](Prefs& p) { p.base_font_size = c.from; });
    StepBaseFontSize(*app, c.delta);
    EXPECT_EQ(app->prefs().base_font_size, c.want) << c.from << " " << c.delta;
  }
  EXPECT_FALSE(CanGrowFont(18));
  EXPECT_FALSE(CanShrinkFont(12));
  EXPECT_TRUE(CanGrowFont(17));
  // Sets the size without the stepper, so the range must hold in the preferences themselves.
  app->SetPrefs([](Prefs& p) { p.base_font_size = 19; });
  EXPECT_EQ(app->prefs().base_font_size, 14) << "a size past the range falls back to 14";

  EXPECT_FALSE(FollowThemeAccent(*app)) << "the default already follows the theme";
  // Setting a colour moves the mode to "custom", which gives FollowThemeAccent something to
  // change.
  app->SetPrefs([](Prefs& p) { p.accent_color = "#ff0000"; });
  EXPECT_EQ(app->prefs().accent_mode, "custom");
  EXPECT_TRUE(FollowThemeAccent(*app));
  EXPECT_EQ(app->prefs().accent_mode, "theme");
  // Loading after the flush reads the stored value, not the App's copy in memory.
  app->prefs_store().Flush();
  EXPECT_EQ(app->prefs_store().Load().accent_mode, "theme") << "saved";
}

}  // namespace
}  // namespace wrenmoor::gui
