// bench-deps: services db base proxy proxy_testing proxy_engine_testing
// The subscription service:
//   - a refresh of a 5,000-node Clash body from a loopback server, end to
//     end (under 2 s), and apart from it the parsing of the body and the
//     store of its nodes;
//   - a connectivity test of 1,000 nodes through one ss-server against a
//     loopback trace server in a child process: nodes per second, and the
//     most threads of this process seen during the run (the pool of four
//     plus a constant, whatever the number of nodes);
//   - the scheduler's scan of 1,000 subscriptions (under 50 ms).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.h"
#include "db/subscriptions.h"
#include "probe_peers.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/subscription.h"
#include "proxy/testing/http_server.h"
#include "services/subscription_service.h"

namespace {

using wrenmoor::bench::Check;
using wrenmoor::bench::ChildTraceServer;
using wrenmoor::bench::TempDB;
using wrenmoor::bench::ThreadWatch;
namespace db = wrenmoor::db;
namespace proxy = wrenmoor::proxy;
namespace services = wrenmoor::services;
namespace base = wrenmoor::base;

const std::string& ClashBody() {
  static const std::string body = [] {
    std::string out = "proxies:\n";
    for (int i = 0; i < 5000; ++i) {
      const std::string n = std::to_string(i);
      out += "  - {name: \"node " + n + "\", type: ss, server: s" + n +
             ".example.com, port: 8388, cipher: aes-256-gcm, password: \"password-" + n + "\"}\n";
    }
    return out;
  }();
  return body;
}

std::unique_ptr<proxy::testing::TestHttpServer> ServeBody(const std::string& body) {
  auto server = std::make_unique<proxy::testing::TestHttpServer>();
  server->Handle("/sub", [body](const proxy::testing::Request&) { return proxy::testing::Reply{.body = body}; });
  return server;
}

void BM_RefreshClash5000(benchmark::State& state) {
  auto server = ServeBody(ClashBody());
  TempDB temp;
  services::SubscriptionService service(*temp.db, temp.dir.path());
  auto saved = service.SaveSubscription(db::ProxySubscription{.Name = "s", .URL = server->Url("/sub")});
  if (!saved || saved->NodeCount != 5000) std::abort();
  for (auto _ : state) {
    auto refreshed = service.RefreshSubscription(saved->ID);
    if (!refreshed) Check(refreshed.error(), "refresh");
  }
  state.counters["nodes"] = 5000;
}
BENCHMARK(BM_RefreshClash5000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ParseClash5000(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = proxy::ParseSubscriptionWithExternalNodes(ClashBody(), {});
    if (parsed.error) Check(parsed.error, "parse");
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseClash5000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StoreClash5000(benchmark::State& state) {
  auto parsed = proxy::ParseSubscriptionWithExternalNodes(ClashBody(), {});
  if (parsed.error) Check(parsed.error, "parse");
  std::vector<db::SubscriptionNode> nodes;
  for (const auto& node : parsed.content->Nodes) {
    db::SubscriptionNode stored;
    stored.NodeKey = parsed.content->NodeKey(node);
    stored.Proxy.Name = node.Name;
    stored.Proxy.Protocol = node.Protocol;
    stored.Proxy.Host = node.Host;
    stored.Proxy.Port = node.Port;
    stored.Proxy.Password = node.Password;
    stored.Proxy.ConfigJSON = node.ConfigJSON;
    nodes.push_back(std::move(stored));
  }
  TempDB temp;
  db::ProxySubscription s{.Name = "s", .URL = "http://127.0.0.1/sub"};
  Check(db::Subscriptions(*temp.db).SaveProxySubscription(s), "save");
  s = db::Subscriptions(*temp.db).GetProxySubscription(s.ID).value();
  for (auto _ : state) Check(db::Subscriptions(*temp.db).ApplySubscriptionRefresh(s, nodes), "store");
}
BENCHMARK(BM_StoreClash5000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ConnectTest(benchmark::State& state) {
  ChildTraceServer trace;
  namespace t = proxy::engine::testing;
  t::Peer ss;
  const std::uint16_t ss_port = t::FreePort();
  std::string error;
  if (!ss.Start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "s3cret", "-m", "aes-256-gcm"},
                ss_port, &error)) {
    state.SkipWithError(("ss-server: " + error).c_str());
    return;
  }
  // Surge nodes of one server under many names: a node each.
  std::string body = "[Proxy]\n";
  for (int i = 0; i < state.range(0); ++i) {
    body += "n" + std::to_string(i) + " = ss, 127.0.0.1, " + std::to_string(ss_port) +
            ", encrypt-method=aes-256-gcm, password=s3cret\n";
  }
  TempDB temp;
  std::vector<std::string> ids;
  std::unique_ptr<services::SubscriptionService> service;
  std::string id;
  {
    auto server = ServeBody(body);
    service = std::make_unique<services::SubscriptionService>(*temp.db, temp.dir.path());
    auto saved = service->SaveSubscription(db::ProxySubscription{.Name = "s", .URL = server->Url("/sub")});
    if (!saved || saved->NodeCount != state.range(0)) std::abort();
    id = saved->ID;
    const auto nodes = service->ListNodes(id).value();
    for (const auto& node : nodes) ids.push_back(node.ID);
  }
  ThreadWatch threads;
  std::size_t failures = 0;
  for (auto _ : state) {
    auto items = service->TestSelected(id, ids, "connect");
    if (!items) Check(items.error(), "test");
    for (const auto& item : *items) failures += item.Status == "ok" ? 0 : 1;
  }
  state.counters["nodes"] = static_cast<double>(state.range(0));
  state.counters["nodes_per_s"] = benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsRate);
  threads.Report(state);
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_ConnectTest)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_SchedulerScan1000(benchmark::State& state) {
  TempDB temp;
  for (int i = 0; i < 1000; ++i) {
    db::ProxySubscription s{.Name = "s" + std::to_string(i),
                            .URL = "http://127.0.0.1/sub/" + std::to_string(i),
                            .RefreshIntervalMinutes = 1 + i % 120,
                            .Enabled = i % 3 != 0};
    Check(db::Subscriptions(*temp.db).SaveProxySubscription(s), "save");
  }
  const base::Time now = base::Time::Now().Add(std::chrono::minutes(60));
  std::size_t due = 0;
  for (auto _ : state) {
    auto listed = db::Subscriptions(*temp.db).ListProxySubscriptions();
    if (!listed) Check(listed.error(), "list");
    due = services::DueSubscriptions(*listed, now).size();
  }
  state.counters["due"] = static_cast<double>(due);
}
BENCHMARK(BM_SchedulerScan1000)->Unit(benchmark::kMillisecond);

}  // namespace
