/*
 * Finds, filters, sorts and selects the nodes of one subscription for a dialog. A header click
 * only records the wanted sort; Derive later takes it over, filters the cached nodes, sorts them
 * by keys computed beforehand and keeps copies of the result. The selection is held by node id
 * apart from that list, so it outlives filter changes and loses an id only when the cache no
 * longer has it or it is unselected. Derive relies on the cache's revision being raised with every
 * change to its nodes, and the selection helpers work on the list it built last.
 */
#include "gui/proxies/subscription_nodes.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/strings.h"
#include "gui/proxies/display.h"

namespace wrenmoor::gui::proxies {

db::SubscriptionNode* SubscriptionNodeCache::Find(const std::string& id) {
  auto lookup = [&]() -> db::SubscriptionNode* {
    const auto it = index.find(id);
    // A place from an older index may lie past the end of a shrunken list or hold another node, so
    // both are checked before it is trusted.
    if (it == index.end() || it->second >= nodes.size() || nodes[it->second].ID != id) return nullptr;
    return &nodes[it->second];
  };
  if (db::SubscriptionNode* node = lookup()) return node;
  // Absent, or the list changed under the index.
  if (index.size() == nodes.size() && !index.contains(id)) {
    // With equal sizes and every entry leading to the node of its own id, the entries cover the
    // whole list, so the id is truly absent and no rebuild is needed.
    bool current = true;
    for (const auto& [key, at] : index) {
      if (at >= nodes.size() || nodes[at].ID != key) {
        current = false;
        break;
      }
    }
    if (current) return nullptr;
  }
  index.clear();
  // For a duplicate id emplace keeps the first place. The index is then smaller than the list, and
  // each miss rebuilds it.
  for (std::size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i].ID, i);
  return lookup();
}
namespace {

bool Imported(const db::SubscriptionNode& n) { return !n.ImportedProxyID.empty(); }
bool Active(const db::SubscriptionNode& n) { return n.Status == db::kNodeActive; }

// What one node compares by under one sort key, computed once per node.
struct NodeKeys {
  std::string name;   // the name's collation key
  std::string text;   // the key's text, collation key (ip, host, protocol, status)
  double number = 0;  // latency or speed
  bool imported = false;
};

enum class Kind { kName, kText, kLatency, kSpeed, kImported };

Kind KindOf(std::string_view key) {
  if (key == "ip" || key == "host" || key == "protocol" || key == "status") return Kind::kText;
  if (key == "latency") return Kind::kLatency;
  if (key == "speed") return Kind::kSpeed;
  if (key == "imported") return Kind::kImported;
  return Kind::kName;
}

// Fills the name and the one field its kind compares by; the others keep their defaults, which
// CompareKeys doesn't read for that kind.
NodeKeys KeysOf(std::string_view key, Kind kind, const Collator& collator, const db::SubscriptionNode& n) {
  NodeKeys k;
  k.name = collator.SortKey(n.Proxy.Name);
  switch (kind) {
    case Kind::kText:
      if (key == "ip") {
        k.text = collator.SortKey(n.Proxy.GeoIP);
      } else if (key == "host") {
        k.text = collator.SortKey(FormatProxyEndpoint(n.Proxy.Host, n.Proxy.Port));
      } else if (key == "protocol") {
        k.text = collator.SortKey(n.Proxy.Protocol);
      } else {
        k.text = collator.SortKey(SubscriptionNodeStatusWord(n));
      }
      break;
    case Kind::kLatency:
      k.number = static_cast<double>(n.LatencyMs);
      break;
    case Kind::kSpeed:
      k.number = n.DownloadMbps;
      break;
    case Kind::kImported:
      k.imported = Imported(n);
      break;
    case Kind::kName:
      break;
  }
  return k;
}

int Sign(int v) { return (v > 0) - (v < 0); }

// NaN counts as equal to NaN and below every number. With plain comparisons it would seem equal to
// everything, which breaks the strict ordering the sort requires.
int CompareNumbers(double x, double y) {
  const bool nx = std::isnan(x), ny = std::isnan(y);
  if (nx || ny) return nx == ny ? 0 : (nx ? -1 : 1);
  return (x > y) - (x < y);
}

// Negative puts `a` first. A latency or speed of 0 means untested and is settled before the
// direction is applied: descending speeds 5, 0, 90 give 90, 5, 0 and ascending ones 5, 90, 0.
int CompareKeys(Kind kind, bool descending, const NodeKeys& a, const NodeKeys& b) {
  const int by_name = Sign(a.name.compare(b.name));
  if (kind == Kind::kLatency || kind == Kind::kSpeed) {
    // Untested nodes last in both directions.
    const bool za = a.number == 0, zb = b.number == 0;
    if (za && zb) return by_name;
    if (za) return 1;
    if (zb) return -1;
  }
  int cmp = 0;
  switch (kind) {
    case Kind::kText:
      cmp = Sign(a.text.compare(b.text));
      break;
    case Kind::kLatency:
    case Kind::kSpeed:
      cmp = CompareNumbers(a.number, b.number);
      break;
    case Kind::kImported:
      cmp = static_cast<int>(a.imported) - static_cast<int>(b.imported);
      break;
    case Kind::kName:
      cmp = by_name;
      break;
  }
  if (descending) cmp = -cmp;
  // The name breaks ties after the negation, so equal nodes stand in ascending name order in both
  // directions.
  return cmp != 0 ? cmp : by_name;
}

// Only the haystack is lowered here; the caller must pass a needle already in lower case.
bool ContainsLower(std::string_view haystack, std::string_view needle) {
  return base::ToLower(haystack).find(needle) != std::string::npos;
}

}  // namespace

