// The settings page's tabs and where a settings location leads.
#pragma once

#include <string>
#include <string_view>

namespace wrenmoor::gui::settings {

inline constexpr std::string_view kTabAppearance = "appearance";
inline constexpr std::string_view kTabEngines = "engines";
inline constexpr std::string_view kTabUpdates = "updates";

// The location the settings page sends its tab query to instead of drawing
// itself ("kernels": the kernels page), empty when it draws a tab.
std::string TabRedirect(std::string_view tab);
// The tab a query value shows: "engines", "updates", else "appearance".
std::string_view TabFor(std::string_view tab);
// "/settings?tab=<id>".
std::string TabLocation(std::string_view tab);

// What entering a tab sets off, told once per change of tab.
struct TabChange {
  bool close_appearance_dialogs = false;  // left the appearance tab
  bool check_geo = false;                 // entered the components tab
  bool check_updates = false;             // entered the updates tab
};

// Remembers the tab drawn last.
class TabTracker {
 public:
  TabChange Enter(std::string_view tab);
  const std::string& last() const noexcept { return last_; }

 private:
  std::string last_;
};

}  // namespace wrenmoor::gui::settings
