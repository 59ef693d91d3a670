// The nodes dialog's filters, sort keys, selection and derived list.
#include "gui/proxies/subscription_nodes.h"

#include <gtest/gtest.h>

namespace wrenmoor::gui::proxies {
namespace {

// The defaults give an active node that was never tested or imported. The host is made from the
// id, so ordering by host follows the ids.
db::SubscriptionNode Node(std::string id, std::string name, double mbps = 0, std::int64_t latency = 0,
                          std::string status = "active", std::string last = "", std::string imported = "") {
  db::SubscriptionNode n;
  n.ID = std::move(id);
  n.Proxy.Name = std::move(name);
  n.Proxy.Protocol = "socks5";
  n.Proxy.Host = "h-" + n.ID + ".example";
  n.Proxy.Port = 1080;
  n.DownloadMbps = mbps;
  n.LatencyMs = latency;
  n.Status = std::move(status);
  n.LastStatus = std::move(last);
  n.ImportedProxyID = std::move(imported);
  return n;
}

std::vector<std::string> Names(const std::vector<db::SubscriptionNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.Proxy.Name);
  return out;
}

TEST(SubscriptionNodesTest, SpeedKeepsUntestedNodesLastInBothDirections) {
  SubscriptionNodeCache cache{
      .nodes = {Node("1", "zeta"), Node("2", "fast", 90), Node("3", "alpha"), Node("4", "slow", 5)},
      .ready = true,
      .revision = 1};
  SubscriptionNodes d;
  // The click alone leaves `filtered` as it is; each step needs a Derive to take effect, though
  // the revision stays 1, because the sort is part of the derived key.
  d.ClickHeader("speed");
  d.Derive(cache, "en");
  EXPECT_TRUE(d.descending) << "a first click on speed sorts descending";
  // The measured nodes come as 90, 5. Both untested ones follow in ascending name order, although
  // the sort is descending.
  EXPECT_EQ(Names(d.filtered), (std::vector<std::string>{"fast", "slow", "alpha", "zeta"}));
  d.ClickHeader("speed");
  d.Derive(cache, "en");
  EXPECT_FALSE(d.descending);
  // Only the measured pair swaps; "alpha" and "zeta" keep their places at the end.
  EXPECT_EQ(Names(d.filtered), (std::vector<std::string>{"slow", "fast", "alpha", "zeta"}));
  d.ClickHeader("name");
  d.Derive(cache, "en");
  EXPECT_FALSE(d.descending) << "name starts ascending";
  EXPECT_EQ(Names(d.filtered), (std::vector<std::string>{"alpha", "fast", "slow", "zeta"}));
}

TEST(SubscriptionNodesTest, TheEightKeys) {
  // Every key gives these three nodes a different reason for their order. The status words are
  // "ok", "missing" and "fail", so ascending status puts c first, then b, then a.
  auto a = Node("a", "Node 10", 2, 300, "active", "ok", "p1");
  a.Proxy.GeoIP = "10.0.0.2";
  a.Proxy.Protocol = "vless";
  auto b = Node("b", "node 2", 8, 100, "missing", "", "");
  // Addresses compare by their numbers: the last parts 1, 2, 10 give c, a, b, where plain text
  // order would put 10 before 2.
  b.Proxy.GeoIP = "10.0.0.10";
  auto c = Node("c", "Node 3", 4, 200, "active", "fail", "");
  c.Proxy.GeoIP = "10.0.0.1";
  c.Proxy.Protocol = "trojan";
  SubscriptionNodeCache cache{.nodes = {a, b, c}, .ready = true, .revision = 7};
  const struct {
    const char* key;
    std::vector<std::string> ascending;
  } cases[] = {
      {"name", {"node 2", "Node 3", "Node 10"}},    {"ip", {"Node 3", "Node 10", "node 2"}},
      {"host", {"Node 10", "node 2", "Node 3"}},    {"protocol", {"node 2", "Node 3", "Node 10"}},
      {"status", {"Node 3", "node 2", "Node 10"}},  {"latency", {"node 2", "Node 3", "Node 10"}},
      {"speed", {"Node 10", "Node 3", "node 2"}},   {"imported", {"node 2", "Node 3", "Node 10"}},
      {"unknown", {"node 2", "Node 3", "Node 10"}},
  };
  const Collator collator("en");
  for (const auto& c : cases) {
    SubscriptionNodes d;
    // Setting `sort` directly leaves `tableSort` empty, so Derive's switch to descending for speed
    // doesn't come in and the first pass is ascending.
    d.sort = c.key;
    d.Derive(cache, "en");
    EXPECT_EQ(Names(d.filtered), c.ascending) << c.key;
    d.descending = true;
    d.Derive(cache, "en");
    auto reversed = c.ascending;
    // The other keys have no ties among these nodes, so descending is the exact reverse.
    if (std::string_view(c.key) != "imported") std::reverse(reversed.begin(), reversed.end());
    // b and c are both not imported and tie. Their names stay ascending behind the imported node,
    // which a plain reversal would turn round.
    if (std::string_view(c.key) == "imported") reversed = {"Node 10", "node 2", "Node 3"};
    EXPECT_EQ(Names(d.filtered), reversed) << c.key << " descending";
    // The list sort and the pairwise comparator agree.
    for (std::size_t i = 0; i + 1 < d.filtered.size(); ++i) {
      // The comparator must not place a node after its successor; zero is allowed for equal nodes.
      EXPECT_LE(SubscriptionNodeCompare(c.key, true, collator, d.filtered[i], d.filtered[i + 1]), 0) << c.key;
    }
  }
}

TEST(SubscriptionNodesTest, StateFiltersAndSearch) {
  auto fresh = Node("1", "fresh");
  auto imported = Node("2", "imported", 0, 0, "active", "ok", "p2");
  auto failed = Node("3", "failed", 0, 0, "active", "fail");
  // Last tested "ok" but missing, so it must stay out of the "ok" filter and show up only under
  // "missing" or a filter that ignores the state.
  auto gone = Node("4", "gone", 0, 0, "missing", "ok");
  auto geo = Node("5", "geo", 0, 0, "active", "ok");
  geo.Proxy.Port = 8443;
  geo.Proxy.GeoCountryName = "Japan";
  geo.Proxy.GeoCity = "Osaka";
  const std::vector<db::SubscriptionNode> all = {fresh, imported, failed, gone, geo};
  const struct {
    const char* search;
    const char* protocol;
    const char* state;
    std::vector<std::string> names;
  } cases[] = {
      {"", "all", "new", {"fresh", "failed", "geo"}},
      {"", "all", "ok", {"imported", "geo"}},
      {"", "all", "idle", {"fresh"}},
      {"", "all", "fail", {"failed"}},
      {"", "all", "missing", {"gone"}},
      {"", "all", "imported", {"imported"}},
      {"", "all", "all", {"fresh", "imported", "failed", "gone", "geo"}},
      {"", "all", "bogus", {"fresh", "imported", "failed", "gone", "geo"}},
      {"8443", "all", "all", {"geo"}},
      {"  JAPAN ", "all", "all", {"geo"}},
      {"osaka", "all", "ok", {"geo"}},
      {"", "vless", "all", {}},
      {"", "socks5", "missing", {"gone"}},
  };
  // The rows also pin some edges: "new" takes in the failed node because it was never imported,
  // "bogus" filters nothing, and "  JAPAN " is trimmed and lowered before it meets the country
  // name.
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& n : all) {
      if (SubscriptionNodeMatches(c.search, c.protocol, c.state, n)) names.push_back(n.Proxy.Name);
    }
    EXPECT_EQ(names, c.names) << c.search << "/" << c.protocol << "/" << c.state;
  }
}