std::string SubscriptionNodeStatusWord(const db::SubscriptionNode& node) {
  if (node.Status == db::kNodeMissing) return "missing";
  const std::string_view last = base::TrimSpace(node.LastStatus);
  return last.empty() ? std::string("idle") : std::string(last);
}

bool SubscriptionNodeMatches(std::string_view search, std::string_view protocol, std::string_view state,
                             const db::SubscriptionNode& node) {
  const db::Proxy& p = node.Proxy;
  if (protocol != "all" && protocol != p.Protocol) return false;
  bool state_ok = true;
  if (state == "ok") {
    state_ok = Active(node) && node.LastStatus == "ok";
  } else if (state == "new") {
    state_ok = Active(node) && !Imported(node);
  } else if (state == "fail") {
    // Unlike "ok", this doesn't ask for an active node, so a missing node whose last test failed
    // passes too.
    state_ok = node.LastStatus == "fail";
  } else if (state == "idle") {
    state_ok = Active(node) && node.LastStatus.empty();
  } else if (state == "missing") {
    state_ok = node.Status == db::kNodeMissing;
  } else if (state == "imported") {
    state_ok = Imported(node);
  }
  if (!state_ok) return false;
  const std::string needle = base::ToLower(base::TrimSpace(search));
  if (needle.empty()) return true;
  for (std::string_view field :
       {std::string_view(p.Name), std::string_view(p.Host), std::string_view(p.Protocol), std::string_view(p.GeoIP),
        std::string_view(p.GeoCountryCode), std::string_view(p.GeoCountryName), std::string_view(p.GeoRegion),
        std::string_view(p.GeoCity)}) {
    if (ContainsLower(field, needle)) return true;
  }
  // The port is searched as decimal text, so "80" finds both 1080 and 8080.
  return std::to_string(p.Port).find(needle) != std::string::npos;
}

// Builds both nodes' keys on each call, which suits a single comparison; Derive sorts with keys
// made once per node.
int SubscriptionNodeCompare(std::string_view key, bool descending, const Collator& collator,
                            const db::SubscriptionNode& a, const db::SubscriptionNode& b) {
  const Kind kind = KindOf(key);
  return CompareKeys(kind, descending, KeysOf(key, kind, collator, a), KeysOf(key, kind, collator, b));
}

void SubscriptionNodes::ClickHeader(const std::string& key) {
  // Before the first click the sort in force counts as the current one, so clicking "name" in a
  // new dialog turns it to descending.
  const TableSort current = tableSort.value_or(TableSort{sort, descending});
  if (current.key == key) {
    tableSort = TableSort{key, !current.descending};
  } else {
    tableSort = TableSort{key, false};
  }
}

void SubscriptionNodes::Derive(const SubscriptionNodeCache& cache, std::string_view backend_language) {
  if (tableSort) {
    // `sort` still holds the previous key here, so only the change to speed forces descending. A
    // second click finds `sort` already "speed" and its ascending direction stands.
    if (tableSort->key != sort && tableSort->key == "speed") tableSort->descending = true;
    sort = tableSort->key;
    descending = tableSort->descending;
  }
  const bool english = backend_language == "en";
  std::string key = search;
  for (std::string_view part :
       {std::string_view(protocol), std::string_view(state), std::string_view(sort),
        std::string_view(descending ? "true" : "false"), std::string_view(english ? "true" : "false")}) {
    // The separator keeps neighbouring parts from running together, and it makes the key
    // non-empty, so the first call always builds the list.
    key += '\0';
    key += part;
  }
  if (key == derivedKey && cache.revision == revision) return;
  // A new revision alone rebuilds the list but leaves the scroll position as it was.
  if (key != derivedKey) scrollToTop = true;
  derivedKey = std::move(key);
  revision = cache.revision;

  std::vector<const db::SubscriptionNode*> passing;
  std::set<std::string> ids;
  std::vector<std::string> seen;
  for (const db::SubscriptionNode& n : cache.nodes) {
    // Protocols and ids are gathered before filtering, so the protocol choices don't shrink with
    // the filter and a selected node hidden by it isn't pruned below.
    seen.push_back(n.Proxy.Protocol);
    ids.insert(n.ID);
    if (SubscriptionNodeMatches(search, protocol, state, n)) passing.push_back(&n);
  }
  std::erase_if(selected, [&](const std::string& id) { return !ids.contains(id); });
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  protocols = std::move(seen);

  const Collator collator(english ? "en" : "zh-cn");
  const Kind kind = KindOf(sort);
  std::vector<NodeKeys> keys;
  keys.reserve(passing.size());
  for (const auto* n : passing) keys.push_back(KeysOf(sort, kind, collator, *n));
  // Places are sorted instead of nodes, so `keys` and `passing` stay aligned. The stable sort
  // leaves nodes with equal keys and names in cache order.
  std::vector<std::size_t> order(passing.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return CompareKeys(kind, descending, keys[a], keys[b]) < 0; });
  filtered.clear();
  filtered.reserve(order.size());
  for (std::size_t i : order) filtered.push_back(*passing[i]);
}

void SubscriptionNodes::ToggleFiltered() {
  if (FilteredSelection() == "all") {
    // From "some" the other branch selects the rest first, so clearing takes a second call.
    // Selected nodes outside the filter are untouched either way.
    for (const auto& n : filtered) selected.erase(n.ID);
  } else {
    for (const auto& n : filtered) selected.insert(n.ID);
  }
}

std::string SubscriptionNodes::FilteredSelection() const {
  std::size_t chosen = 0;
  for (const auto& n : filtered) chosen += selected.contains(n.ID) ? 1 : 0;
  // Tested before the sizes are compared, so an empty list reports "none" and not "all".
  if (chosen == 0) return "none";
  return chosen == filtered.size() ? "all" : "some";
}

}  // namespace wrenmoor::gui::proxies
