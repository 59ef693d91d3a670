/*
 * Checks how tab queries are mapped and which flags a sequence of tab changes raises.
 */
#include "gui/settings/route.h"

#include <gtest/gtest.h>

namespace wrenmoor::gui::settings {
namespace {

TEST(SettingsRouteTest, TabsAndTheKernelsRedirect) {
  EXPECT_EQ(TabRedirect("kernels"), "/kernels");
  EXPECT_EQ(TabRedirect("engines"), "");
  const std::pair<const char*, std::string_view> cases[] = {
      {"", kTabAppearance}, {"engines", kTabEngines}, {"updates", kTabUpdates}, {"bogus", kTabAppearance}};
  for (const auto& [tab, shown] : cases) EXPECT_EQ(TabFor(tab), shown) << tab;
  EXPECT_EQ(TabLocation("engines"), "/settings?tab=engines");
}

// The steps build on one another, since the tracker remembers the tab between calls. The first
// Enter counts as a change from an empty tab to appearance, which raises no flag; entering engines
// again raises check_geo only after another tab was shown in between.
TEST(SettingsRouteTest, EnteringATabChecksOnceLeavingAppearanceClosesItsDialogs) {
  TabTracker tabs;
  TabChange first = tabs.Enter("");
  EXPECT_FALSE(first.check_geo || first.check_updates || first.close_appearance_dialogs);
  TabChange engines = tabs.Enter("engines");
  EXPECT_TRUE(engines.check_geo);
  EXPECT_TRUE(engines.close_appearance_dialogs);
  EXPECT_FALSE(tabs.Enter("engines").check_geo);
  TabChange updates = tabs.Enter("updates");
  EXPECT_TRUE(updates.check_updates);
  EXPECT_FALSE(updates.close_appearance_dialogs);
  EXPECT_TRUE(tabs.Enter("engines").check_geo);
  EXPECT_EQ(tabs.last(), "engines");
}

}  // namespace
}  // namespace wrenmoor::gui::settings
