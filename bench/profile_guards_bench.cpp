// bench-deps: services db base
// Profile status and configuration-write guards:
//   - one status-monitor pass over 10,000 profiles (4 KB fingerprints, 1 %
//     of them found running) holds the kernel lock under 100 ms;
//   - WithProfileConfigWrites over 5,000 profiles with their directories:
//     under 1 s, the change runs at the same stack depth as for one profile,
//     and the open descriptors are back to their number before the call.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bench_db.h"
#include "db/profiles.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"

namespace {

namespace fs = std::filesystem;
using wrenmoor::base::Error;
using wrenmoor::bench::Check;
using wrenmoor::bench::TempDB;
namespace services = wrenmoor::services;

// Reports every tenth profile running.
class EveryTenthRunning final : public services::LarkspireRuntime {
 public:
  std::optional<services::ProxyTrafficStats> ForwarderStats(std::string_view) override { return std::nullopt; }
  bool IsRunning(std::string_view id) override { return running_.contains(std::string(id)); }
  void SetOnExit(services::ExitCallback) override {}
  Error Stop(std::string_view) override { return {}; }
  Error StopAll() override { return {}; }
  std::set<std::string, std::less<>> running_;
};

void CreateProfiles(wrenmoor::db::DB& db, int n, std::vector<std::string>& ids) {
  std::string fingerprint = "{\"fonts\":[";
  for (int i = 0; fingerprint.size() < 4000; ++i)
    fingerprint += (i ? ",\"Font " : "\"Font ") + std::to_string(i) + "\"";
  fingerprint += "]}";
  for (int i = 0; i < n; ++i) {
    wrenmoor::db::Profile p;
    p.name = "Profile " + std::to_string(i);
    p.kernel_family = "larkspire";
    p.fingerprint.json = fingerprint;
    Check(wrenmoor::db::Profiles(db).CreateProfile(p), "create profile");
    ids.push_back(p.id);
  }
}

void BM_MonitorPass(benchmark::State& state) {
  TempDB temp;
  std::vector<std::string> ids;
  CreateProfiles(*temp.db, static_cast<int>(state.range(0)), ids);
  auto runtime = std::make_shared<EveryTenthRunning>();
  services::BrowserService::Options options;
  options.runtime = runtime;
  services::BrowserService service(*temp.db, temp.dir.path(), std::move(options));
  const auto every = static_cast<std::size_t>(state.range(1));
  bool flip = false;
  for (auto _ : state) {
    // With `every`, one profile in that many changes state at each pass.
    state.PauseTiming();
    runtime->running_.clear();
    for (std::size_t i = flip ? 0 : 1; every != 0 && i < ids.size(); i += every) runtime->running_.insert(ids[i]);
    flip = !flip;
    state.ResumeTiming();
    service.RefreshProfileStatuses();  // the kernel lock is held for the whole pass
  }
  state.counters["profiles"] = static_cast<double>(ids.size());
}
BENCHMARK(BM_MonitorPass)->Args({10000, 0})->Args({10000, 100})->Unit(benchmark::kMillisecond)->Iterations(10);

int OpenDescriptors() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

void BM_ProfileConfigWrites(benchmark::State& state) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  TempDB temp;
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    ids.push_back("profile-" + std::to_string(i));
    fs::create_directories(fs::path(temp.dir.path()) / "profiles" / ids.back());
  }
  services::BrowserService::Options options;
  options.runtime = std::make_shared<EveryTenthRunning>();  // none running
  services::BrowserService service(*temp.db, temp.dir.path(), std::move(options));
  const int baseline = OpenDescriptors();
  std::intptr_t depth = 0;
  int leaked = 0;
  for (auto _ : state) {
    char outer;
    auto err = services::WithProfileConfigWrites(&service, ids, [&] {
      char inner;
      depth = reinterpret_cast<std::intptr_t>(&outer) - reinterpret_cast<std::intptr_t>(&inner);
      return Error{};
    });
    Check(err, "config writes");
    leaked = std::max(leaked, OpenDescriptors() - baseline);
  }
  state.counters["stack_bytes"] = static_cast<double>(depth);
  state.counters["leaked_fds"] = leaked;
  state.counters["fd_limit"] = static_cast<double>(limit.rlim_cur);
}
BENCHMARK(BM_ProfileConfigWrites)->Arg(1)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
