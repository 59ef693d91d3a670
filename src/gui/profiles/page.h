// The profile list's state and rules, without the toolkit: the background
// loads of profiles, proxies and groups under their stale guards, the polls
// of running states, live traffic and stored totals, the application events,
// the actions on one profile or on the selection, and the filters. Every
// member is read and written on the event loop; service calls run as jobs
// of the environment's runner on copies of the records they need.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/group.h"
#include "db/profile.h"
#include "db/proxy.h"
#include "gui/profiles/env.h"
#include "gui/profiles/filters.h"
#include "gui/profiles/fingerprint_summary.h"
#include "gui/profiles/launch_queue.h"
#include "gui/profiles/tag_pickers.h"
#include "services/larkspire_runtime.h"

namespace wrenmoor::gui::profiles {

// Transient row statuses.
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kChecking = "checking";
inline constexpr std::string_view kLaunching = "launching";
inline constexpr std::string_view kStopping = "stopping";
inline constexpr std::string_view kDeleting = "deleting";
inline constexpr std::string_view kDuplicating = "duplicating";

// Stored traffic of one profile for one proxy setup.
struct TrafficTotals {
  std::string signature;
  std::int64_t rx = 0;
  std::int64_t tx = 0;
  bool operator==(const TrafficTotals&) const = default;
};

// The last check of a profile that uses an inline proxy.
struct InlineProxyCheck {
  std::string signature;
  ProxyTestResult result;
};

// The same text for the same proxy setup (saved proxy, inline endpoint,
// kernel proxy chain), another for any change of it.
std::string TrafficSignature(const db::Profile& profile);
// As TrafficSignature without the saved proxy.
std::string InlineSignature(const db::Profile& profile);

class ProfilesPage {
 public:
  explicit ProfilesPage(PageEnv env);
  ~ProfilesPage();
  ProfilesPage(const ProfilesPage&) = delete;
  ProfilesPage& operator=(const ProfilesPage&) = delete;

  const PageEnv& env() const noexcept { return env_; }
  LaunchChecks& launch() noexcept { return *launch_; }

  // --- State, loading and polling ---

  // A non-empty status is set, an empty one cleared; either way the
  // profile's revision moves on.
  void SetStatus(const std::string& id, std::string_view status);
  // `refresh`: asked for by the user (busy button, a success toast).
  void Load(bool refresh);
  void ReloadGroups();
  void ApplyGroups(std::vector<db::Group> list, std::uint64_t revision);
  void ReloadProxies();
  // Running states of the idle, supported profiles, at most every 2.5 s.
  void PollRunningStates();
  // Once per frame while the page is shown: running states, live traffic
  // every second, stored totals 800 ms after a stop, the next frame in 1 s.
  void Poll();
  void RefreshTotals(const db::Profile& profile);
  // The stored totals of the visible rows whose proxy setup changed since
  // they were last asked for.
  void RefreshVisibleTotals(const std::vector<const db::Profile*>& rows);
  // The launch queue's callbacks.
  void Launched(const std::string& id, const std::string& warning);
  void Restored(const std::string& id);
  // "groups:changed", "proxies:changed", "subscriptions:changed".
  void ApplyEvent(std::string_view name);
  // The tray panel was attached: states at once, a first load if none ran.
  void TrayAttached();

  // --- Actions ---

  struct EditCheck {
    const db::Profile* profile = nullptr;
    bool allowed = false;
  };
  // A profile may be edited unless it is busy (queued, checking, stopping,
  // launching, or stored running without another transient status).
  EditCheck CanEdit(std::string_view id, bool notify);
  bool Busy(const db::Profile& profile) const;
  // Inline edits: each changes only its one field of the stored profile.
  void UpdateName(const std::string& id, std::string name);
  void UpdateNotes(const std::string& id, std::string notes);
  void UpdateGroup(const std::string& id, std::optional<std::string> group_id);
  // None clears the saved proxy and the inline endpoint.
  void UpdateProxy(const std::string& id, std::optional<std::string> proxy_id);
  void UpdateTags(const std::string& id, std::vector<std::string> tags, std::function<void(base::Error)> done);
  void DeleteTag(const std::string& tag, std::function<void(base::Error)> done);
  void LaunchOne(const std::string& id);
  void Stop(const std::string& id);
  void Duplicate(const std::string& id);
  void Remove(const std::string& id);
  void CheckProxy(const std::string& id);
  void ExportConfiguration(const std::string& id);
  void Edit(const std::string& id);
  // The selected rows of the visible page.
  void BatchLaunch(const std::vector<const db::Profile*>& rows);
  void BatchStop(const std::vector<const db::Profile*>& rows);
  // Every selected profile that may be edited.
  void BatchRemove();

  // --- Kernel checks and filters ---

  // The profile's kernel family has a binding.
  bool KernelSupported(const db::Profile& profile) const;
  // All groups, no group, then the groups by profile count and name.
  std::vector<GroupFilterChoice> GroupChoices(const std::vector<db::Group>& groups);
  // The profiles the filters keep, in list order; rebuilt only when the
  // list, the proxies, the groups, the preferences or a filter changed.
  const std::vector<const db::Profile*>& Filtered();
  bool Matches(std::string_view query, const db::Profile& profile) const;
  // How many profiles' search texts are made (a load makes them all).
  std::size_t search_texts_made() const;
  // The make-up the latest load made of `profile`, while the profile's
  // texts and the interface language are still those it was made from.
  const ProfileMakeup* LoadedMakeup(const db::Profile& profile) const;
  // What a load made of the profiles it listed (ListProfile of each), by
  // profile id.
  void SetListed(std::unordered_map<std::string, ListedProfile> listed) { listed_ = std::move(listed); }
  std::vector<std::string> AllTags() const;
  // The remembered checks of saved proxies, by proxy id.
  const std::map<std::string, ProxyTestResult>& ProxyTests() const;
  std::vector<TagUsage> TagUsages() const;

