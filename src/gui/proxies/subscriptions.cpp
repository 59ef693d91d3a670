/*
 * Keeps the subscription records, a node cache for each subscription and the nodes dialog, and
 * carries out their actions through the subscription service. An action sets its busy mark, starts
 * a job that makes the service call, and leaves changes of state to the function the job returns.
 * Two counters guard against late answers: a cache's revision tells whether its nodes changed
 * during a load, and the dialog's generation tells whether it was closed or opened anew. After a
 * change, actions invalidate or reload what they touched instead of editing records in place.
 */
#include "gui/proxies/subscriptions.h"

#include <algorithm>
#include <cmath>

#include <re2/re2.h>

#include "appevents/events.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "gui/proxies/local_dates.h"
#include "services/subscription_service.h"

namespace wrenmoor::gui::proxies {
namespace {

// Gives a job without a service a failed result of the type it expects, so its completion goes
// through the ordinary error branch.
template <class T>
std::shared_ptr<base::Result<T>> NoService() {
  return std::make_shared<base::Result<T>>(base::Fail(base::Error::New("")));
}

bool Active(const db::SubscriptionNode& n) { return n.Status == db::kNodeActive; }

}  // namespace

std::string SubscriptionBytes(std::int64_t n) {
  if (n <= 0) return "0 B";
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  const double v = static_cast<double>(n);
  // The whole part of the base-1024 logarithm picks the unit: 1572864 gives 2 and prints as "1.50
  // MiB". Bytes and KiB are shown without decimals.
  int index = static_cast<int>(std::log(v) / std::log(1024.0));
  // TiB is the largest unit, so 2048 TiB stays "2048.00 TiB" instead of reading past the table.
  index = std::clamp(index, 0, 4);
  const double value = v / std::pow(1024.0, index);
  return base::Sprintf("%.*f %s", index < 2 ? 0 : 2, value, kUnits[index]);
}

std::string SubscriptionDate(const base::Time& t, std::string_view locale) {
  if (t.IsZero()) return "—";
  return FormatLocalSkeleton(t, "yMdjm", locale);
}

// Blank text gives the caller's fallback, while text that can't be read as a date gives a dash.
std::string SubscriptionStoredDate(std::string_view text, std::string_view fallback, std::string_view locale) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::string(fallback);
  if (auto parsed = base::ParseRFC3339(t)) return SubscriptionDate(*parsed, locale);
  // "2006-01-02 15:04:05" or "2006-01-02T15:04:05", read as UTC.
  static const RE2 plain(R"((\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2}))");
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The whole text must match, so anything before or after the date leads to the dash. The ranges
  // are checked because the pattern only fixes the number of digits.
  if (RE2::FullMatch(t, plain, &year, &month, &day, &hour, &minute, &second) && month >= 1 && month <= 12 && day >= 1 &&
      day <= 31 && hour < 24 && minute < 60 && second < 61) {
    return SubscriptionDate(base::Time::Date(year, month, day, hour, minute, second), locale);
  }
  return "—";
}

std::string SubscriptionDeleteMessage(const TabEnv& env, const db::SubscriptionDeleteResult& r) {
  std::string text = env.Text("subscriptionsDeleteNodesResult",
                              {{"nodes", r.NodesDeleted}, {"proxies", r.ProxiesDeleted}, {"kept", r.ProxiesKept}});
  if (r.KeptProxyNames.empty()) return text;
  // Names at most three proxies: five kept ones A to E read "A, B, C…", and exactly three get no
  // ellipsis.
  std::vector<std::string> names(r.KeptProxyNames.begin(),
                                 r.KeptProxyNames.begin() + std::min<std::size_t>(3, r.KeptProxyNames.size()));
  std::string joined = base::Join(names, ", ");
  if (r.KeptProxyNames.size() >= 4) joined += "…";
  return text + env.Text("subscriptionsKeptProxyNames", {{"names", joined}});
}

