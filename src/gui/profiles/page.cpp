/*
 * Keeps the in-memory list of profiles with its proxies, groups, statuses and traffic figures, and
 * answers which rows pass the current search and filters. Slow reads go out as jobs through Async
 * and their answers are written back into the members; revision counters and tickets taken when a
 * job starts decide whether its answer still counts. Changes to records, proxies or groups raise
 * epoch_, which makes Filtered rebuild its rows and the joined search index on the next call.
 * Within the search, AlignSearchTexts must come before MarkLinks, and MarkLinks before RowHolds or
 * MarkRows.
 */
#include "gui/profiles/page.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "gui/profiles/async.h"
#include "jsonutil/json.h"
#include "locales/current_locale.h"
#include "locales/messages.h"
#include "services/browser_service.h"
#include "services/group_service.h"
#include "services/profile_service.h"
#include "services/proxy_service.h"
#include "services/proxy_test_result.h"

namespace wrenmoor::gui::profiles {
namespace {

using namespace std::chrono_literals;

// Poll runs with the frames, so these are the shortest gaps between two asks, measured with
// env_.now(), and not timer periods.
constexpr auto kStatePollEvery = 2500ms;
constexpr auto kTrafficPollEvery = 1000ms;
// Counted from the frame in which Poll sees that a profile no longer runs, not from the moment the
// browser ended.
constexpr auto kTotalsAfterStop = 800ms;

// Malformed text gives a default Json instead of an error, so the signatures below can be built
// for a profile whose stored JSON does not parse.
jsonutil::Json ParsedOrNull(std::string_view text) {
  auto parsed = jsonutil::Parse(text);
  return parsed ? std::move(*parsed) : jsonutil::Json();
}

// Settings that are not an object are passed over before find is called on them; a missing key and
// unreadable settings give the same result.
jsonutil::Json ProxyChain(const db::Profile& profile) {
  jsonutil::Json settings = ParsedOrNull(profile.kernel_settings.json);
  if (settings.is_object()) {
    if (auto it = settings.find("proxy_chain"); it != settings.end()) return *it;
  }
  return jsonutil::Json();
}

jsonutil::Json InlineEndpoint(const db::Profile& profile) {
  return profile.proxy ? ParsedOrNull(profile.proxy->json) : jsonutil::Json();
}

// An empty query is found in every text, at position 0, which is why Filtered treats the empty
// query apart. The comparison is exact: callers lower both sides first where case should not
// count.
bool Contains(std::string_view text, std::string_view query) { return text.find(query) != std::string_view::npos; }

}  // namespace

// Identifies the proxy setup that traffic totals belong to. RefreshVisibleTotals asks for the
// totals again once this string differs from the one stored with the last ask. A profile with no
// proxy_id and one with an empty proxy_id give the same first element.
std::string TrafficSignature(const db::Profile& profile) {
  return jsonutil::Json::array({profile.proxy_id.value_or(""), InlineEndpoint(profile), ProxyChain(profile)}).dump();
}

// The same parts without proxy_id, so choosing another saved proxy leaves this string as it was.
std::string InlineSignature(const db::Profile& profile) {
  return jsonutil::Json::array({InlineEndpoint(profile), ProxyChain(profile)}).dump();
}

ProfilesPage::ProfilesPage(PageEnv env) : env_(std::move(env)) {
  // A backend given by the caller wins. The fallback is owned by own_backend_ while env_ keeps
  // only a raw pointer to it, so own_backend_ has to live as long as launch_ uses that pointer.
  if (!env_.launch_backend && env_.browser) {
    own_backend_ = BrowserLaunchBackend(*env_.browser);
    env_.launch_backend = own_backend_.get();
  }
  LaunchCallbacks callbacks;
  // The queue clears only the statuses it set: a stop asked for after the
  // launch and before the end of the run keeps its "stopping".
  callbacks.status = [this](const std::string& id, std::string_view status) {
    const auto current = ui_status.find(id);
    if (status.empty() && current != ui_status.end() && current->second != kQueued && current->second != kChecking &&
        current->second != kLaunching) {
      return;
    }
    SetStatus(id, status);
  };
  callbacks.launched = [this](const std::string& id, const std::string& message) { Launched(id, message); };
  callbacks.restored = [this](const std::string& id) { Restored(id); };
  // The backend pointer is copied into the queue's environment here, so the fallback above has to
  // be settled first.
  launch_ = std::make_unique<LaunchChecks>(
      LaunchQueueEnv{.backend = env_.launch_backend, .jobs = env_.jobs, .error_text = env_.error_text},
      std::move(callbacks));
}

ProfilesPage::~ProfilesPage() {
  // Expires the weak pointer that the delayed callback in Poll tests, before other members go.
  // launch_ follows by hand because its callbacks capture this and reach ui_status and revisions,
  // which must still exist while it is being destroyed.
  alive_.reset();
  launch_.reset();
}

// --- State, loading and polling ---

void ProfilesPage::SetStatus(const std::string& id, std::string_view status) {
  if (status.empty()) {
    ui_status.erase(id);
  } else {
    ui_status[id] = std::string(status);
  }
  // Raised on clearing as well as on setting. A job that took the old count can then tell that the
  // status changed meanwhile, even if it was set and cleared again and ui_status looks untouched.
  ++revisions[id];
}

// The pointer leads into the profiles vector and goes stale when Load swaps in a new one, so don't
// keep it across a job; keep the id and look it up again.
db::Profile* ProfilesPage::Find(std::string_view id) {
  for (auto& p : profiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Has to follow each change to a record in the list: it drops what was derived from the old record
// and raises the epoch so that Filtered stops returning its kept rows.
void ProfilesPage::Touched(const std::string& id) {
  ForgetSearchText(id);
  listed_.erase(id);
  ++epoch_;
}

// Null means that nothing usable is kept: the profile was never listed or was touched since, the
// interface language changed, or the texts the makeup was built from differ now. The pointer leads
// into listed_, so Touched or a new load ends its life.
const ProfileMakeup* ProfilesPage::LoadedMakeup(const db::Profile& profile) const {
  const auto it = listed_.find(profile.id);
  if (it == listed_.end() || it->second.language != locales::CurrentLocale()) return nullptr;
  if (it->second.texts != MakeupTexts(profile)) return nullptr;
  return &it->second.makeup;
}

void ProfilesPage::ReplaceRecord(db::Profile record) {
  if (db::Profile* p = Find(record.id)) {
    // Copied first because the move below may empty record.id. The record is assigned in place, so
    // pointers to this element in filtered_ keep their target. A record whose id is not in the
    // list is ignored.
    const std::string id = record.id;
    *p = std::move(record);
    Touched(id);
  }
}

void ProfilesPage::SetProxies(std::vector<db::Proxy> list) {
  proxies.clear();
  // The map gets copies before the list is moved away below. If two entries share an ID, the later
  // one stays in the map.
  for (const auto& proxy : list) proxies[proxy.ID] = proxy;
  proxy_list = std::move(list);
  ++epoch_;
}

// Reads the lists in a job and swaps them in together. `user` selects which busy flag is raised
// and whether success is announced; both flags are cleared when the answer comes.
void ProfilesPage::Load(bool user) {
  (user ? refresh : loading) = true;
  err.clear();
  // Makes the answer of a ReloadProxies already under way count as outdated, since this load
  // brings its own proxy list.
  ++proxy_revision;
  // Statuses and groups can change while the job runs. These copies of the counters are compared
  // with the current ones when the answer arrives.
  auto snapshot = revisions;
  const std::uint64_t groups_at = group_revision;
  struct Loaded {
    std::vector<db::Profile> profiles;
    std::vector<db::Proxy> proxies;
    std::vector<db::Group> groups;
    // Made here so that the first search and the first widths after a load
    // do not make them on the event loop.
    std::vector<std::string> search_texts;  // by index in profiles
    std::unordered_map<std::string, ListedProfile> listed;
    base::Error err;
  };
  Async<Loaded>(
      *env_.jobs, alive_,
      [env = env_] {
        Loaded out;
        const auto failed = [](base::Error e) {
          Loaded f;
          f.err = std::move(e);
          return f;
        };
        // A service that is not there leaves its list empty and is no error. A service that fails
        // ends the job, and the lists read before it are dropped with it.
        if (env.profiles) {
          auto listed = env.profiles->ListProfiles();
          if (!listed) return failed(listed.error());
          out.profiles = std::move(*listed);
          out.search_texts.reserve(out.profiles.size());
          out.listed.reserve(out.profiles.size());
          for (const db::Profile& p : out.profiles) {
            ProfileListing listing = ListProfile(p);
            out.search_texts.push_back(std::move(listing.search_text));
            out.listed.emplace(p.id, std::move(listing.listed));
          }
        }
        if (env.proxies) {
          auto listed = env.proxies->ListProxies();
          if (!listed) return failed(listed.error());
          out.proxies = std::move(*listed);
        }
        if (env.groups) {
          auto listed = env.groups->ListGroups();
          if (!listed) return failed(listed.error());
          out.groups = std::move(*listed);
        }
        return out;
      },
      [this, snapshot = std::move(snapshot), groups_at, user](Loaded result) {
        loading = false;
        refresh = false;
        loaded = true;
        // After a failure the previous lists stay on show. `loaded` is already true by then, so
        // TrayAttached does not start a load of its own afterwards.
        if (result.err) {
          err = env_.error_text(result.err);
          env_.notify("error", err);
          return;
        }
        for (auto& fresh : result.profiles) {
          const db::Profile* old = Find(fresh.id);
          if (!old) continue;
          const auto now_rev = revisions.find(fresh.id);
          const auto then_rev = snapshot.find(fresh.id);
          // A profile without an entry counts as revision 0. If it had none at the start and one
          // SetStatus ran since, 1 is compared with 0 and the status in memory is kept, because
          // the stored one may have been read before that change.
          const std::uint64_t now_value = now_rev == revisions.end() ? 0 : now_rev->second;
          const std::uint64_t then_value = then_rev == snapshot.end() ? 0 : then_rev->second;
          if (ui_status.contains(fresh.id) || now_value != then_value) fresh.status = old->status;
        }
        // The pointers in filtered_ still lead into the old vector after this. The epoch raised
        // below makes Filtered rebuild them before handing them out again.
        profiles = std::move(result.profiles);
        search_texts_.clear();
        search_texts_.reserve(profiles.size());
        for (std::size_t i = 0; i < profiles.size(); ++i) {
          // Kept in the order of profiles, since AlignSearchTexts and Matches look texts up by
          // position and check the id. A row without a ready text gets nullopt and its text is
          // made later.
          search_texts_.push_back({profiles[i].id, i < result.search_texts.size()
                                                       ? std::optional(std::move(result.search_texts[i]))
                                                       : std::nullopt});
        }
        SetListed(std::move(result.listed));
        // The kept answers on kernel families are dropped here, so a family bound since the last
        // load is noticed.
        supported_.clear();
        ++epoch_;
        last_state_poll.reset();
        // Forgetting the asks has a second effect: a totals read still under way no longer finds
        // its ticket and is dropped on arrival.
        totals.clear();
        totals_fetched.clear();
        SetProxies(std::move(result.proxies));
        if (group_revision == groups_at) {
          ApplyGroups(std::move(result.groups), groups_at);
        } else {
          // Groups changed while the job ran, so the list it read may be the older one; it is left
          // out and a new read is started.
          ReloadGroups();
        }
        if (user) env_.notify("success", locales::ProfilesProfilesRefreshed());
      });
}

void ProfilesPage::ReloadGroups() {
  // With several reloads under way only the answer to the latest is applied. The same step tells a
  // running Load that its own group list is outdated. If the read fails, the present groups stay.
  const std::uint64_t revision = ++group_revision;
  if (!env_.groups) return;
  Async<base::Result<std::vector<db::Group>>>(
      *env_.jobs, alive_, [groups = env_.groups] { return groups->ListGroups(); },
      [this, revision](base::Result<std::vector<db::Group>> listed) {
        if (listed) ApplyGroups(std::move(*listed), revision);
      });
}

void ProfilesPage::ApplyGroups(std::vector<db::Group> list, std::uint64_t revision) {
  if (revision != group_revision) return;
  group_list = std::move(list);
  groups.clear();
  for (const auto& g : group_list) groups[g.ID] = g;
  for (auto& p : profiles) {
    // A profile pointing to a group that no longer exists is treated as having none. Only the copy
    // in memory changes here. An empty id is left alone because filters and counts already take it
    // as no group.
    if (p.group_id && !p.group_id->empty() && !groups.contains(*p.group_id)) p.group_id.reset();
  }
  // A filter on a vanished group would match no row, so it is lifted and the view goes back to the
  // first page. "none" is a choice of its own and not a group id.
  if (!filter_group.empty() && filter_group != "none" && !groups.contains(filter_group)) {
    filter_group.clear();
    page = 1;
  }
  ++epoch_;
  if (env_.editor_open() && env_.editor_groups) env_.editor_groups(group_list);
}

void ProfilesPage::ReloadProxies() {
  // Until the first load has ended there is no list to bring up to date, and that load reads the
  // proxies itself.
  if (!loaded || !env_.proxies) return;
  const std::uint64_t revision = ++proxy_revision;
  Async<base::Result<std::vector<db::Proxy>>>(
      *env_.jobs, alive_, [proxies = env_.proxies] { return proxies->ListProxies(); },
      [this, revision](base::Result<std::vector<db::Proxy>> listed) {
        if (!listed || revision != proxy_revision) return;
        SetProxies(std::move(*listed));
      });
}

// Asks the browser service which profiles run, with at most one ask under way. A profile with an
// entry in ui_status is left out, since a launch or stop is in progress and its status is not to
// be overwritten.
void ProfilesPage::PollRunningStates() {
  if (state_polling || !env_.browser) return;
  const Clock::time_point now = env_.now();
  if (last_state_poll && now - *last_state_poll < kStatePollEvery) return;
  std::vector<std::string> ids;
  std::map<std::string, std::uint64_t> snapshot;
  for (const auto& p : profiles) {
    if (ui_status.contains(p.id) || !KernelSupported(p)) continue;
    ids.push_back(p.id);
    snapshot[p.id] = revisions.contains(p.id) ? revisions.at(p.id) : 0;
  }
  // Noted even when there is nobody to ask about, so that an empty list also waits out the
  // interval before it is walked again.
  last_state_poll = now;
  if (ids.empty()) return;
  state_polling = true;
  Async<std::map<std::string, bool>>(
      *env_.jobs, alive_, [browser = env_.browser, ids] { return browser->GetProfileRunningStates(ids); },
      [this, snapshot = std::move(snapshot)](std::map<std::string, bool> states) {
        state_polling = false;
        for (auto& p : profiles) {
          const auto state = states.find(p.id);
          const auto polled = snapshot.find(p.id);
          if (state == states.end() || polled == snapshot.end() || ui_status.contains(p.id)) continue;
          const std::uint64_t revision = revisions.contains(p.id) ? revisions.at(p.id) : 0;
          // The status was set or cleared after the ask went out, so the answer may describe the
          // time before. The next poll settles it.
          if (revision != polled->second) continue;
          const char* next = state->second ? db::kProfileStatusRunning : db::kProfileStatusStopped;
          // An error stays visible while the browser is not running; only an answer that it runs
          // replaces it.
          if (p.status == db::kProfileStatusError && !state->second) continue;
          p.status = next;
        }
      });
}

// Meant to be called on each frame: it starts the polls that are due, drops the figures of stopped
// profiles and notices profiles that have just stopped by comparing with was_running.
void ProfilesPage::Poll() {
  PollRunningStates();
  std::set<std::string> running;
  std::vector<std::string> running_ids;
  // Every frame walks every profile: the status is compared as a view of a
  // known length, which costs no call per row.
  constexpr std::string_view kRunning = db::kProfileStatusRunning;
  for (const auto& p : profiles) {
    // The set is used for lookups further down, the vector for the order of asking; an id that
    // occurs twice is asked about once.
    if (std::string_view(p.status) == kRunning && running.insert(p.id).second) running_ids.push_back(p.id);
  }
  const Clock::time_point now = env_.now();
  if (!running_ids.empty() && !traffic_polling && env_.browser &&
      (!last_traffic || now - *last_traffic >= kTrafficPollEvery)) {
    traffic_polling = true;
    last_traffic = now;
    using Answers = std::vector<std::pair<std::string, std::optional<services::ProxyTrafficStats>>>;
    Async<Answers>(
        *env_.jobs, alive_,
        [browser = env_.browser, running_ids] {
          Answers out;
          for (const auto& id : running_ids) out.emplace_back(id, browser->GetProxyTrafficStats(id));
          return out;
        },
        [this](Answers answers) {
          traffic_polling = false;
          for (auto& [id, stats] : answers) {
            if (stats) {
              traffic[id] = *stats;
            } else {
              // No statistics for a running profile removes its old figures, so they do not linger
              // as if they were current.
              traffic.erase(id);
            }
          }
        });
  }
  std::erase_if(traffic, [&](const auto& entry) { return !running.contains(entry.first); });
  // A profile that ran in the previous call and does not now has just stopped. As was_running is
  // replaced below, each stop is seen once and sets one timer.
  for (const auto& id : was_running) {
    if (running.contains(id)) continue;
    // Only the id is captured, as the list may be replaced during the wait; a profile deleted by
    // then is skipped. The weak pointer does for this timer what alive_ does for the Async calls.
    env_.jobs->After(kTotalsAfterStop, [this, alive = std::weak_ptr<bool>(alive_), id] {
      if (!alive.lock()) return;
      if (const db::Profile* p = Find(id)) RefreshTotals(*p);
    });
  }
  was_running = std::move(running);
  // Asks for another frame so that polling goes on without user input. With frames at 0, 1000,
  // 2000 and 3000 ms only, running states are asked at 0 and at 3000, because 2000 is still below
  // 2500.
  env_.redraw_after(1000ms);
}

void ProfilesPage::RefreshTotals(const db::Profile& profile) {
  const std::string id = profile.id;
  const std::string signature = TrafficSignature(profile);
  // Orders the asks for one profile. If asks 5 and 6 are both under way, totals_fetched holds 6,
  // so the answer to 5 is dropped whichever comes first.
  const std::uint64_t ticket = ++totals_tickets_;
  // Stored before the check for a browser service, so without one the ask still counts as made and
  // RefreshVisibleTotals does not repeat it for the same signature.
  totals_fetched[id] = TotalsAsk{.signature = signature, .ticket = ticket};
  if (!env_.browser) return;
  Async<base::Result<services::ProfileTrafficTotals>>(
      *env_.jobs, alive_, [browser = env_.browser, id] { return browser->GetProfileTrafficTotals(id); },
      [this, id, signature, ticket](base::Result<services::ProfileTrafficTotals> read) {
        const auto asked = totals_fetched.find(id);
        if (asked == totals_fetched.end() || asked->second.ticket != ticket) return;
        if (!read) {
          // Asked again by the next frame that shows the row.
          totals_fetched.erase(asked);
          return;
        }
        // Filed under the signature from the time of asking, so figures read for an earlier proxy
        // setup can be told from those for the present one.
        totals[id] = TrafficTotals{.signature = signature, .rx = read->rx_bytes, .tx = read->tx_bytes};
      });
}

void ProfilesPage::RefreshVisibleTotals(const std::vector<const db::Profile*>& rows) {
  for (const db::Profile* row : rows) {
    const auto asked = totals_fetched.find(row->id);
    // An ask still under way counts too, so drawing a row on many frames starts one read and not
    // one per frame. A changed proxy setup gives another signature and starts a new one.
    if (asked == totals_fetched.end() || asked->second.signature != TrafficSignature(*row)) RefreshTotals(*row);
  }
}

// Reads the record again after a launch and then tells the user. If that read fails, the record in
// the list stays and is still marked as running.
void ProfilesPage::Launched(const std::string& id, const std::string& warning) {
  if (!env_.profiles) return;
  Async<base::Result<std::optional<db::Profile>>>(
      *env_.jobs, alive_, [profiles_service = env_.profiles, id] { return profiles_service->GetProfile(id); },
      [this, id, warning](base::Result<std::optional<db::Profile>> read) {
        std::string name;
        if (Find(id)) {
          if (read && *read) ReplaceRecord(std::move(**read));
          // Looked up again after the replacement, and the status is set last, since the record
          // just read brings its own status, which would otherwise overwrite "running".
          db::Profile* p = Find(id);
          p->status = db::kProfileStatusRunning;
          name = p->name;
        }
        if (!warning.empty()) {
          env_.notify("warning", warning);
        } else {
          env_.notify("success", locales::ProfileLaunched(name));
        }
      });
}

void ProfilesPage::Restored(const std::string& id) {
  if (!env_.profiles) return;
  Async<base::Result<std::optional<db::Profile>>>(
      *env_.jobs, alive_, [profiles_service = env_.profiles, id] { return profiles_service->GetProfile(id); },
      [this](base::Result<std::optional<db::Profile>> read) {
        // Here the status in the stored record is taken over as it is, unlike after a launch.
        if (read && *read) ReplaceRecord(std::move(**read));
      });
}

void ProfilesPage::ApplyEvent(std::string_view name) {
  if (name == "groups:changed") {
    ReloadGroups();
  } else if (name == "proxies:changed" || name == "subscriptions:changed") {
    ReloadProxies();
  }
}

void ProfilesPage::TrayAttached() {
  // Lets the next Poll ask for the running states at once instead of waiting out the interval.
  last_state_poll.reset();
  if (!loaded && !loading) Load(false);
}

// --- Kernel checks and filters ---

bool ProfilesPage::KernelSupported(const db::Profile& profile) const {
  if (profile.kernel_family.empty() || !env_.browser) return false;
  auto known = supported_.find(profile.kernel_family);
  // The binding is looked up once per family and kept until the next load, since PollRunningStates
  // asks for each profile. The answer without a family or browser service is not kept.
  if (known == supported_.end()) {
    known = supported_.emplace(profile.kernel_family, env_.browser->Binding(profile.kernel_family).has_value()).first;
  }
  return known->second;
}

// Builds the choices as everything, no group, then the groups, those with most profiles first and
// equal ones by name. Groups A, B and C with 2, 5 and 2 profiles come out as B, A, C. Groups
// without profiles are listed with 0.
std::vector<GroupFilterChoice> ProfilesPage::GroupChoices(const std::vector<db::Group>& list) {
  std::map<std::string, std::int64_t> counts;
  std::int64_t without = 0;
  for (const auto& p : profiles) {
    if (!p.group_id || p.group_id->empty()) {
      ++without;
    } else {
      ++counts[*p.group_id];
    }
  }
  const auto count_of = [&](const std::string& id) {
    const auto it = counts.find(id);
    return it == counts.end() ? std::int64_t{0} : it->second;
  };
  std::vector<GroupFilterChoice> out;
  out.push_back(
      {.value = "", .label = locales::ProfilesAllGroups(), .count = std::int64_t(profiles.size()), .group = {}});
  out.push_back({.value = "none", .label = locales::CommonNoGroup(), .count = without, .group = {}});
  std::vector<db::Group> sorted = list;
  const Collator& collator = collator_.For(env_.backend_language());
  std::stable_sort(sorted.begin(), sorted.end(), [&](const db::Group& a, const db::Group& b) {
    const std::int64_t ca = count_of(a.ID);
    const std::int64_t cb = count_of(b.ID);
    if (ca != cb) return ca > cb;
    return collator.Compare(a.Name, b.Name) < 0;
  });
  for (auto& g : sorted) {
    const std::int64_t count = count_of(g.ID);
    // The parts of a braced list are evaluated in order, so ID and Name are copied before the
    // group itself is moved.
    out.push_back({.value = g.ID, .label = g.Name, .count = count, .group = std::move(g)});
  }
  return out;
}

const std::map<std::string, ProxyTestResult>& ProfilesPage::ProxyTests() const {
  // Gives the reference something lasting to point to when no source of checks is set.
  static const std::map<std::string, ProxyTestResult> kNone;
  return env_.proxy_tests ? env_.proxy_tests() : kNone;
}

// Rows whose text was forgotten or not made yet are not counted.
std::size_t ProfilesPage::search_texts_made() const {
  return static_cast<std::size_t>(std::count_if(search_texts_.begin(), search_texts_.end(),
                                                [](const SearchText& t) { return t.text.has_value(); }));
}

// Brings the index up to date with as little work as possible. The same epoch and preferences need
// nothing, new preferences alone remake only the proxies' texts, and a new epoch rebuilds
// everything while reusing the row texts still kept.
void ProfilesPage::AlignSearchTexts(std::uint64_t prefs) {
  SearchIndex& x = index_;
  if (x.epoch == epoch_) {
    if (x.prefs == prefs) return;
  } else {
    bool aligned = search_texts_.size() == profiles.size();
    for (std::size_t i = 0; aligned && i < profiles.size(); ++i) aligned = search_texts_[i].id == profiles[i].id;
    // The list was reordered, grew or shrank. Texts already made are carried over by id, and rows
    // without one get an empty slot to be filled below.
    if (!aligned) {
      std::unordered_map<std::string, SearchText> made;
      made.reserve(search_texts_.size());
      for (SearchText& t : search_texts_) {
        if (t.text) made.emplace(t.id, std::move(t));
      }
      search_texts_.clear();
      search_texts_.reserve(profiles.size());
      for (const db::Profile& p : profiles) {
        auto it = made.find(p.id);
        search_texts_.push_back(it != made.end() ? std::move(it->second) : SearchText{p.id, std::nullopt});
      }
    }
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
      SearchText& t = search_texts_[i];
      if (!t.text) t.text = ProfileSearchText(profiles[i]);
      // The 2 stands for the two NULs added per row, so the buffer gets its full size in one step.
      bytes += t.text->size() + profiles[i].kernel_family.size() + 2;
    }
    x.texts.clear();
    x.texts.reserve(bytes);
    x.ends.clear();
    x.ends.reserve(profiles.size());
    // Slots are stored plus one, leaving 0 for a row without a link; readers subtract 1 before
    // indexing proxy_hits or group_hits.
    x.proxy.assign(profiles.size(), 0);
    x.group.assign(profiles.size(), 0);
    x.proxy_ids.clear();
    x.group_texts.clear();
    // The keys are views of strings held by profiles and groups, which do not change during this
    // function. Views into x.proxy_ids would not do, as that vector may move its strings while
    // growing.
    std::unordered_map<std::string_view, std::uint32_t> proxy_slots;
    std::unordered_map<std::string_view, std::uint32_t> group_slots;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
      const db::Profile& p = profiles[i];
      x.texts += *search_texts_[i].text;
      x.texts.push_back('\0');
      x.texts += p.kernel_family;
      x.texts.push_back('\0');
      // The end is exclusive. A first row with text "ab" and family "cd" takes 2+1+2+1 characters,
      // so its end is 6 and the next row starts at 6.
      x.ends.push_back(x.texts.size());
      if (p.proxy_id && !p.proxy_id->empty()) {
        // Profiles sharing a proxy share one slot, so its text is built and searched once. An id
        // missing from proxies gets a slot too, because a remembered check may still exist for it;
        // an unknown group gets none.
        const auto [slot, fresh] = proxy_slots.try_emplace(*p.proxy_id, static_cast<std::uint32_t>(x.proxy_ids.size()));
        if (fresh) x.proxy_ids.push_back(*p.proxy_id);
        x.proxy[i] = slot->second + 1;
      }
      if (p.group_id) {
        if (const auto group = groups.find(*p.group_id); group != groups.end()) {
          const auto [slot, fresh] =
              group_slots.try_emplace(group->first, static_cast<std::uint32_t>(x.group_texts.size()));
          if (fresh) x.group_texts.push_back(base::ToLower(group->second.Name));
          x.group[i] = slot->second + 1;
        }
      }
    }
    x.epoch = epoch_;
  }
  // The remembered checks live in the preferences: the proxies' texts are
  // made again when those change.
  x.prefs = prefs;
  x.proxy_texts.clear();
  const auto& tests = ProxyTests();
  for (const std::string& id : x.proxy_ids) {
    // Added even if it stays empty, so that proxy_texts and proxy_ids keep the same positions.
    std::string& text = x.proxy_texts.emplace_back();
    if (const auto proxy = proxies.find(id); proxy != proxies.end()) {
      text += base::ToLower(proxy->second.Name);
      text.push_back('\0');
      text += base::ToLower(proxy->second.Host);
      text.push_back('\0');
    }
    if (const auto test = tests.find(id); test != tests.end()) {
      text += base::ToLower(test->second.country);
      text.push_back('\0');
      text += base::ToLower(test->second.ip);
      text.push_back('\0');
    }
  }
}

void ProfilesPage::ForgetSearchText(std::string_view id) {
  for (SearchText& t : search_texts_) {
    // Only the text goes; the entry stays so that positions still match profiles.
    if (t.id == id) t.text.reset();
  }
}

// Searches each linked proxy and group once, however many rows use it. Needs the texts from
// AlignSearchTexts.
void ProfilesPage::MarkLinks(std::string_view query) {
  SearchIndex& x = index_;
  x.proxy_hits.resize(x.proxy_texts.size());
  for (std::size_t i = 0; i < x.proxy_texts.size(); ++i) x.proxy_hits[i] = Contains(x.proxy_texts[i], query);
  x.group_hits.resize(x.group_texts.size());
  for (std::size_t i = 0; i < x.group_texts.size(); ++i) x.group_hits[i] = Contains(x.group_texts[i], query);
}

bool ProfilesPage::RowHolds(std::size_t at, std::string_view query) const {
  const SearchIndex& x = index_;
  // A row starts where the one before it ends: with ends 6 and 15, row 1 is the 9 characters from
  // 6.
  const std::size_t begin = at == 0 ? 0 : x.ends[at - 1];
  if (Contains(std::string_view(x.texts).substr(begin, x.ends[at] - begin), query)) return true;
  return (x.proxy[at] != 0 && x.proxy_hits[x.proxy[at] - 1]) || (x.group[at] != 0 && x.group_hits[x.group[at] - 1]);
}

// Finds the matching rows in one pass over the joined texts instead of a search per row. The query
// must be neither empty nor hold a NUL; as each row ends in a NUL, a hit then cannot reach from
// one row into the next.
void ProfilesPage::MarkRows(std::string_view query) {
  SearchIndex& x = index_;
  x.row_hits.assign(x.ends.size(), 0);
  const char* const texts = x.texts.data();
  std::size_t from = 0;
  auto row = x.ends.begin();
  while (from < x.texts.size()) {
    const void* hit = memmem(texts + from, x.texts.size() - from, query.data(), query.size());
    if (!hit) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - texts);
    // The first end beyond the hit names its row. With ends 6, 15 and 20, a hit at 5 is in row 0
    // and one at 6 in row 1. Starting from `row` is enough, since hits only move forward.
    row = std::upper_bound(row, x.ends.end(), at);
    x.row_hits[static_cast<std::size_t>(row - x.ends.begin())] = 1;
    // One hit settles a row, so the search goes on at its end, and `row` steps to the one after.
    from = *row++;
  }
  const bool any_link = std::find(x.proxy_hits.begin(), x.proxy_hits.end(), 1) != x.proxy_hits.end() ||
                        std::find(x.group_hits.begin(), x.group_hits.end(), 1) != x.group_hits.end();
  // Without a matching proxy or group the second walk over the rows could add nothing.
  if (!any_link) return;
  for (std::size_t i = 0; i < x.row_hits.size(); ++i) {
    if (!x.row_hits[i] &&
        ((x.proxy[i] != 0 && x.proxy_hits[x.proxy[i] - 1]) || (x.group[i] != 0 && x.group_hits[x.group[i] - 1]))) {
      x.row_hits[i] = 1;
    }
  }
}