TEST(SubscriptionNodesTest, DeriveRebuildsOnlyOnChangesAndPrunesTheSelection) {
  SubscriptionNodeCache cache{.nodes = {Node("1", "b"), Node("2", "a")}, .ready = true, .revision = 3};
  cache.nodes[1].Proxy.Protocol = "http";
  SubscriptionNodes d;
  // The cache has no node "9", so the first Derive must drop it and keep the other two.
  d.selected = {"1", "2", "9"};
  d.Derive(cache, "en");
  EXPECT_TRUE(d.scrollToTop);
  EXPECT_EQ(d.selected, (std::set<std::string>{"1", "2"})) << "ids gone from the cache are pruned";
  EXPECT_EQ(d.protocols, (std::vector<std::string>{"http", "socks5"}));
  EXPECT_EQ(d.FilteredSelection(), "all");

  d.scrollToTop = false;
  // The list grows without a new revision, so Derive can't notice and keeps its two nodes until
  // the revision is raised.
  cache.nodes.push_back(Node("3", "zed"));
  d.Derive(cache, "en");
  EXPECT_EQ(d.filtered.size(), 2u) << "same key and revision: kept";
  ++cache.revision;
  d.Derive(cache, "en");
  EXPECT_EQ(d.filtered.size(), 3u);
  EXPECT_FALSE(d.scrollToTop) << "a new revision keeps the scroll";
  // The new node passes the filter but isn't selected: two of three.
  EXPECT_EQ(d.FilteredSelection(), "some");
  d.Derive(cache, "zh-cn");
  EXPECT_TRUE(d.scrollToTop) << "the language is part of the key";

  // Mixed, then all, then none; nodes outside the filter stay selected.
  d.search = "zed";
  // Node "1" is hidden by the search and must survive both toggles, while "3" is added and then
  // removed.
  d.selected = {"1"};
  d.Derive(cache, "en");
  EXPECT_EQ(Names(d.filtered), (std::vector<std::string>{"zed"}));
  d.ToggleFiltered();
  EXPECT_EQ(d.selected, (std::set<std::string>{"1", "3"}));
  d.ToggleFiltered();
  EXPECT_EQ(d.selected, (std::set<std::string>{"1"}));
}

