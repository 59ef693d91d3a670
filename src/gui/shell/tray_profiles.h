// The tray panel's running profiles as the profile list page holds them:
// the page's running states, its load and its error, and its transient
// statuses. A panel that opens polls the states at once and loads a page
// that never loaded; each frame of the panel polls the states (at most
// every 2.5 s), and Stop is the page's.
#pragma once

#include "gui/shell/app.h"

namespace wrenmoor::gui {

namespace profiles {
class ProfilesPage;
}

TrayProfileSource PageTrayProfiles(profiles::ProfilesPage& page);

}  // namespace wrenmoor::gui