// Tests one profile without the joined index, covering the same fields. The query has to be in
// lower case already, as names, hosts, countries and addresses are lowered here before comparing.
bool ProfilesPage::Matches(std::string_view query, const db::Profile& profile) const {
  const auto at = static_cast<std::size_t>(&profile - profiles.data());
  std::string made;
  const std::string* text = nullptr;
  // The kept text is used only if the entry at that position carries the same id and has a text;
  // otherwise one is made for this call alone.
  if (&profile >= profiles.data() && at < profiles.size() && at < search_texts_.size() &&
      search_texts_[at].id == profile.id && search_texts_[at].text) {
    text = &*search_texts_[at].text;
  } else {
    made = ProfileSearchText(profile);
    text = &made;
  }
  if (Contains(*text, query) || Contains(profile.kernel_family, query)) return true;
  if (profile.proxy_id && !profile.proxy_id->empty()) {
    if (const auto proxy = proxies.find(*profile.proxy_id); proxy != proxies.end()) {
      if (Contains(base::ToLower(proxy->second.Name), query) || Contains(base::ToLower(proxy->second.Host), query)) {
        return true;
      }
    }
    // Looked up outside the block above, so a remembered check can match even when the proxy
    // itself is not in the list.
    const auto& tests = ProxyTests();
    if (const auto test = tests.find(*profile.proxy_id); test != tests.end()) {
      if (Contains(base::ToLower(test->second.country), query) || Contains(base::ToLower(test->second.ip), query)) {
        return true;
      }
    }
  }
  if (profile.group_id) {
    if (const auto group = groups.find(*profile.group_id); group != groups.end()) {
      if (Contains(base::ToLower(group->second.Name), query)) return true;
    }
  }
  return false;
}

