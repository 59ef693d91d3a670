#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/proxies.h"
#include "db/subscriptions.h"
#include "db/testing/store_fixture.h"
#include "db/testing/testutil.h"

namespace wrenmoor::db {
namespace {

using testing::TempDir;

SubscriptionNode Node(std::string key, std::string name, std::string host, std::string protocol = "vless") {
  SubscriptionNode n;
  n.NodeKey = std::move(key);
  n.Proxy.Name = std::move(name);
  n.Proxy.Protocol = std::move(protocol);
  n.Proxy.Host = std::move(host);
  n.Proxy.Port = 443;
  n.Proxy.Password = "uuid-secret";
  return n;
}

class SubscriptionsTest : public testing::StoreTest {
 protected:
  ProxySubscription Create(std::string url, int64_t interval = 60, bool enabled = true) {
    ProxySubscription s;
    s.Name = "sub " + url;
    s.URL = std::move(url);
    s.RefreshIntervalMinutes = interval;
    s.Enabled = enabled;
    base::Error err = Subscriptions(*db_).SaveProxySubscription(s);
    EXPECT_TRUE(err.ok()) << err.message();
    return Read(s.ID);
  }

  ProxySubscription Read(const std::string& id) {
    auto s = Subscriptions(*db_).GetProxySubscription(id);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return s.value_or(ProxySubscription{});
  }

