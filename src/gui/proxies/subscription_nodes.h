// The node cache of one subscription and the nodes dialog's own state: the
// filters, the eight sort keys, the selection and the filtered list, which
// is rebuilt only when the filter and sort key, the language or the cache's
// revision changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/subscription.h"
#include "gui/proxies/collator.h"

namespace wrenmoor::gui::proxies {

struct SubscriptionNodeCache {
  std::vector<db::SubscriptionNode> nodes;
  bool ready = false;
  bool loading = false;
  bool stale = false;
  bool again = false;
  std::string err;
  std::uint64_t revision = 0;

  // The node of `id`, null when the list has none. Found through `index`,
  // made again whenever it no longer matches the list.
  db::SubscriptionNode* Find(const std::string& id);
  std::unordered_map<std::string, std::size_t> index;  // id -> place in `nodes`
};

// The state filter: "ok", "new", "fail", "idle", "missing", "imported";
// any other value passes every node.
bool SubscriptionNodeMatches(std::string_view search, std::string_view protocol, std::string_view state,
                             const db::SubscriptionNode& node);

// The sort keys "name", "protocol", "host", "ip", "latency", "speed",
// "status" and "imported"; any other key sorts by name.
int SubscriptionNodeCompare(std::string_view key, bool descending, const Collator& collator,
                            const db::SubscriptionNode& a, const db::SubscriptionNode& b);

// The status word a node sorts by: "missing", the last status, or "idle".
std::string SubscriptionNodeStatusWord(const db::SubscriptionNode& node);

struct TableSort {
  std::string key;
  bool descending = false;
};

struct SubscriptionNodes {
  // A header click on `key`: the same key flips the direction, a new key
  // starts ascending (speed is turned to descending by Derive).
  void ClickHeader(const std::string& key);
  // Brings `filtered` and `protocols` up to date with the cache.
  void Derive(const SubscriptionNodeCache& cache, std::string_view backend_language);
  // Selects every filtered node, or unselects them when all were selected.
  void ToggleFiltered();
  // "all", "some" or "none" of the filtered nodes are selected.
  std::string FilteredSelection() const;

  bool open = false;
  bool painted = false;
  std::string sourceID;
  std::uint64_t generation = 0;
  std::set<std::string> selected;
  std::set<std::string> testing;
  std::string busy;  // "", "connect", "speed", "import" or "delete"
  int done = 0;
  int total = 0;
  std::string search;
  std::string protocol = "all";
  std::string state = "all";
  std::string sort = "name";
  bool descending = false;
  std::optional<TableSort> tableSort;
  // Set when the filter or sort key changed: the table goes back to its top.
  bool scrollToTop = false;
  std::string derivedKey;
  std::uint64_t revision = 0;
  std::vector<db::SubscriptionNode> filtered;
  std::vector<std::string> protocols;
  bool deleteOpen = false;
  bool deleteAll = false;
  std::vector<std::string> deleteIDs;
};

}  // namespace wrenmoor::gui::proxies