namespace {

// Whether the cleaned tags (UniqueTagsOf) hold `wanted`, without making them.
bool HasTag(const std::optional<std::vector<std::string>>& tags, std::string_view wanted) {
  // An empty `wanted` is refused because a tag of nothing but spaces would equal it after
  // trimming.
  if (!tags || wanted.empty()) return false;
  return std::any_of(tags->begin(), tags->end(),
                     [&](const std::string& tag) { return base::TrimSpace(tag) == wanted; });
}

}  // namespace

// Returns the kept rows when nothing they depend on has changed, thins them out when the query
// only got longer, and otherwise goes through the whole list. The pointers lead into profiles, so
// take the result anew after the list changes.
const std::vector<const db::Profile*>& ProfilesPage::Filtered() {
  std::string filters = filter_group;
  for (const auto& tag : filter_tags) {
    // The separator keeps the tags "b" and "c" apart from a single tag "bc", which would otherwise
    // give the same key.
    filters.push_back('\0');
    filters += tag;
  }
  // The remembered proxy checks are searched, and they live in the
  // preferences, which other pages change too.
  const std::uint64_t prefs = env_.prefs_revision();
  const bool same_rows = filtered_epoch_ == epoch_ && filtered_prefs_ == prefs && filters == filtered_filters_;
  if (same_rows && search == filtered_key_) return filtered_;
  const std::string query = base::ToLower(base::TrimSpace(search));
  // The query holds the one the kept rows were found by: no other row can
  // hold it.
  const bool narrowing = same_rows && !filtered_query_.empty() && Contains(query, filtered_query_);
  filtered_epoch_ = epoch_;
  filtered_prefs_ = prefs;
  filtered_key_ = search;
  filtered_filters_ = std::move(filters);
  filtered_query_ = query;
  // A NUL ends each text of the index: a query holding one is matched row
  // by row.
  const bool indexed = !query.empty() && query.find('\0') == std::string::npos;
  // Also runs for a query with a NUL, so that Matches finds the row texts ready.
  if (!query.empty()) AlignSearchTexts(prefs);
  if (indexed) MarkLinks(query);
  if (narrowing && indexed) {
    std::erase_if(filtered_, [&](const db::Profile* p) {
      // The position is valid because narrowing requires an unchanged epoch, so the kept pointers
      // still belong to the present vector.
      return !RowHolds(static_cast<std::size_t>(p - profiles.data()), query);
    });
    return filtered_;
  }
  if (indexed) MarkRows(query);
  filtered_.clear();
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const db::Profile& p = profiles[i];
    if (indexed && !index_.row_hits[i]) continue;
    if (filter_group == "none") {
      if (p.group_id && !p.group_id->empty()) continue;
    } else if (!filter_group.empty() && p.group_id.value_or("") != filter_group) {
      continue;
    }
    // A row needs all the chosen tags, not just one; with none chosen each row passes.
    if (!std::all_of(filter_tags.begin(), filter_tags.end(),
                     [&](const std::string& wanted) { return HasTag(p.tags, wanted); })) {
      continue;
    }
    if (!query.empty() && !indexed && !Matches(query, p)) continue;
    filtered_.push_back(&p);
  }
  return filtered_;
}

std::vector<std::string> ProfilesPage::AllTags() const {
  std::vector<std::string> all;
  for (const auto& p : profiles) {
    for (auto& tag : UniqueTagsOf(p.tags)) all.push_back(std::move(tag));
  }
  // Tags were made unique only within each profile so far; this removes the repeats between
  // profiles.
  all = UniqueTags(all);
  std::sort(all.begin(), all.end());
  return all;
}

std::vector<TagUsage> ProfilesPage::TagUsages() const {
  // The map orders by label, so the usages come out sorted without a further step.
  std::map<std::string, std::int64_t> counts;
  for (const auto& p : profiles) {
    for (const auto& tag : UniqueTagsOf(p.tags)) ++counts[tag];
  }
  std::vector<TagUsage> out;
  for (auto& [label, count] : counts) out.push_back({label, count});
  return out;
}

}  // namespace wrenmoor::gui::profiles
