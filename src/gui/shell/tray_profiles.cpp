#include "gui/shell/tray_profiles.h"

#include "db/profile.h"
#include "gui/profiles/page.h"

namespace wrenmoor::gui {

TrayProfileSource PageTrayProfiles(profiles::ProfilesPage& page) {
  TrayProfileSource source;
  source.list = [&page] {
    TrayProfiles list{.loading = page.loading, .error = page.err, .running = {}};
    for (const db::Profile& p : page.profiles) {
      if (p.status != db::kProfileStatusRunning) continue;
      const auto status = page.ui_status.find(p.id);
      list.running.push_back(
          TrayProfileRow{.id = p.id,
                         .name = p.name,
                         .number = p.display_id > 0 ? std::optional<std::int64_t>(p.display_id) : std::nullopt,
                         .platform = p.platform,
                         .ui_status = status == page.ui_status.end() ? std::string() : status->second});
    }
    return list;
  };
  source.attached = [&page] { page.TrayAttached(); };
  source.poll = [&page] { page.PollRunningStates(); };
  source.stop = [&page](const std::string& id) { page.Stop(id); };
  return source;
}

}  // namespace wrenmoor::gui
