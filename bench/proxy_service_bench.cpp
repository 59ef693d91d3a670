// bench-deps: services db base proxy proxy_testing proxy_engine_testing
// The proxy service:
//   - an update of a proxy that 5,000 stopped profiles reach (each with its
//     directory, so every data lock is taken): under 2 s;
//   - TestAllProxies of 1,000 proxies through one microsocks against a
//     loopback trace server in a child process: the wall time, and the
//     most threads of this process seen during the run (the pool size plus
//     a constant, whatever the number of proxies);
//   - a JSON import of N items whose chains come in reverse order (each
//     item names the next as upstream): the time for 1,250, 2,500 and
//     5,000 items grows linearly with N, one store call per item.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.h"
#include "db/profiles.h"
#include "db/proxies.h"
#include "probe_peers.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/testing/http_server.h"
#include "services/browser_service.h"
#include "services/proxy_service.h"

namespace {

namespace fs = std::filesystem;
using wrenmoor::bench::Check;
using wrenmoor::bench::ChildTraceServer;
using wrenmoor::bench::TempDB;
using wrenmoor::bench::ThreadWatch;
namespace db = wrenmoor::db;
namespace services = wrenmoor::services;

class NoneRunning final : public services::LarkspireRuntime {
 public:
  std::optional<services::ProxyTrafficStats> ForwarderStats(std::string_view) override { return std::nullopt; }
  bool IsRunning(std::string_view) override { return false; }
  void SetOnExit(services::ExitCallback) override {}
  wrenmoor::base::Error Stop(std::string_view) override { return {}; }
  wrenmoor::base::Error StopAll() override { return {}; }
};

db::Proxy SavedProxy(db::DB& database, std::int64_t port, const std::string& upstream = "") {
  db::Proxy p;
  p.Name = "proxy";
  p.Protocol = "socks5";
  p.Host = "127.0.0.1";
  p.Port = port;
  p.UpstreamProxyID = upstream;
  Check(db::Proxies(database).CreateProxy(p), "create proxy");
  return p;
}

void BM_UpdateWithLinkedProfiles(benchmark::State& state) {
  TempDB temp;
  services::BrowserService::Options options;
  options.runtime = std::make_shared<NoneRunning>();
  services::BrowserService browser(*temp.db, temp.dir.path(), std::move(options));
  services::ProxyService service(*temp.db, temp.dir.path(), &browser);
  // Half the profiles use the proxy, half reach it through an upstream link.
  const db::Proxy proxy = SavedProxy(*temp.db, 1080);
  const db::Proxy behind = SavedProxy(*temp.db, 1081, proxy.ID);
  for (int i = 0; i < state.range(0); ++i) {
    db::Profile p;
    p.name = "Profile " + std::to_string(i);
    p.kernel_family = "larkspire";
    p.proxy_id = i % 2 ? proxy.ID : behind.ID;
    Check(db::Profiles(*temp.db).CreateProfile(p), "create profile");
    fs::create_directories(fs::path(temp.dir.path()) / "profiles" / p.id);
  }
  db::Proxy edited = proxy;
  int n = 0;
  for (auto _ : state) {
    edited.Name = "proxy " + std::to_string(++n);
    Check(service.UpdateProxy(edited), "update proxy");
  }
  state.counters["profiles"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_UpdateWithLinkedProfiles)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TestAllProxies(benchmark::State& state) {
  ChildTraceServer trace;
  wrenmoor::proxy::engine::testing::Peer microsocks;
  const std::uint16_t socks_port = wrenmoor::proxy::engine::testing::FreePort();
  std::string error;
  if (!microsocks.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)}, socks_port, &error)) {
    state.SkipWithError(("microsocks: " + error).c_str());
    return;
  }
  TempDB temp;
  for (int i = 0; i < state.range(0); ++i) (void)SavedProxy(*temp.db, socks_port);
  services::ProxyService service(*temp.db, temp.dir.path(), nullptr);
  ThreadWatch threads;
  std::size_t failures = 0;
  for (auto _ : state) {
    auto items = service.TestAllProxies();
    if (!items) Check(items.error(), "test all proxies");
    for (const auto& item : *items) failures += item.error.empty() ? 0 : 1;
  }
  state.counters["proxies"] = static_cast<double>(state.range(0));
  threads.Report(state);
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_TestAllProxies)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ImportReverseChains(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string json = "[";
  for (int i = 0; i < n; ++i) {
    json += (i ? "," : "") + std::string(R"({"id":"i)") + std::to_string(i) + R"(","host":"127.0.0.1","port":)" +
            std::to_string(1 + i % 60000);
    if (i + 1 < n) json += R"(,"upstream_proxy_id":"i)" + std::to_string(i + 1) + "\"";
    json += "}";
  }
  json += "]";
  for (auto _ : state) {
    state.PauseTiming();
    auto temp = std::make_unique<TempDB>();
    services::ProxyService service(*temp->db, temp->dir.path(), nullptr);
    state.ResumeTiming();
    auto result = service.ImportProxiesJSON(json);
    if (!result) Check(result.error(), "import");
    if (result->imported != n) std::abort();
    state.PauseTiming();
    temp.reset();
    state.ResumeTiming();
  }
  state.counters["items"] = n;
  state.counters["per_item_us"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ImportReverseChains)->Arg(1250)->Arg(2500)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