  void Refresh(const ProxySubscription& s, const std::vector<SubscriptionNode>& nodes) {
    base::Error err = Subscriptions(*db_).ApplySubscriptionRefresh(s, nodes);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // Nodes by key.
  std::map<std::string, SubscriptionNode> Nodes(const std::string& sub) {
    auto list = Subscriptions(*db_).ListSubscriptionNodes(sub);
    EXPECT_TRUE(list.has_value()) << (list ? "" : list.error().message());
    std::map<std::string, SubscriptionNode> out;
    for (auto& n : list.value_or(std::vector<SubscriptionNode>{})) out[n.NodeKey] = n;
    return out;
  }

  Proxy GetProxy(const std::string& id) {
    auto p = Proxies(*db_).GetProxy(id);
    EXPECT_TRUE(p.has_value() && p->has_value()) << id;
    return p.has_value() && p->has_value() ? **p : Proxy{};
  }

  std::string Import(const std::string& sub, const std::string& node_id) {
    std::vector<std::string> ids = {node_id};
    auto r = Subscriptions(*db_).ImportSubscriptionNodes(sub, ids);
    EXPECT_TRUE(r.has_value() && r->Imported == 1);
    return Nodes(sub).size() ? ImportedOf(sub, node_id) : "";
  }

  std::string ImportedOf(const std::string& sub, const std::string& node_id) {
    for (auto& [key, n] : Nodes(sub)) {
      if (n.ID == node_id) return n.ImportedProxyID;
    }
    return "";
  }
};

TEST_F(SubscriptionsTest, SaveCreatesUpdatesAndRefusesDuplicateURL) {
  ProxySubscription s;
  s.Name = "Provider";
  s.URL = "https://sub.example.test/a";
  s.RefreshIntervalMinutes = 90;
  s.Enabled = true;
  ASSERT_TRUE(Subscriptions(*db_).SaveProxySubscription(s).ok());
  EXPECT_EQ(s.ID.size(), 36u);
  auto created = base::ParseRFC3339(s.CreatedAt);
  ASSERT_TRUE(created.has_value()) << s.CreatedAt;
  EXPECT_EQ(s.CreatedAt.back(), 'Z');
  EXPECT_EQ(s.CreatedAt.size(), 20u);  // whole seconds

  ProxySubscription got = Read(s.ID);
  EXPECT_EQ(got.Revision, 1);
  EXPECT_EQ(got.Warnings, "[]");
  EXPECT_EQ(got.CreatedAt, s.CreatedAt);
  auto next = base::ParseRFC3339(got.NextRefreshAt);
  ASSERT_TRUE(next.has_value()) << got.NextRefreshAt;
  EXPECT_EQ(next->unix_seconds() - created->unix_seconds(), 90 * 60);

  got.Name = "Renamed";
  ASSERT_TRUE(Subscriptions(*db_).SaveProxySubscription(got).ok());  // its own URL
  EXPECT_EQ(Read(s.ID).Revision, 2);
  EXPECT_EQ(Read(s.ID).Name, "Renamed");

  ProxySubscription other;
  other.Name = "Other";
  other.URL = s.URL;
  EXPECT_EQ(Subscriptions(*db_).SaveProxySubscription(other), ErrSubscriptionURLExists);
  other.URL = "https://sub.example.test/b";
  ASSERT_TRUE(Subscriptions(*db_).SaveProxySubscription(other).ok());
  other.URL = s.URL;
  EXPECT_EQ(Subscriptions(*db_).SaveProxySubscription(other), ErrSubscriptionURLExists);

  ProxySubscription ghost = got;
  ghost.ID = "absent";
  ghost.URL = "https://sub.example.test/c";
  EXPECT_EQ(Subscriptions(*db_).SaveProxySubscription(ghost), ErrNotFound);
  auto missing = Subscriptions(*db_).GetProxySubscription("absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ErrNotFound);

  Exec("UPDATE proxy_subscriptions SET created_at='2001-01-01T00:00:00Z' WHERE id='" + s.ID + "'");
  auto list = Subscriptions(*db_).ListProxySubscriptions();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, other.ID);
  EXPECT_EQ((*list)[1].ID, s.ID);
}

// Saves of one new URL racing on several connections: one wins, every other
// one is told the URL exists.
TEST_F(SubscriptionsTest, RacingSavesOfOneURLAreRefusedAsDuplicates) {
  constexpr int kRounds = 5;
  constexpr int kSavers = 8;
  for (int round = 0; round < kRounds; ++round) {
    const std::string url = "https://sub.example.test/race-" + std::to_string(round);
    std::vector<base::Error> errors(kSavers);
    std::vector<std::thread> savers;
    for (int i = 0; i < kSavers; ++i) {
      savers.emplace_back([&, i] {
        ProxySubscription s;
        s.Name = "saver " + std::to_string(i);
        s.URL = url;
        errors[i] = Subscriptions(*db_).SaveProxySubscription(s);
      });
    }
    for (auto& t : savers) t.join();
    int saved = 0;
    for (const auto& err : errors) {
      if (err.ok()) {
        ++saved;
      } else {
        EXPECT_TRUE(err.Is(ErrSubscriptionURLExists)) << "round " << round << ": " << err.message();
      }
    }
    EXPECT_EQ(saved, 1) << "round " << round;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM proxy_subscriptions WHERE url='" + url + "'"), 1);
  }
}

TEST_F(SubscriptionsTest, NoNextRefreshWithoutAutomaticRefresh) {
  struct Case {
    const char* name;
    int64_t interval;
    bool enabled;
    bool due;
  };
  const Case cases[] = {
      {"enabled with interval", 5, true, true},
      {"disabled", 5, false, false},
      {"interval 0", 0, true, false},
      {"negative interval", -5, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxySubscription s = Create("https://x.test/" + std::to_string(n++), c.interval, c.enabled);
    EXPECT_EQ(!s.NextRefreshAt.empty(), c.due) << "save";
    Exec("UPDATE proxy_subscriptions SET next_refresh_at='stale' WHERE id='" + s.ID + "'");
    Refresh(s, {});
    EXPECT_EQ(!Read(s.ID).NextRefreshAt.empty(), c.due) << "refresh";
    EXPECT_FALSE(Read(s.ID).LastRefreshAt.empty());
    Exec("UPDATE proxy_subscriptions SET next_refresh_at='stale' WHERE id='" + s.ID + "'");
    ASSERT_TRUE(Subscriptions(*db_).StoreSubscriptionRefreshError(s, "timeout").ok());
    EXPECT_EQ(!Read(s.ID).NextRefreshAt.empty(), c.due) << "refresh error";
  }
}

TEST_F(SubscriptionsTest, RefreshMatchesNewMissingAndReappearingNodes) {
  ProxySubscription s = Create("https://x.test/sub");
  Refresh(s, {Node("ka", "Tokyo", "a.test"), Node("kb", "Osaka", "b.test"), Node("kc", "Seoul", "c.test"),
              Node("kd", "Paris", "d.test")});
  auto first = Nodes(s.ID);
  ASSERT_EQ(first.size(), 4u);
  std::string pa = Import(s.ID, first["ka"].ID);
  std::string pb = Import(s.ID, first["kb"].ID);
  std::string pc = Import(s.ID, first["kc"].ID);
  for (const auto& key : {"ka", "kb"}) {
    ASSERT_TRUE(Subscriptions(*db_)
                    .StoreSubscriptionNodeTest(first[key], "ok", 80, 5.5, "",
                                               ProxyGeo{"192.0.2.1", "JP", "Japan", "", "", 0, 0, ""})
                    .value_or(false));
  }
  for (const auto& id : {pa, pb}) {
    Exec("UPDATE proxies SET last_status='ok', latency_ms=80, geo_ip='192.0.2.1' WHERE id='" + id + "'");
  }

  // The provider reorders, changes Osaka's host (a new key, same pair), drops
  // Seoul and adds Berlin.
  Refresh(s, {Node("ke", "Berlin", "e.test"), Node("kd", "Paris", "d.test"), Node("kb2", "Osaka", "b2.test"),
              Node("ka", "Tokyo", "a.test")});
  auto second = Nodes(s.ID);
  ASSERT_EQ(second.size(), 5u);
  // Matched by key: same ID, history kept, imported proxy untouched.
  EXPECT_EQ(second["ka"].ID, first["ka"].ID);
  EXPECT_EQ(second["ka"].LastStatus, "ok");
  EXPECT_EQ(second["ka"].LatencyMs, 80);
  EXPECT_EQ(second["ka"].Proxy.GeoIP, "192.0.2.1");
  EXPECT_EQ(GetProxy(pa).LatencyMs, 80);
  EXPECT_EQ(second["kd"].ID, first["kd"].ID);
  // Matched by pair: same ID and imported proxy, history reset, new host.
  EXPECT_EQ(second["kb2"].ID, first["kb"].ID);
  EXPECT_EQ(second["kb2"].Status, "active");
  EXPECT_EQ(second["kb2"].LastStatus, "");
  EXPECT_EQ(second["kb2"].LatencyMs, 0);
  EXPECT_EQ(second["kb2"].Proxy.GeoIP, "");
  EXPECT_EQ(second["kb2"].ImportedProxyID, pb);
  Proxy b = GetProxy(pb);
  EXPECT_EQ(b.Host, "b2.test");
  EXPECT_EQ(b.LastStatus, "");
  EXPECT_EQ(b.GeoIP, "");
  EXPECT_FALSE(b.SubscriptionMissing);
  // Missing: row and proxy kept, proxy unusable.
  EXPECT_EQ(second["kc"].Status, "missing");
  EXPECT_EQ(second["kc"].ID, first["kc"].ID);
  EXPECT_TRUE(GetProxy(pc).SubscriptionMissing);
  auto chain = Proxies(*db_).ResolveProxyChain(pc);
  ASSERT_FALSE(chain.has_value());
  EXPECT_EQ(chain.error(), ErrProxyUpstreamUnavailable);
  // New.
  EXPECT_EQ(second["ke"].Status, "active");
  for (const auto& [key, n] : first) EXPECT_NE(second["ke"].ID, n.ID);
  EXPECT_EQ(Read(s.ID).NodeCount, 4);
  EXPECT_EQ(Read(s.ID).ImportedCount, 3);

  // Seoul comes back under its key, with a new name copied onto the proxy.
  Refresh(s, {Node("ka", "Tokyo", "a.test"), Node("kc", "Seoul 2", "c.test")});
  auto third = Nodes(s.ID);
  EXPECT_EQ(third["kc"].ID, first["kc"].ID);
  EXPECT_EQ(third["kc"].Status, "active");
  EXPECT_FALSE(GetProxy(pc).SubscriptionMissing);
  EXPECT_EQ(GetProxy(pc).Name, "Seoul 2");
  EXPECT_TRUE(GetProxy(pb).SubscriptionMissing);
  EXPECT_EQ(third["kb2"].Status, "missing");
  EXPECT_EQ(Read(s.ID).NodeCount, 2);
}

TEST_F(SubscriptionsTest, RefreshRefusesRepeatedKeyAndWritesNothing) {
  ProxySubscription s = Create("https://x.test/sub");
  Refresh(s, {Node("ka", "Tokyo", "a.test"), Node("kb", "Osaka", "b.test")});
  auto before = Nodes(s.ID);
  const std::vector<std::vector<SubscriptionNode>> lists = {
      // The repeated key is stored: both copies would write one row.
      {Node("ka", "Tokyo", "a.test"), Node("ka", "Tokyo B", "a2.test"), Node("kb", "Osaka", "b.test")},
      // The repeated key is new.
      {Node("kn", "New", "n.test"), Node("kb", "Osaka", "b.test"), Node("kn", "New 2", "n2.test")},
  };
  for (const auto& list : lists) {
    base::Error err = Subscriptions(*db_).ApplySubscriptionRefresh(s, list);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find("duplicate subscription node key"), std::string::npos) << err.message();
    EXPECT_EQ(Nodes(s.ID), before);
  }
}

TEST_F(SubscriptionsTest, SharedPairIsNeverMatchedByPair) {
  ProxySubscription s = Create("https://x.test/sub");
  Refresh(s, {Node("k1", "Same", "a.test"), Node("k2", "Same", "b.test")});
  auto before = Nodes(s.ID);
  Refresh(s, {Node("k3", "Same", "c.test")});
  auto after = Nodes(s.ID);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after["k1"].Status, "missing");
  EXPECT_EQ(after["k2"].Status, "missing");
  EXPECT_NE(after["k3"].ID, before["k1"].ID);
  EXPECT_NE(after["k3"].ID, before["k2"].ID);
}

TEST_F(SubscriptionsTest, RefreshVoidWhenSettingsChangedOrSubscriptionGone) {
  ProxySubscription s = Create("https://x.test/sub");
  Refresh(s, {Node("ka", "Tokyo", "a.test")});
  auto fetched_with = Read(s.ID);
  ProxySubscription changed = fetched_with;
  changed.URL = "https://x.test/moved";
  ASSERT_TRUE(Subscriptions(*db_).SaveProxySubscription(changed).ok());
  auto before = Nodes(s.ID);

  fetched_with.Format = "clash";
  EXPECT_EQ(Subscriptions(*db_).ApplySubscriptionRefresh(fetched_with, {}), ErrSubscriptionChanged);
  EXPECT_EQ(Nodes(s.ID), before);
  EXPECT_EQ(Read(s.ID).Format, "");

  // A refresh error of the old settings is dropped silently.
  ASSERT_TRUE(Subscriptions(*db_).StoreSubscriptionRefreshError(fetched_with, "boom").ok());
  EXPECT_EQ(Read(s.ID).LastError, "");
  ASSERT_TRUE(Subscriptions(*db_).StoreSubscriptionRefreshError(Read(s.ID), "boom").ok());
  EXPECT_EQ(Read(s.ID).LastError, "boom");
  // ... and a successful refresh clears it.
  auto current = Read(s.ID);
  current.Warnings = R"(["w1"])";
  current.TotalBytes = 1000;
  Refresh(current, {Node("ka", "Tokyo", "a.test")});
  EXPECT_EQ(Read(s.ID).LastError, "");
  EXPECT_EQ(Read(s.ID).Warnings, R"(["w1"])");
  EXPECT_EQ(Read(s.ID).TotalBytes, 1000);
  EXPECT_EQ(Read(s.ID).Revision, current.Revision);

  ProxySubscription ghost = current;
  ghost.ID = "absent";
  EXPECT_EQ(Subscriptions(*db_).ApplySubscriptionRefresh(ghost, {}), ErrNotFound);
}

TEST_F(SubscriptionsTest, EmptyListMarksEverythingMissing) {
  ProxySubscription s = Create("https://x.test/sub");
  Refresh(s, {Node("ka", "Tokyo", "a.test"), Node("kb", "Osaka", "b.test")});
  auto nodes = Nodes(s.ID);
  std::string pa = Import(s.ID, nodes["ka"].ID);
  std::string pb = Import(s.ID, nodes["kb"].ID);
  Refresh(s, {});
  for (auto& [key, n] : Nodes(s.ID)) EXPECT_EQ(n.Status, "missing") << key;
  EXPECT_TRUE(GetProxy(pa).SubscriptionMissing);
  EXPECT_TRUE(GetProxy(pb).SubscriptionMissing);
}

TEST_F(SubscriptionsTest, ImportCountsAndCopiesTestResults) {
  ProxySubscription s = Create("https://x.test/sub");
  ProxySubscription other = Create("https://x.test/other");
  auto a = Node("ka", "Tokyo", "a.test");
  a.Proxy.ConfigJSON = "";  // stored as the empty options object
  Refresh(s, {a, Node("kb", "Osaka", "b.test"), Node("kc", "Seoul", "c.test")});
  Refresh(other, {Node("kx", "X", "x.test")});
  auto nodes = Nodes(s.ID);
  ProxyGeo geo{"198.51.100.2", "KR", "Korea", "Seoul", "Seoul", 37.5, 127, "Asia/Seoul"};
  ASSERT_TRUE(Subscriptions(*db_).StoreSubscriptionNodeTest(nodes["ka"], "ok", 42, 8.25, "", geo).value_or(false));
  Refresh(s, {a, Node("kb", "Osaka", "b.test")});  // Seoul goes missing
  nodes = Nodes(s.ID);

  std::vector<std::string> ids = {nodes["ka"].ID, nodes["ka"].ID, nodes["kc"].ID, nodes["kb"].ID};
  auto r = Subscriptions(*db_).ImportSubscriptionNodes(s.ID, ids);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Imported, 2);
  EXPECT_EQ(r->Skipped, 1);  // the missing node; the repeat is not counted

