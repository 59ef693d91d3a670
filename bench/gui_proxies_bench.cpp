// The proxy library's rules over 10,000 proxies: the first filtered and
// sorted list, a filter keystroke and a sort change (goal: filter and sort
// under 5 ms each, their keys cached), and the invalidation a load applies
// when the first hops of 2,000 upstream chains of depth 5 change host.
// bench-deps: gui_proxies
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "gui/proxies/proxies.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui::proxies {
namespace {

// Builds a synthetic library of 10,000 proxies in memory and times the proxy page's list rules
// over it, with no widgets and no database. Three benchmarks set the search or sort fields of a
// page made by the fixture and then call Filtered, which answers from that state. The last one
// needs no page: it passes two versions of the library straight to the dependents rule.
constexpr int kProxies = 10000;

std::vector<db::Proxy> Library(int depth = 1) {
  std::vector<db::Proxy> list;
  const char* protocols[] = {"socks5", "http", "vless", "vmess", "trojan", "shadowsocks"};
  const char* cities[] = {"London", "Tokyo", "Zürich", "São Paulo", "New York"};
  for (int i = 0; i < kProxies; ++i) {
    db::Proxy p;
    p.ID = "id-" + std::to_string(i);
    // 7919 shares no factor with 10,000, so the names are all distinct but out of order: 0, 7919,
    // 5838 and so on. A sort by name has real work to do.
    p.Name = "Proxy " + std::to_string(i * 7919 % kProxies);
    p.Protocol = protocols[i % 6];
    p.Host = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    p.Port = 1000 + i % 50000;
    p.Source = i % 3 == 0 ? "subscription" : "manual";
    p.SubscriptionID = "sub-" + std::to_string(i % 7);
    p.SubscriptionName = "Sub " + std::to_string(i % 7);
    p.LatencyMs = i % 11 == 0 ? 0 : 20 + i % 1900;
    p.LastStatus = i % 5 == 0 ? "fail" : "ok";
    p.GeoIP = "81.2." + std::to_string(i % 256) + "." + std::to_string(i / 256 % 256);
    p.GeoCountryCode = "GB";
    p.GeoCity = cities[i % 5];
    p.TrafficRx = i * 1024;
    // Cuts the list into chains of depth rows, each row pointing at the one before it. With depth
    // 5, id-4 leads through id-3, id-2 and id-1 to id-0, which has no upstream, and id-5 starts
    // the next chain.
    if (depth > 1 && i % depth != 0) p.UpstreamProxyID = "id-" + std::to_string(i - 1);
    list.push_back(std::move(p));
  }
  return list;
}

// The page's callbacks capture this and read prefs in place, so a fixture must stay where it was
// built. prefs is declared before page and so outlives it.
struct Fixture {
  Fixture() {
    locales::SetLocale("en");
    PageEnv env;
    env.prefs = [this]() -> const Prefs& { return prefs; };
    env.set_prefs = [this](const std::function<void(Prefs&)>& change) { change(prefs); };
    env.language = [] { return std::string("en"); };
    for (int i = 0; i < kProxies; i += 2) {
      prefs.proxy_tests["id-" + std::to_string(i)] = ProxyTestResult{.ip = "1.1.1.1", .latency = 40, .city = "Leeds"};
    }
    page = std::make_unique<ProxiesPage>(env);
    page->proxies = Library();
    for (const auto& p : page->proxies) page->tests[p.ID] = {p.LastStatus, ""};
  }
  Prefs prefs;
  std::unique_ptr<ProxiesPage> page;
};

void BM_FirstPaint(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // A new page each time, so that no iteration finds keys left by the one before.
    Fixture f;
    f.page->sort_key = "name";
    state.ResumeTiming();
    auto list = f.page->Filtered();
    benchmark::DoNotOptimize(list);
    state.PauseTiming();
    f.page.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstPaint)->Unit(benchmark::kMillisecond);

void BM_FilterKeystroke(benchmark::State& state) {
  Fixture f;
  f.page->sort_key = "name";
  (void)f.page->Filtered();
  int i = 0;
  for (auto _ : state) {
    f.page->search = (i++ % 2) ? "lond" : "londo";
    auto list = f.page->Filtered();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_FilterKeystroke)->Unit(benchmark::kMillisecond);

void BM_SortChange(benchmark::State& state) {
  Fixture f;
  const char* keys[] = {"name", "latency", "ip", "source", "status"};
  for (const char* k : keys) {
    f.page->sort_key = k;
    (void)f.page->Filtered();
  }
  int i = 0;
  for (auto _ : state) {
    f.page->sort_key = keys[i % 5];
    // The direction flips after each round of five keys, so the same order comes back every ten
    // iterations.
    f.page->sort_desc = (i / 5) % 2;
    ++i;
    auto list = f.page->Filtered();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_SortChange)->Unit(benchmark::kMillisecond);

void BM_InvalidateChains(benchmark::State& state) {
  const std::vector<db::Proxy> old_list = Library(5);
  std::vector<db::Proxy> fresh = old_list;
  std::set<std::string> changed;
  for (std::size_t i = 0; i < fresh.size(); i += 5) {
    fresh[i].Host = "192.0.2.1";
    changed.insert(fresh[i].ID);
  }
  for (auto _ : state) {
    auto stale = ProxyLibraryDependents(old_list, changed);
    stale.merge(ProxyLibraryDependents(fresh, changed));
    benchmark::DoNotOptimize(stale);
    // 2,000 changed first hops plus their 8,000 followers make 10,000, so the count holds only if
    // the changed proxies themselves are in the result too.
    if (stale.size() != static_cast<std::size_t>(kProxies)) state.SkipWithError("the chains were not followed");
  }
}
BENCHMARK(BM_InvalidateChains)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wrenmoor::gui::proxies