SubscriptionsState::SubscriptionsState(const TabEnv* env) : form(env), env_(env) {
  // Deletion goes through a replaceable function. It captures `env` and not this object, so `env`
  // must outlive each copy of it.
  deleteMissing = [env](const std::string& id,
                        const std::vector<std::string>& ids) -> base::Result<db::SubscriptionDeleteResult> {
    if (!env->subscription) return base::Fail(base::Error::New(""));
    return env->subscription->DeleteMissingNodes(id, ids);
  };
}

void SubscriptionsState::Failed(const base::Error& e, std::string_view fallback) {
  env_->Notify("error", env_->ErrorText(e, fallback.empty() ? env_->Text("subscriptionsInvalidResponse") : fallback));
}

void SubscriptionsState::Frame() {
  // Load sets `started` before its job runs, so later frames don't start another load, even when
  // the first one failed.
  if (!started) Load(false);
}

// Creates the cache on first use, so callers that must not create one search `caches` themselves.
// The reference lasts until Load drops the entry.
SubscriptionNodeCache& SubscriptionsState::Cache(const std::string& id) {
  auto& slot = caches[id];
  if (!slot) slot = std::make_shared<SubscriptionNodeCache>();
  return *slot;
}

// The pointer leads into `records` and is void once a load replaces the list.
const db::ProxySubscription* SubscriptionsState::Record(const std::string& id) const {
  for (const auto& r : records) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

void SubscriptionsState::Load(bool force) {
  if (loading) {
    // However many forced calls arrive during a load, they add up to one more load after it, which
    // then sees the changes that prompted them.
    if (force) loadAgain = true;
    return;
  }
  if (ready && !force) return;
  started = true;
  loading = true;
  err.clear();
  services::SubscriptionService* service = env_->subscription;
  env_->jobs->Start([this, service]() -> std::function<void()> {
    auto result = service
                      ? std::make_shared<base::Result<std::vector<db::ProxySubscription>>>(service->ListSubscriptions())
                      : NoService<std::vector<db::ProxySubscription>>();
    return [this, result] {
      loading = false;
      if (!*result) {
        err = env_->ErrorText(result->error());
        Failed(result->error(), "");
      } else {
        records = std::move(**result);
        ready = true;
        // Needs the new records in place, since Record searches them. Dropping a cache also makes
        // a node load still running for it end without effect.
        std::erase_if(caches, [&](const auto& entry) { return Record(entry.first) == nullptr; });
        if (nodes.open && Record(nodes.sourceID) == nullptr) CloseNodes();
      }
      // Runs after failure as well; `loading` is already false, so this call really starts a job.
      if (loadAgain) {
        loadAgain = false;
        Load(true);
      }
    };
  });
}

void SubscriptionsState::LoadNodes(const std::string& id, bool force) {
  SubscriptionNodeCache& cache = Cache(id);
  if (cache.loading) {
    if (force) cache.again = true;
    return;
  }
  if (cache.ready && !cache.stale && !force) return;
  cache.loading = true;
  cache.err.clear();
  // Remembered so that the completion can tell whether an event or invalidation changed the cache
  // during the query.
  const std::uint64_t revision = cache.revision;
  // A weak pointer lets the cache go while the job runs. The completion also compares it with the
  // map's entry, so an answer can't reach a newer cache made for the same id.
  std::weak_ptr<SubscriptionNodeCache> weak = caches[id];
  services::SubscriptionService* service = env_->subscription;
  env_->jobs->Start([this, service, id, revision, weak]() -> std::function<void()> {
    auto result = service ? std::make_shared<base::Result<std::vector<db::SubscriptionNode>>>(service->ListNodes(id))
                          : NoService<std::vector<db::SubscriptionNode>>();
    return [this, id, revision, weak, result] {
      const auto held = weak.lock();
      const auto it = caches.find(id);
      if (!held || it == caches.end() || it->second != held) return;
      SubscriptionNodeCache& c = *held;
      c.loading = false;
      if (!*result) {
        // The nodes loaded earlier stay. The error text also keeps NodesFrame from starting the
        // same load again on every frame.
        c.err = env_->ErrorText(result->error());
      } else if (c.revision == revision) {
        // The revision is the one the query began with, so the answer may replace the nodes.
        // Raising it afterwards makes Derive rebuild its list.
        c.nodes = std::move(**result);
        c.ready = true;
        c.stale = false;
        ++c.revision;
      } else if (c.stale) {
        // The revision moved during the query, so the answer may be older than the cache and is
        // dropped. If the cache was invalidated, the nodes are read again at once.
        c.again = true;
      }
      if (c.again) {
        c.again = false;
        LoadNodes(id, true);
      }
    };
  });
}

void SubscriptionsState::Invalidate(const std::string& id) {
  const auto it = caches.find(id);
  if (it == caches.end() || !it->second) return;
  SubscriptionNodeCache& c = *it->second;
  // Marks the nodes as outdated but leaves them on display. With a load begun at revision 4, this
  // makes it 5, so that answer is dropped and `again` starts a fresh query.
  ++c.revision;
  c.stale = true;
  if (c.loading) c.again = true;
}

void SubscriptionsState::HandleEvent(std::string_view name, const std::any& payload) {
  if (name == appevents::kSubscriptionsChanged) {
    if (const auto* id = std::any_cast<std::string>(&payload)) {
      // A string payload names the one subscription that changed; any other payload counts as a
      // change to all of them.
      Invalidate(*id);
    } else {
      for (const auto& [id, cache] : caches) Invalidate(id);
    }
    // Before the first successful load there is no list to renew, so the event starts none.
    if (ready) Load(true);
    return;
  }
  if (name != appevents::kSubscriptionProbeProgress) return;
  const auto* item = std::any_cast<services::SubscriptionProbeItem>(&payload);
  if (!item) return;
  if (nodes.open && nodes.sourceID == item->SubscriptionID) {
    // Keeps the progress from running backwards when a smaller count arrives after a larger one.
    nodes.done = std::max(nodes.done, item->Completed);
    nodes.total = item->Total;
    nodes.testing.erase(item->NodeID);
  }
  const auto it = caches.find(item->SubscriptionID);
  if (it == caches.end() || !it->second) return;
  SubscriptionNodeCache& c = *it->second;
  // Raised so that Derive shows the new values and a node load already under way can't overwrite
  // them with older ones.
  ++c.revision;
  if (db::SubscriptionNode* n = c.Find(item->NodeID)) {
    n->LatencyMs = item->LatencyMs;
    n->DownloadMbps = item->DownloadMbps;
    n->TestError = item->Error;
    // Other statuses, such as "cancelled", leave the result of the last finished test in place.
    if (item->Status == "ok" || item->Status == "fail") n->LastStatus = item->Status;
  }
  c.stale = false;
  c.err.clear();
}

void SubscriptionsState::Refresh(const std::string& id) {
  if (refreshing.contains(id)) return;
  refreshing.insert(id);
  services::SubscriptionService* service = env_->subscription;
  env_->jobs->Start([this, service, id]() -> std::function<void()> {
    auto result = service ? std::make_shared<base::Result<db::ProxySubscription>>(service->RefreshSubscription(id))
                          : NoService<db::ProxySubscription>();
    return [this, id, result] {
      refreshing.erase(id);
      // Done after a failure too, as is the reload below, so both the nodes and the record are
      // read again whatever the outcome.
      Invalidate(id);
      if (!*result) {
        Failed(result->error(), env_->Text("subscriptionsRefreshFailed"));
      } else {
        env_->Notify("success", env_->Text("subscriptionsRefreshed"));
      }
      Load(true);
      env_->reload_library();
    };
  });
}

void SubscriptionsState::ToggleSchedule(const db::ProxySubscription& record) {
  // Without a positive interval there is no schedule to switch. The set stops a second click from
  // sending another save while the first is running.
  if (scheduling.contains(record.ID) || record.RefreshIntervalMinutes <= 0) return;
  scheduling.insert(record.ID);
  // Only the copy is flipped. The list changes through the reload after a successful save, so a
  // failed one leaves the old state showing.
  db::ProxySubscription copy = record;
  copy.Enabled = !copy.Enabled;
  services::SubscriptionService* service = env_->subscription;
  env_->jobs->Start([this, service, copy]() -> std::function<void()> {
    auto result = service ? std::make_shared<base::Result<db::ProxySubscription>>(service->SaveSubscription(copy))
                          : NoService<db::ProxySubscription>();
    return [this, id = copy.ID, result] {
      scheduling.erase(id);
      if (!*result) {
        Failed(result->error(), "");
        return;
      }
      Load(true);
    };
  });
}

void SubscriptionsState::AskRemove(const std::string& id) {
  // Keeps `deleteID` on the subscription being deleted, so that a failure reopens the question for
  // the same one.
  if (deleting) return;
  deleteID = id;
  deleteOpen = true;
}

void SubscriptionsState::Remove() {
  if (deleting) return;
  deleting = true;
  services::SubscriptionService* service = env_->subscription;
  env_->jobs->Start([this, service, id = deleteID]() -> std::function<void()> {
    auto e = std::make_shared<base::Error>(service ? service->DeleteSubscription(id) : base::Error::New(""));
    return [this, e] {
      deleting = false;
      if (*e) {
        // Opens the question again if it was closed during the deletion, so the user can retry.
        deleteOpen = true;
        Failed(*e, "");
        return;
      }
      deleteOpen = false;
      env_->Notify("success", env_->Text("subscriptionsDeleted"));
      Load(true);
      env_->reload_library();
    };
  });
}

// ---- the nodes dialog ----

void SubscriptionsState::OpenNodes(const std::string& id) {
  if (nodes.open) CloseNodes();
  // Read after CloseNodes and carried over the reset, because a fresh state starts at 0 and could
  // match an old job. From an open dialog at 4, closing gives 5 and opening 6, so answers meant
  // for 4 are ignored.
  const std::uint64_t generation = nodes.generation + 1;
  nodes = SubscriptionNodes{};
  nodes.open = true;
  nodes.sourceID = id;
  nodes.generation = generation;
}

void SubscriptionsState::CloseNodes() {
  nodes.open = false;
  // From here on, completions of the dialog's jobs no longer count as current.
  ++nodes.generation;
  if (nodes.sourceID.empty() || !env_->subscription) return;
  services::SubscriptionService* service = env_->subscription;
  env_->jobs->Start([service, id = nodes.sourceID]() -> std::function<void()> {
    service->CancelTests(id);
    return [] {};
  });
}

// Returns whether the dialog is still to be drawn; a dialog whose subscription has vanished from
// the records is closed first.
bool SubscriptionsState::NodesFrame() {
  if (!nodes.open) return false;
  if (Record(nodes.sourceID) == nullptr) {
    CloseNodes();
    return false;
  }
  SubscriptionNodeCache& cache = Cache(nodes.sourceID);
  // The first call only asks for another frame, so the dialog appears before the node load begins.
  if (!nodes.painted) {
    nodes.painted = true;
    env_->redraw_after(std::chrono::milliseconds(1));
    return true;
  }
  // A failed load isn't repeated from here while its error stands; a forced load or a probe event
  // clears it.
  if ((!cache.ready || cache.stale) && !cache.loading && cache.err.empty()) LoadNodes(nodes.sourceID, false);
  return true;
}

// Collects ids in cache order: every node with `all`, just `node` when one is given, otherwise the
// selection. `keep` applies in each case, so a selected node of the wrong status is left out.
std::vector<std::string> SubscriptionsState::Pick(const std::string& node, bool all,
                                                  const std::function<bool(const db::SubscriptionNode&)>& keep) {
  std::vector<std::string> ids;
  const auto it = caches.find(nodes.sourceID);
  if (it == caches.end() || !it->second) return ids;
  for (const db::SubscriptionNode& n : it->second->nodes) {
    if (!keep(n)) continue;
    if (all || (node.empty() ? nodes.selected.contains(n.ID) : n.ID == node)) ids.push_back(n.ID);
  }
  return ids;
}

// Counts over the whole cache and not the filtered list, so selected nodes hidden by the filter
// are included, just as Pick includes them.
std::size_t SubscriptionsState::SelectedActive() const {
  const auto it = caches.find(nodes.sourceID);
  if (it == caches.end() || !it->second) return 0;
  return std::ranges::count_if(it->second->nodes,
                               [&](const auto& n) { return Active(n) && nodes.selected.contains(n.ID); });
}

// Uses the same condition as ImportNodes, so the count matches what an import of the selection
// would send.
std::size_t SubscriptionsState::SelectedImportable() const {
  const auto it = caches.find(nodes.sourceID);
  if (it == caches.end() || !it->second) return 0;
  return std::ranges::count_if(it->second->nodes, [&](const auto& n) {
    return Active(n) && n.ImportedProxyID.empty() && nodes.selected.contains(n.ID);
  });
}

std::size_t SubscriptionsState::SelectedMissing() const {
  const auto it = caches.find(nodes.sourceID);
  if (it == caches.end() || !it->second) return 0;
  return std::ranges::count_if(
      it->second->nodes, [&](const auto& n) { return n.Status == db::kNodeMissing && nodes.selected.contains(n.ID); });
}

std::size_t SubscriptionsState::Missing() const {
  const auto it = caches.find(nodes.sourceID);
  if (it == caches.end() || !it->second) return 0;
  return std::ranges::count_if(it->second->nodes, [](const auto& n) { return n.Status == db::kNodeMissing; });
}

void SubscriptionsState::ConfirmMissingDeletion(const std::string& node, bool all) {
  if (!nodes.busy.empty()) return;
  auto ids = Pick(node, all, [](const db::SubscriptionNode& n) { return n.Status == db::kNodeMissing; });
  if (ids.empty()) return;
  // The ids are fixed when the question is asked, so the deletion covers exactly these even if the
  // selection or the cache changes before the answer.
  nodes.deleteIDs = std::move(ids);
  nodes.deleteAll = all;
  nodes.deleteOpen = true;
}

void SubscriptionsState::DeleteMissingNodes() {
  if (!nodes.busy.empty() || nodes.deleteIDs.empty()) return;
  nodes.busy = "delete";
  const std::string source = nodes.sourceID;
  const std::uint64_t generation = nodes.generation;
  // The job gets its own copy of the function and doesn't read the member while it runs.
  DeleteMissing remove = deleteMissing;
  env_->jobs->Start([this, remove, source, generation, ids = nodes.deleteIDs]() -> std::function<void()> {
    auto result = std::make_shared<base::Result<db::SubscriptionDeleteResult>>(remove(source, ids));
    return [this, source, generation, result] {
      // A dialog opened since then may have a busy mark of its own, so only the one that started
      // the job is cleared or changed. An error is reported in either case.
      const bool current = nodes.open && nodes.generation == generation;
      if (current) nodes.busy.clear();
      if (!*result) {
        if (current) nodes.deleteOpen = true;
        Failed(result->error(), "");
        return;
      }
      if (current && nodes.sourceID == source) {
        for (const std::string& id : (*result)->DeletedNodeIDs) nodes.selected.erase(id);
        nodes.deleteOpen = false;
        nodes.deleteIDs.clear();
      }
      // The nodes are gone whether or not the dialog is still open, so the cache, the records and
      // the library are renewed regardless.
      Invalidate(source);
      env_->Notify("success", SubscriptionDeleteMessage(*env_, **result));
      LoadNodes(source, true);
      Load(true);
      env_->reload_library();
    };
  });
}

// With an empty `node` the selected active nodes are tested. `mode` also becomes the busy mark,
// and WatchTests keeps going only for "connect" and "speed".
void SubscriptionsState::TestNodes(const std::string& mode, const std::string& node) {
  if (!nodes.busy.empty()) return;
  auto ids = Pick(node, false, Active);
  if (ids.empty()) return;
  nodes.busy = mode;
  nodes.done = 0;
  // Lets the progress start at 0 of the number sent; probe events later bring their own total.
  nodes.total = static_cast<int>(ids.size());
  nodes.testing = std::set<std::string>(ids.begin(), ids.end());
  const std::string source = nodes.sourceID;
  const std::uint64_t generation = nodes.generation;
  WatchTests(source, generation);
  services::SubscriptionService* service = env_->subscription;
  env_->jobs->Start([this, service, source, generation, ids, mode]() -> std::function<void()> {
    auto result = service ? std::make_shared<base::Result<std::vector<services::SubscriptionProbeItem>>>(
                                service->TestSelected(source, ids, mode))
                          : NoService<std::vector<services::SubscriptionProbeItem>>();
    return [this, source, generation, result] {
      // After a close nothing is reported: CloseNodes has already asked for the tests to be
      // cancelled, and probe events update the cache on their own.
      if (!nodes.open || nodes.generation != generation) return;
      nodes.testing.clear();
      nodes.busy.clear();
      if (!*result) {
        Failed(result->error(), "");
        return;
      }
      int ok = 0;
      bool stopped = false;
      for (const auto& item : **result) {
        ok += item.Status == "ok" ? 1 : 0;
        // One cancelled node is enough to report the whole run as stopped, without counts.
        stopped = stopped || item.Status == "cancelled";
      }
      if (stopped) {
        env_->Notify("success", env_->Text("subscriptionsStopped"));
      } else {
        const std::string text =
            env_->Text("subscriptionsTestsComplete", {{"ok", ok}, {"total", static_cast<int>((*result)->size())}});
        // A run counts as failed only when no node passed: 3 of 10 is a success message, 0 of 10
        // an error.
        env_->Notify(ok > 0 ? "success" : "error", text);
      }
      LoadNodes(source, true);
    };
  });
}

// Only asks the service to cancel. The busy mark and the nodes under test are cleared when the
// TestNodes job comes back.
void SubscriptionsState::StopTests() {
  if (nodes.sourceID.empty() || !env_->subscription) return;
  services::SubscriptionService* service = env_->subscription;
  env_->jobs->Start([service, id = nodes.sourceID]() -> std::function<void()> {
    service->CancelTests(id);
    return [] {};
  });
}

// Checks once per interval and starts its own next timer while tests run and the tab is shown.
// When the tab is hidden it closes the dialog, which cancels the tests. Without a timer function
// in `env_` there is no watch.
void SubscriptionsState::WatchTests(const std::string& source, std::uint64_t generation) {
  if (!env_->after) return;
  env_->after(kTestWatch, [this, source, generation] {
    // A timer left from an earlier dialog ends here, so it can't close one opened later for the
    // same subscription.
    if (!nodes.open || nodes.sourceID != source || nodes.generation != generation) return;
    if (nodes.busy != "connect" && nodes.busy != "speed") return;
    if (env_->subscriptions_shown()) {
      WatchTests(source, generation);
    } else {
      CloseNodes();
    }
  });
}

void SubscriptionsState::ImportNodes(const std::string& node) {
  if (!nodes.busy.empty()) return;
  auto ids = Pick(node, false, [](const db::SubscriptionNode& n) { return Active(n) && n.ImportedProxyID.empty(); });
  if (ids.empty()) return;
  nodes.busy = "import";
  const std::string source = nodes.sourceID;
  const std::uint64_t generation = nodes.generation;
  services::SubscriptionService* service = env_->subscription;
  env_->jobs->Start([this, service, source, generation, ids]() -> std::function<void()> {
    auto result =
        service ? std::make_shared<base::Result<db::SubscriptionImportResult>>(service->ImportSelected(source, ids))
                : NoService<db::SubscriptionImportResult>();
    return [this, source, generation, result] {
      // Comes before the dialog check, because imported proxies belong in the library even if the
      // dialog was closed meanwhile.
      if (*result) env_->reload_library();
      if (!nodes.open || nodes.generation != generation) return;
      nodes.busy.clear();
      if (!*result) {
        Failed(result->error(), "");
        return;
      }
      env_->Notify("success", env_->Text("subscriptionsImportResult",
                                         {{"imported", (*result)->Imported}, {"skipped", (*result)->Skipped}}));
      LoadNodes(source, true);
      Load(true);
    };
  });
}

}  // namespace wrenmoor::gui::proxies
