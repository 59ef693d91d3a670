// The tray panel's running profiles straight from the profile and browser
// services, for as long as no profile list page keeps them: loaded when a
// panel opens and again every 2.5 s while it is open, in the services' list
// order; a stop shows "stopping" until the service answered.
#pragma once

#include "gui/app.h"

namespace wrenmoor::gui {

TrayProfileSource ServiceTrayProfiles(App& app);

}  // namespace wrenmoor::gui
