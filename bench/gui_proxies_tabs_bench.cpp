// The proxies page's subscription models: 5,000 probe events applied to a
// cache of 5,000 nodes, and deriving the nodes dialog's list of 20,000
// nodes (filter and sort). The diagnostic lines are timed with their
// dialog in gui_proxies_views_bench.
// bench-deps: gui_proxies
#include <benchmark/benchmark.h>

#include <any>

#include "appevents/events.h"
#include "gui/proxies/subscriptions.h"

namespace wrenmoor::gui::proxies {
namespace {

class InlineJobs : public JobRunner {
 public:
  void Start(std::function<std::function<void()>()> work) override { work()(); }
};

std::vector<db::SubscriptionNode> Nodes(int count) {
  std::vector<db::SubscriptionNode> nodes(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto& n = nodes[static_cast<std::size_t>(i)];
    n.ID = "node-" + std::to_string(i);
    n.Proxy.Name = (i % 3 == 0 ? "Tokyo " : i % 3 == 1 ? "osaka " : "Hong Kong ") + std::to_string(i);
    n.Proxy.Protocol = i % 4 == 0 ? "vless" : "socks5";
    n.Proxy.Host = "node" + std::to_string(i) + ".example";
    n.Proxy.Port = 1000 + i % 5000;
    n.Proxy.GeoIP = "203.0." + std::to_string(i % 256) + "." + std::to_string(i / 256 % 256);
    n.Status = i % 17 == 0 ? "missing" : "active";
    n.LatencyMs = i % 5 == 0 ? 0 : 50 + i % 900;
    n.DownloadMbps = i % 7 == 0 ? 0 : 1.0 + i % 100;
  }
  return nodes;
}

// Each event finds its node and bumps the cache's revision; one derive
// follows the run of events, as one redraw follows a burst of them.
void BM_ProbeEvents(benchmark::State& state) {
  InlineJobs jobs;
  TabEnv env;
  env.jobs = &jobs;
  SubscriptionsState subs(&env);
  subs.Cache("s").nodes = Nodes(5000);
  subs.Cache("s").ready = true;
  subs.OpenNodes("s");
  std::vector<std::any> events;
  for (int i = 0; i < 5000; ++i) {
    events.emplace_back(services::SubscriptionProbeItem{.SubscriptionID = "s",
                                                        .NodeID = "node-" + std::to_string((i * 7919) % 5000),
                                                        .Mode = "connect",
                                                        .Status = i % 3 ? "ok" : "fail",
                                                        .LatencyMs = 40 + i % 300,
                                                        .Completed = i + 1,
                                                        .Total = 5000});
  }
  for (auto _ : state) {
    for (const auto& e : events) subs.HandleEvent(appevents::kSubscriptionProbeProgress, e);
    subs.nodes.sort = "latency";
    subs.nodes.Derive(subs.Cache("s"), "en");
    benchmark::DoNotOptimize(subs.nodes.filtered.data());
  }
}
BENCHMARK(BM_ProbeEvents)->Unit(benchmark::kMillisecond);

void BM_Derive20000(benchmark::State& state) {
  SubscriptionNodeCache cache{.nodes = Nodes(20000), .ready = true, .revision = 1};
  const char* sorts[] = {"name", "speed", "host"};
  int i = 0;
  for (auto _ : state) {
    SubscriptionNodes d;
    d.sort = sorts[i++ % 3];
    d.search = i % 2 ? "" : "o";
    d.Derive(cache, "en");
    benchmark::DoNotOptimize(d.filtered.data());
  }
}
BENCHMARK(BM_Derive20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wrenmoor::gui::proxies
