/*
 * Maps the settings page's tab query to a tab, a redirect or a location, and reports what a change
 * of tab sets off. Unknown values become "appearance" before the comparison with the remembered
 * tab, so going from "" to "bogus" is no change.
 */
#include "gui/settings/route.h"

namespace wrenmoor::gui::settings {

std::string TabRedirect(std::string_view tab) { return tab == "kernels" ? std::string("/kernels") : std::string(); }

std::string_view TabFor(std::string_view tab) {
  if (tab == kTabEngines) return kTabEngines;
  if (tab == kTabUpdates) return kTabUpdates;
  return kTabAppearance;
}

std::string TabLocation(std::string_view tab) { return "/settings?tab=" + std::string(tab); }

TabChange TabTracker::Enter(std::string_view tab) {
  TabChange change;
  const std::string_view shown = TabFor(tab);
  if (shown == last_) return change;
  // Read before last_ is overwritten, as it concerns the tab being left.
  change.close_appearance_dialogs = last_ == kTabAppearance;
  last_ = std::string(shown);
  change.check_geo = shown == kTabEngines;
  change.check_updates = shown == kTabUpdates;
  return change;
}

}  // namespace wrenmoor::gui::settings