  Proxy pa = GetProxy(ImportedOf(s.ID, nodes["ka"].ID));
  EXPECT_EQ(pa.Source, "subscription");
  EXPECT_EQ(pa.SubscriptionID, s.ID);
  EXPECT_EQ(pa.SubscriptionNodeID, nodes["ka"].ID);
  EXPECT_EQ(pa.ConfigJSON, "{}");
  EXPECT_EQ(pa.LastStatus, "ok");
  EXPECT_EQ(pa.LatencyMs, 42);
  EXPECT_EQ(pa.DownloadMbps, 8.25);
  EXPECT_EQ(GeoOf(pa), geo);
  EXPECT_EQ(pa.SubscriptionName, "sub https://x.test/sub");
  // An imported node's proxy takes test results like any other.
  pa.LatencyMs = 10;
  EXPECT_TRUE(Proxies(*db_).StoreProxyTestResult(pa, "ok").value_or(false));

  auto again = Subscriptions(*db_).ImportSubscriptionNodes(s.ID, std::vector<std::string>{nodes["kb"].ID});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Imported, 0);
  EXPECT_EQ(again->Skipped, 1);

  // A node of another subscription fails the call and imports nothing.
  auto foreign = Nodes(other.ID)["kx"].ID;
  auto mixed = Subscriptions(*db_).ImportSubscriptionNodes(s.ID, std::vector<std::string>{nodes["kc"].ID, foreign});
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error(), ErrNotFound);
  EXPECT_EQ(Read(s.ID).ImportedCount, 2);
  EXPECT_EQ(Read(other.ID).ImportedCount, 0);
}