// Probe events find their node by id, also after the list changed under
// the index: reordered, shrunk, or other nodes in the same places.
TEST(SubscriptionNodesTest, FindFollowsTheList) {
  SubscriptionNodeCache cache{.nodes = {Node("a", "alpha"), Node("b", "beta")}};
  auto name = [&](const char* id) {
    const db::SubscriptionNode* n = cache.Find(id);
    return n ? n->Proxy.Name : std::string("-");
  };
  EXPECT_EQ(name("b"), "beta");
  // The index is already current here, so the miss is answered after checking its entries, without
  // a rebuild.
  EXPECT_EQ(name("z"), "-");
  // "a" was at place 0, where "c" now stands; the id check rejects the old place and the index is
  // rebuilt.
  cache.nodes = {Node("c", "gamma"), Node("b", "beta"), Node("a", "alpha")};
  EXPECT_EQ(name("a"), "alpha");
  EXPECT_EQ(name("c"), "gamma");
  // The old place of "b" is past the end of the one-node list, so the bounds check has to come
  // first.
  cache.nodes = {Node("a", "alpha")};
  EXPECT_EQ(name("b"), "-");
  EXPECT_EQ(name("a"), "alpha");
  // Index and list both have one entry, so sizes alone can't show the change. The index still
  // contains "a", which is what forces the rebuild.
  cache.nodes = {Node("z", "zeta")};
  EXPECT_EQ(name("a"), "-");
  EXPECT_EQ(name("z"), "zeta");
  // The node found is the list's own.
  cache.Find("z")->LatencyMs = 7;
  EXPECT_EQ(cache.nodes[0].LatencyMs, 7);
}

TEST(SubscriptionNodesTest, CollatorIgnoresCaseAndReadsNumbers) {
  const Collator en("en");
  // Digits compare as a number, so 2 comes before 10, and the capital N makes no difference.
  EXPECT_LT(en.Compare("node 2", "Node 10"), 0);
  EXPECT_EQ(en.Compare("ALPHA", "alpha"), 0);
  const Collator zh("zh-cn");
  EXPECT_FALSE(zh.english());
  EXPECT_LT(zh.Compare("节点 2", "节点 10"), 0);
}

}  // namespace
}  // namespace wrenmoor::gui::proxies
