// bench-deps: db
// Subscription refresh and chain invalidation at the sizes a large library
// reaches:
//   - refresh of a subscription with 5,000 nodes of which 30 % change key
//     between consecutive fetches (1,000 nodes imported as proxies);
//   - an identity change of a proxy with 1,000 descendants among 10,000
//     proxies (the schema clears the test results of every descendant).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_db.h"
#include "db/db.h"
#include "db/proxies.h"
#include "db/subscriptions.h"

namespace {

using wrenmoor::bench::Check;
using wrenmoor::bench::TempDB;
using wrenmoor::db::DB;
using wrenmoor::db::Proxies;
using wrenmoor::db::Proxy;
using wrenmoor::db::ProxySubscription;
using wrenmoor::db::SubscriptionNode;
using wrenmoor::db::Subscriptions;

SubscriptionNode MakeNode(int i, int generation) {
  SubscriptionNode n;
  n.NodeKey = "key-" + std::to_string(i) + "-" + std::to_string(generation);
  n.Proxy.Name = "node " + std::to_string(i) + (generation ? " new" : "");
  n.Proxy.Protocol = i % 2 ? "vless" : "trojan";
  n.Proxy.Host = "h" + std::to_string(i) + ".example.test";
  n.Proxy.Port = 443;
  n.Proxy.Password = "secret";
  n.Proxy.ConfigJSON = R"({"sni":"example.test"})";
  return n;
}

// Two fetched lists that share 70 % of their nodes; the other 30 % are
// different servers. Alternating between them, every refresh matches 3,500
// nodes by key, marks 1,500 missing and brings 1,500 back.
void BM_SubscriptionRefresh5000Churn30(benchmark::State& state) {
  constexpr int kNodes = 5000;
  TempDB t;
  ProxySubscription s;
  s.Name = "bench";
  s.URL = "https://sub.example.test/bench";
  s.RefreshIntervalMinutes = 60;
  s.Enabled = true;
  Check(Subscriptions(*t.db).SaveProxySubscription(s), "save");
  auto read = Subscriptions(*t.db).GetProxySubscription(s.ID);
  if (!read) Check(read.error(), "get");
  s = *read;

  std::vector<SubscriptionNode> lists[2];
  for (int i = 0; i < kNodes; ++i) {
    bool churned = i % 10 < 3;
    lists[0].push_back(MakeNode(i, 0));
    lists[1].push_back(MakeNode(i, churned ? 1 : 0));
  }
  Check(Subscriptions(*t.db).ApplySubscriptionRefresh(s, lists[0]), "first refresh");
  auto nodes = Subscriptions(*t.db).ListSubscriptionNodes(s.ID);
  if (!nodes) Check(nodes.error(), "list");
  std::vector<std::string> ids;
  for (size_t i = 0; i < nodes->size(); i += 5) ids.push_back((*nodes)[i].ID);
  auto imported = Subscriptions(*t.db).ImportSubscriptionNodes(s.ID, ids);
  if (!imported) Check(imported.error(), "import");

  int which = 1;
  for (auto _ : state) {
    Check(Subscriptions(*t.db).ApplySubscriptionRefresh(s, lists[which]), "refresh");
    which ^= 1;
  }
  state.counters["nodes"] = kNodes;
  state.counters["imported"] = static_cast<double>(imported->Imported);
}
BENCHMARK(BM_SubscriptionRefresh5000Churn30)->Unit(benchmark::kMillisecond);

// 10,000 proxies; the root has 100 children with 9 children each (1,000
// descendants in all). Each iteration changes the root's host, which resets
// the test results of all 1,000 descendants.
void BM_ChainIdentityChange10000With1000Descendants(benchmark::State& state) {
  TempDB t;
  auto make = [&](const std::string& name, const std::string& upstream) {
    Proxy p;
    p.Name = name;
    p.Protocol = "socks5";
    p.Host = name + ".example.test";
    p.Port = 1080;
    p.UpstreamProxyID = upstream;
    Check(Proxies(*t.db).CreateProxy(p), "create");
    return p;
  };
  Proxy root = make("root", "");
  int count = 1;
  for (int i = 0; i < 100; ++i) {
    Proxy child = make("c" + std::to_string(i), root.ID);
    ++count;
    for (int j = 0; j < 9; ++j, ++count) make("g" + std::to_string(i) + "-" + std::to_string(j), child.ID);
  }
  for (; count < 10000; ++count) make("other" + std::to_string(count), "");
  Check(t.db->Exec("UPDATE proxies SET last_status='ok', latency_ms=10"), "mark tested");

  int flip = 0;
  for (auto _ : state) {
    root.Host = flip++ % 2 ? "root-a.example.test" : "root-b.example.test";
    Check(Proxies(*t.db).UpdateProxy(root), "update");
  }
  auto left = t.db->WithConn(
      [](wrenmoor::db::Conn& c) { return c.QueryInt64("SELECT COUNT(*) FROM proxies WHERE last_status='ok'"); });
  state.counters["proxies"] = count;
  state.counters["still_tested"] = static_cast<double>(left && *left ? **left : -1);
}
BENCHMARK(BM_ChainIdentityChange10000With1000Descendants)->Unit(benchmark::kMillisecond);

}  // namespace