TEST_F(SubscriptionsTest, NodeTestIsDroppedForChangedOrMissingNode) {
  ProxySubscription s = Create("https://x.test/sub");
  Refresh(s, {Node("ka", "Tokyo", "a.test"), Node("kb", "Osaka", "b.test")});
  auto nodes = Nodes(s.ID);
  ProxyGeo geo{"192.0.2.9", "JP", "Japan", "", "", 1, 2, ""};
  ASSERT_TRUE(Subscriptions(*db_).StoreSubscriptionNodeTest(nodes["ka"], "ok", 50, 2, "", geo).value_or(false));
  // Without a geo the stored location stays; the values are stored as given.
  ASSERT_TRUE(Subscriptions(*db_).StoreSubscriptionNodeTest(nodes["ka"], "failed", 7, 1.5, "timeout").value_or(false));
  auto a = Nodes(s.ID)["ka"];
  EXPECT_EQ(a.LastStatus, "failed");
  EXPECT_EQ(a.LatencyMs, 7);
  EXPECT_EQ(a.DownloadMbps, 1.5);
  EXPECT_EQ(a.TestError, "timeout");
  EXPECT_EQ(a.Proxy.GeoIP, "192.0.2.9");
  EXPECT_EQ(a.Proxy.LastStatus, "failed");
  EXPECT_TRUE(base::ParseRFC3339(a.TestedAt).has_value()) << a.TestedAt;

  // A refresh changed b's key (matched by pair) and dropped a.
  Refresh(s, {Node("kb2", "Osaka", "b2.test")});
  EXPECT_FALSE(Subscriptions(*db_).StoreSubscriptionNodeTest(nodes["kb"], "ok", 1, 1, "", geo).value_or(true));
  EXPECT_FALSE(Subscriptions(*db_).StoreSubscriptionNodeTest(nodes["ka"], "ok", 1, 1, "", geo).value_or(true));
  EXPECT_EQ(Nodes(s.ID)["kb2"].LastStatus, "");
  EXPECT_EQ(Nodes(s.ID)["ka"].LastStatus, "failed");
}

