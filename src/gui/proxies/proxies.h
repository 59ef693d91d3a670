// The proxies page's library: the saved proxies with their profile counts,
// the test state per proxy and the remembered results of the last good
// tests, the search, filter and sort rules, single and batch tests (at most
// five in flight), deletes, the bulk import dialog's state, exports and link
// copies. Everything here runs on the GUI event loop; service calls run as
// background jobs whose completions come back to it, and a completion whose
// guard has moved (the revision of a load, the serial of a test) is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/proxy.h"
#include "gui/proxies/env.h"
#include "services/proxy_service.h"

namespace wrenmoor::gui::proxies {

class ProxyEditor;

// One row of the protocol table: value, label and default port.
struct ProxyProtocol {
  std::string_view value;
  std::string_view label;
  std::int64_t port;
};
extern const ProxyProtocol kProxyProtocols[14];
// The row of `value`, or none.
const ProxyProtocol* FindProxyProtocol(std::string_view value);

struct ProxyLibraryTest {
  std::string state;  // "testing", "ok", "fail" or "idle"
  std::string err;    // short label of a failed test
  bool operator==(const ProxyLibraryTest&) const = default;
};

// The bulk import dialog.
struct ProxyImportState {
  bool open = false;
  bool busy = false;
  bool picking = false;
  std::string format = "lines";  // "lines" or "json"
  std::string text;
  std::string path;
  std::optional<services::ImportProxiesResult> result;

  // The input of the current format is blank.
  bool Empty() const;
};

// The given ids and every proxy that reaches one of them through its
// upstream chain (cycles end).
std::set<std::string> ProxyLibraryDependents(const std::vector<db::Proxy>& proxies, const std::set<std::string>& ids);

// "Subscription · name · Removed", or "Manual".
std::string ProxyLibrarySource(const db::Proxy& proxy);

// The short label of a failed test; `unreachable` is the interface's word.
std::string ProxyLibraryError(const base::Error& err, std::string_view unreachable);

// Whether two records differ in a field that makes their tests stale.
bool ConnectionChanged(const db::Proxy& a, const db::Proxy& b);

class ProxiesPage {
 public:
  explicit ProxiesPage(PageEnv env);
  ~ProxiesPage();
  ProxiesPage(const ProxiesPage&) = delete;
  ProxiesPage& operator=(const ProxiesPage&) = delete;

  const PageEnv& env() const { return env_; }
  PageEnv& env() { return env_; }
  // The proxy editor the page opens (the application's one).
  void SetEditor(ProxyEditor* editor) { editor_ = editor; }

  // Loading.
  void Load(bool refresh);
  void Reload() { Load(false); }
  // The proxy editor's completion after a save.
  void Saved(const db::Proxy& proxy);
  // The first draw: the first load starts.
  void FirstDraw();
  // "subscriptions:changed" arrived (on the event loop).
  void SubscriptionsChanged() { Reload(); }

  // Tests. `done(ok, finished, text)` is called exactly once.
  using TestDone = std::function<void(bool ok, bool finished, const std::string& text)>;
  void Test(const db::Proxy& proxy, TestDone done);
  void TestOne(const db::Proxy& proxy);
  void TestMany(std::vector<db::Proxy> proxies, bool all);

  // Deletes.
  void Remove(std::vector<std::string> ids);
  void ConfirmDelete() { Remove({delete_id}); }
  void ConfirmBatchDelete() { Remove(SelectedIDs()); }

  // The editor for a new proxy, or for a copy of a listed one.
  void Create();
  void Edit(const db::Proxy& proxy);

  // The library's rules.
  std::vector<const db::Proxy*> Filtered();
  std::int64_t Latency(const db::Proxy& proxy) const;
  // "fail" for a node gone from its subscription, else the test state
  // unless idle, else the stored status; "idle" when empty.
  std::string Status(const db::Proxy& proxy) const;
  // The remembered result of the last good test; none while idle.
  const ProxyTestResult* Remembered(const db::Proxy& proxy) const;
  bool TestRunning(const std::string& id) const { return requests.contains(id); }
  void Invalidate(const std::set<std::string>& ids);
  // The selected ids in list order; one id flipped.
  std::vector<std::string> SelectedIDs() const;
  void Toggle(const std::string& id);
  // The filter signature check of a frame: a change returns to page 1 and
  // clears the selection.
  void SyncScope();
  // A sort picked in the table: a new "traffic" sort starts descending.
  void SyncSort(const std::string& key, bool descending);
  // The distinct protocols and subscription sources for the filter
  // selects: (value, label).
  std::vector<std::pair<std::string, std::string>> ProtocolOptions() const;
  std::vector<std::pair<std::string, std::string>> SourceOptions() const;
  void ClearFilters();

  // Import, export and copies.
  void OpenImport();
  void Pick();
  void ImportProxies();
  void CopyURI(const std::string& id);
  void Export(const std::string& format);

  // State (fields as the page keeps them).
  std::vector<db::Proxy> proxies;
  std::map<std::string, std::int64_t> counts;
  bool loaded = false;
  bool loading = false;
  bool refreshing = false;
  bool reload_pending = false;
  bool fetching = false;
  bool watching = false;
  std::string err;
  std::string search;
  std::string protocol = "all";
  std::string source = "all";
  std::string scope;
  int page = 1;
  std::set<std::string> selected;
  std::string sort_key;
  bool sort_desc = false;
  std::map<std::string, ProxyLibraryTest> tests;
  std::map<std::string, std::uint64_t> requests;
  std::uint64_t serial = 0;
  std::uint64_t revision = 0;
  bool testing = false;
  bool deleting = false;
  bool test_all = false;
  int test_done = 0;
  int test_total = 0;
  bool delete_open = false;
  bool batch_delete = false;
  std::string delete_id;
  ProxyImportState importer;

 private:
  struct Batch;
  struct SortCache;
  void ApplyLoad(std::uint64_t started,
                 base::Result<std::pair<std::vector<db::Proxy>, std::map<std::string, std::int64_t>>> data);
  void Step(const std::shared_ptr<Batch>& batch);
  // The rules above over the proxy's test entry (null when it has none).
  const ProxyLibraryTest* TestOf(const db::Proxy& proxy) const;
  static std::string_view StatusOf(const db::Proxy& proxy, const ProxyLibraryTest* test);
  const ProxyTestResult* RememberedOf(const db::Proxy& proxy, const ProxyLibraryTest* test) const;
  std::int64_t LatencyOf(const db::Proxy& proxy, const ProxyLibraryTest* test) const;
  // The search text of the proxy at `index` in the list.
  const std::string& Haystack(std::size_t index, const db::Proxy& proxy);

  PageEnv env_;
  ProxyEditor* editor_ = nullptr;
  std::unique_ptr<SortCache> cache_;
};

}  // namespace wrenmoor::gui::proxies
