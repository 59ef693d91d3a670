/*
 * Feeds the tray panel its running profiles by loading the profile list in the background and
 * keeping the last result in a state shared by the source's callbacks. Opening the panel loads at
 * once, polling loads when the last start is old enough, and a finished stop loads again. The
 * callbacks hold the App by reference, so it must outlive them.
 */
#include "gui/tray_profiles.h"

#include <chrono>
#include <memory>
#include <optional>
#include <set>

#include "db/profile.h"
#include "services/browser_service.h"
#include "services/profile_service.h"

namespace wrenmoor::gui {

namespace {

constexpr std::chrono::milliseconds kReload{2500};

struct TrayProfilesState {
  TrayProfiles list;
  bool loaded = false;
  bool in_flight = false;
  std::uint64_t epoch = 0;
  std::set<std::string> stopping;
  std::optional<std::chrono::steady_clock::time_point> last_load;
};

void Load(App& app, const std::shared_ptr<TrayProfilesState>& state) {
  services::ProfileService* profiles = app.services().profile;
  // One load at a time; a request made during a load is dropped, not queued.
  if (profiles == nullptr || state->in_flight) return;
  state->in_flight = true;
  // Shown as loading only until a first load succeeds; later reloads keep the rows without that
  // mark.
  state->list.loading = !state->loaded;
  state->last_load = std::chrono::steady_clock::now();
  const std::uint64_t epoch = ++state->epoch;
  app.Async<std::vector<db::Profile>>(
      [profiles] { return profiles->ListProfiles(); },
      [state, epoch](base::Result<std::vector<db::Profile>> listed) {
        if (epoch != state->epoch) return;
        state->in_flight = false;
        state->list.loading = false;
        if (!listed) {
          // The rows of the last good load stay beside the error, and loaded keeps its value.
          state->list.error = listed.error().message();
          return;
        }
        state->loaded = true;
        state->list.error.clear();
        state->list.running.clear();
        for (const db::Profile& p : *listed) {
          if (p.status != db::kProfileStatusRunning) continue;
          state->list.running.push_back(
              TrayProfileRow{.id = p.id,
                             .name = p.name,
                             .number = p.display_id > 0 ? std::optional<std::int64_t>(p.display_id) : std::nullopt,
                             .platform = p.platform,
                             .ui_status = state->stopping.contains(p.id) ? "stopping" : ""});
        }
      });
}

}  // namespace

TrayProfileSource ServiceTrayProfiles(App& app) {
  auto state = std::make_shared<TrayProfilesState>();
  TrayProfileSource source;
  source.list = [state] { return state->list; };
  source.attached = [&app, state] {
    state->last_load.reset();
    Load(app, state);
  };
  source.poll = [&app, state] {
    if (!state->last_load || std::chrono::steady_clock::now() - *state->last_load >= kReload) Load(app, state);
  };
  source.stop = [&app, state](const std::string& id) {
    services::BrowserService* browser = app.services().browser;
    if (browser == nullptr || state->stopping.contains(id)) return;
    state->stopping.insert(id);
    // Marks the present row at once; Load reads the stopping set, so rows rebuilt before the
    // answer keep the mark.
    for (TrayProfileRow& row : state->list.running) {
      if (row.id == id) row.ui_status = "stopping";
    }
    app.Run([browser, id] { return browser->StopProfile(id); },
            [&app, state, id](base::Error err) {
              // Erased before the reload, which would otherwise mark a still running profile as
              // stopping.
              state->stopping.erase(id);
              app.Failed(err, "");
              // If a load is in flight, the Load below returns early; the cleared time then makes
              // the next poll after it load again.
              state->last_load.reset();
              Load(app, state);
            });
  };
  return source;
}

}  // namespace wrenmoor::gui