TEST_F(SubscriptionsTest, DeleteMissingKeepsProxiesInUse) {
  ProxySubscription s = Create("https://x.test/sub");
  Refresh(s, {Node("ka", "Tokyo", "a.test"), Node("kb", "Osaka", "b.test"), Node("kc", "Seoul", "c.test"),
              Node("kd", "Paris", "d.test"), Node("ke", "Rome", "e.test")});
  auto nodes = Nodes(s.ID);
  std::string pa = Import(s.ID, nodes["ka"].ID);  // used by a profile
  std::string pb = Import(s.ID, nodes["kb"].ID);  // used as an upstream
  std::string pc = Import(s.ID, nodes["kc"].ID);  // unused
  Exec("INSERT INTO profiles (id, name, kernel_family, proxy_id) VALUES ('pr','P','larkspire','" + pa + "')");
  Proxy behind;
  behind.Name = "behind";
  behind.Protocol = "http";
  behind.Host = "h";
  behind.Port = 1;
  behind.UpstreamProxyID = pb;
  ASSERT_TRUE(Proxies(*db_).CreateProxy(behind).ok());
  Refresh(s, {Node("ke", "Rome", "e.test")});  // a, b, c, d go missing

  auto none =
      Subscriptions(*db_).DeleteMissingSubscriptionNodes(s.ID, std::vector<std::string>{"not-a-node", nodes["ke"].ID});
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, SubscriptionDeleteResult{});

  auto some = Subscriptions(*db_).DeleteMissingSubscriptionNodes(s.ID, std::vector<std::string>{nodes["kd"].ID});
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(some->NodesDeleted, 1);
  EXPECT_EQ(some->DeletedNodeIDs, std::vector<std::string>{nodes["kd"].ID});

  auto all = Subscriptions(*db_).DeleteMissingSubscriptionNodes(s.ID);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(all->NodesDeleted, 3);
  EXPECT_EQ(all->ProxiesDeleted, 1);
  EXPECT_EQ(all->ProxiesKept, 2);
  EXPECT_EQ(all->KeptProxyNames, (std::vector<std::string>{"Osaka", "Tokyo"}));  // by node name
  EXPECT_EQ(Nodes(s.ID).size(), 1u);
  EXPECT_FALSE(Proxies(*db_).GetProxy(pc)->has_value());
  for (const auto& id : {pa, pb}) {
    Proxy kept = GetProxy(id);
    EXPECT_EQ(kept.SubscriptionNodeID, "");
    EXPECT_TRUE(kept.SubscriptionMissing);
    EXPECT_EQ(kept.Source, "subscription");
  }
  // No later refresh revives a detached proxy.
  Refresh(s, {Node("ka", "Tokyo", "a.test"), Node("ke", "Rome", "e.test")});
  EXPECT_TRUE(GetProxy(pa).SubscriptionMissing);

  auto ghost = Subscriptions(*db_).DeleteMissingSubscriptionNodes("absent");
  ASSERT_FALSE(ghost.has_value());
  EXPECT_EQ(ghost.error(), ErrNotFound);
}

