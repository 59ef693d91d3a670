// The subscriptions tab of the proxies page: the subscription records, one
// node cache per subscription with a revision that node loads and the nodes
// dialog compare against, the two subscription events, the row actions
// (refresh, pause or resume, delete), the form and the nodes dialog's jobs
// (tests under a 250 ms watch, import, deletion of vanished nodes).
// Overlapping requests coalesce: one records load at a time with at most one
// forced follow-up, one node load per cache with at most one follow-up.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "db/subscription.h"
#include "gui/proxies/subscription_form.h"
#include "gui/proxies/subscription_nodes.h"
#include "gui/proxies/tab_env.h"

namespace wrenmoor::gui::proxies {

inline constexpr std::chrono::milliseconds kTestWatch{250};

// "0 B", "1023 B", "2 KiB", "5.00 MiB", … up to TiB.
std::string SubscriptionBytes(std::int64_t n);

// "—" for the zero time, else the local time by the skeleton "yMdjm".
std::string SubscriptionDate(const base::Time& t, std::string_view locale);
// A stored date text (RFC 3339, or "2006-01-02 15:04:05" or
// "2006-01-02T15:04:05" in UTC) as SubscriptionDate shows it; `fallback`
// for a blank text, "—" for one in none of the layouts.
std::string SubscriptionStoredDate(std::string_view text, std::string_view fallback, std::string_view locale);

// The delete-result toast: the three counts, then up to three kept names.
std::string SubscriptionDeleteMessage(const TabEnv& env, const db::SubscriptionDeleteResult& result);

class SubscriptionsState {
 public:
  using DeleteMissing = std::function<base::Result<db::SubscriptionDeleteResult>(
      const std::string& subscription, const std::vector<std::string>& nodes)>;

  explicit SubscriptionsState(const TabEnv* env);

  // At the start of every frame of the tab: the first records load.
  void Frame();
  void Load(bool force);
  void LoadNodes(const std::string& id, bool force);
  void Invalidate(const std::string& id);
  // "subscriptions:changed" (payload: the id as a string, or nothing) and
  // "subscription:probe-progress" (a SubscriptionProbeItem).
  void HandleEvent(std::string_view name, const std::any& payload);
  void Refresh(const std::string& id);
  void ToggleSchedule(const db::ProxySubscription& record);
  // The delete confirmation's confirm action (deletes `deleteID`).
  void Remove();
  void AskRemove(const std::string& id);

  // The cache of `id`, created empty on first use.
  SubscriptionNodeCache& Cache(const std::string& id);
  const db::ProxySubscription* Record(const std::string& id) const;

  // The nodes dialog.
  void OpenNodes(const std::string& id);
  void CloseNodes();
  void ConfirmMissingDeletion(const std::string& node, bool all);
  void DeleteMissingNodes();
  void TestNodes(const std::string& mode, const std::string& node);
  void StopTests();
  void WatchTests(const std::string& source, std::uint64_t generation);
  void ImportNodes(const std::string& node);
  // The dialog's per-frame rules: closes it when its subscription is gone,
  // starts the node load it needs; false when nothing is to be drawn.
  bool NodesFrame();

  // Counts for the dialog's buttons.
  std::size_t SelectedActive() const;
  std::size_t SelectedImportable() const;
  std::size_t SelectedMissing() const;
  std::size_t Missing() const;

  std::vector<db::ProxySubscription> records;
  bool started = false;
  bool ready = false;
  bool loading = false;
  bool loadAgain = false;
  std::string err;
  std::map<std::string, std::shared_ptr<SubscriptionNodeCache>> caches;
  std::set<std::string> refreshing;
  std::set<std::string> scheduling;
  SubscriptionForm form;
  bool deleteOpen = false;
  bool deleting = false;
  std::string deleteID;
  SubscriptionNodes nodes;
  DeleteMissing deleteMissing;

 private:
  // The source's nodes that pass `keep`, limited to `node` or, without
  // it, to the selection.
  std::vector<std::string> Pick(const std::string& node, bool all,
                                const std::function<bool(const db::SubscriptionNode&)>& keep);
  void Failed(const base::Error& err, std::string_view fallback);

  const TabEnv* env_;
};

}  // namespace wrenmoor::gui::proxies