  db::Profile* Find(std::string_view id);
  // After any change of `profiles`, `proxies` or `groups` made from outside
  // (the filters' and search texts' caches follow).
  void Changed() { ++epoch_; }
  // Moves on with every change of the lists.
  std::uint64_t epoch() const noexcept { return epoch_; }

  // --- State (event loop) ---

  std::vector<db::Profile> profiles;
  std::map<std::string, db::Proxy> proxies;
  std::vector<db::Proxy> proxy_list;
  std::uint64_t proxy_revision = 0;
  std::map<std::string, db::Group> groups;
  std::vector<db::Group> group_list;
  std::uint64_t group_revision = 0;
  bool loaded = false;
  bool loading = false;
  bool refresh = false;
  std::string err;
  std::map<std::string, std::string> ui_status;
  std::map<std::string, std::uint64_t> revisions;
  std::string search;
  std::string filter_group;
  std::vector<std::string> filter_tags;
  TagEditor tag_editor;
  TagFilter tag_filter;
  TagManager tag_manager;
  bool group_filter_open = false;
  int page = 1;
  std::map<std::string, bool> selected;
  std::map<std::string, services::ProxyTrafficStats> traffic;
  std::map<std::string, TrafficTotals> totals;
  // The last ask for each profile's totals: only its answer is kept, so an
  // older reading that comes back late never replaces a newer one.
  struct TotalsAsk {
    std::string signature;
    std::uint64_t ticket = 0;
  };
  std::map<std::string, TotalsAsk> totals_fetched;
  std::map<std::string, InlineProxyCheck> inline_checks;
  std::set<std::string> proxy_checks;
  std::set<std::string> exports;
  std::set<std::string> was_running;
  std::optional<Clock::time_point> last_state_poll;  // none: poll at the next frame
  std::optional<Clock::time_point> last_traffic;
  bool state_polling = false;
  bool traffic_polling = false;
  std::set<std::string> busy_cells;

 private:
  std::string Failure(const base::Error& e, std::string_view fallback) const;
  void Failed(const base::Error& e, std::string_view fallback);
  void Save(const std::string& id, std::string success, std::string failure, std::function<void(db::Profile&)> change);
  void ReplaceRecord(db::Profile record);
  // A record changed in place: its search text is made again.
  void Touched(const std::string& id);
  void SetProxies(std::vector<db::Proxy> list);

  PageEnv env_;
  std::unique_ptr<LaunchBackend> own_backend_;
  std::unique_ptr<LaunchChecks> launch_;
  // Alive while the page is: completions of work that outlives it see it
  // gone and do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // Caches of the filters.
  std::uint64_t epoch_ = 1;
  std::uint64_t totals_tickets_ = 0;
  std::uint64_t filtered_epoch_ = 0;
  std::uint64_t filtered_prefs_ = 0;
  std::string filtered_key_;
  std::vector<const db::Profile*> filtered_;
  // The query and the group and tag filters the kept rows were filtered
  // with: a query that holds the previous one only narrows those rows.
  std::string filtered_query_;
  std::string filtered_filters_;
  // The search text of each profile, at its index in `profiles`, with the
  // id it was made for; none until made.
  struct SearchText {
    std::string id;
    std::optional<std::string> text;
  };
  mutable std::vector<SearchText> search_texts_;
  // What a search reads, made again after the list changed: every row's
  // search text and kernel family as stored laid end to end, each ended by
  // a NUL, so that one scan finds every row whose own texts hold the query;
  // and for the rows that name a saved proxy or a group, which of the
  // distinct proxies and groups they name, whose lower-cased texts are
  // searched once per query.
  struct SearchIndex {
    std::string texts;
    std::vector<std::size_t> ends;     // per row: one past its texts
    std::vector<std::uint32_t> proxy;  // per row: its proxy's slot + 1, 0 for none
    std::vector<std::uint32_t> group;  // per row: its group's slot + 1, 0 for none
    std::vector<std::string> proxy_ids;
    std::vector<std::string> proxy_texts;  // per proxy slot: name, host, check country and IP
    std::vector<std::string> group_texts;  // per group slot: the name
    std::uint64_t epoch = 0;
    std::uint64_t prefs = 0;
    // Scratch of one search: per row, per proxy and per group slot, whether
    // its texts hold the query.
    std::vector<char> row_hits;
    std::vector<char> proxy_hits;
    std::vector<char> group_hits;
  };
  SearchIndex index_;
  // Puts the search texts beside the rows again after the list changed
  // (rows added, removed or moved keep the texts made for them) and makes
  // the index anew; after a change of the preferences only the proxies'
  // texts.
  void AlignSearchTexts(std::uint64_t prefs);
  // Which proxy and group slots hold `query`.
  void MarkLinks(std::string_view query);
  // Whether row `at`'s texts, its proxy's or its group's hold `query`
  // (after MarkLinks of the same query).
  bool RowHolds(std::size_t at, std::string_view query) const;
  // Marks in `row_hits` every row whose texts, proxy's or group's hold
  // `query` (after MarkLinks of the same query).
  void MarkRows(std::string_view query);
  // Drops the search text made for `id`; made again when next read.
  void ForgetSearchText(std::string_view id);
  std::unordered_map<std::string, ListedProfile> listed_;
  GroupCollator collator_;
  mutable std::map<std::string, bool, std::less<>> supported_;
};

}  // namespace wrenmoor::gui::profiles