TEST_F(SubscriptionsTest, DeleteSubscriptionTurnsItsProxiesManual) {
  ProxySubscription s = Create("https://x.test/sub");
  Refresh(s, {Node("ka", "Tokyo", "a.test")});
  std::string pa = Import(s.ID, Nodes(s.ID)["ka"].ID);
  Refresh(s, {});
  ASSERT_TRUE(GetProxy(pa).SubscriptionMissing);
  ASSERT_TRUE(Subscriptions(*db_).DeleteProxySubscription(s.ID).ok());
  Proxy p = GetProxy(pa);
  EXPECT_EQ(p.Source, "manual");
  EXPECT_EQ(p.SubscriptionID, "");
  EXPECT_EQ(p.SubscriptionNodeID, "");
  EXPECT_FALSE(p.SubscriptionMissing);
  EXPECT_TRUE(Nodes(s.ID).empty());
  EXPECT_TRUE(Subscriptions(*db_).DeleteProxySubscription(s.ID).ok());
}

TEST_F(SubscriptionsTest, UndecodableNodeDataFailsTheList) {
  ProxySubscription s = Create("https://x.test/sub");
  Refresh(s, {Node("ka", "Tokyo", "a.test")});
  Exec("UPDATE subscription_nodes SET data_json='{\"port\":\"x\"}'");
  auto list = Subscriptions(*db_).ListSubscriptionNodes(s.ID);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(), "订阅节点存储内容无效");
  auto imported = Subscriptions(*db_).ImportSubscriptionNodes(s.ID, std::vector<std::string>{});
  EXPECT_TRUE(imported.has_value());
}

}  // namespace
}  // namespace wrenmoor::db
