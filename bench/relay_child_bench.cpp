// The relay child in relay mode of the built program: start to ready, its
// idle resident memory, and the CPU that 50 idle relays use with their
// checkpoints.
// bench-deps: browser browser_testing
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/testing/temp_dir.h"
#include "browser/native.h"
#include "browser/process_records.h"
#include "browser/relay.h"
#include "browser/testing/kernel_process.h"

namespace {

namespace fs = std::filesystem;
namespace browser = wrenmoor::browser;

struct RelayHome {
  wrenmoor::base::testing::TempDir temp;
  fs::path profile = fs::path(temp.path()) / "profiles" / "p";
  std::string record = (fs::path(temp.path()) / "processes" / "p.json").string();
  RelayHome() {
    (void)browser::PrepareLarkspireProcessDirectory(temp.path());
    fs::create_directories(profile / ".wrenmoor");
    browser::SetLarkspireRelayProgram(browser::testing::WrenmoorBinaryPath());
  }
  wrenmoor::base::Result<browser::LarkspireRelayRecord> Start() {
    return browser::StartLarkspireRelayWithTraffic(profile.string(), record, {}, 0, "", 0, 0, std::nullopt);
  }
};

double CpuSeconds(std::int64_t pid) {
  auto st = browser::ReadNativeProcessStat(static_cast<int>(pid));
  if (!st) return 0;
  return static_cast<double>(st->user_ticks + st->system_ticks) / static_cast<double>(browser::NativeClockTicks());
}

void BM_RelayStartToReady(benchmark::State& state) {
  RelayHome home;
  for (auto _ : state) {
    auto relay = home.Start();
    if (!relay) {
      state.SkipWithError(relay.error().message().c_str());
      return;
    }
    state.PauseTiming();
    (void)browser::StopLarkspireRelay(*relay);
    (void)browser::RemoveLarkspireRelayTrafficSnapshot(*relay);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RelayStartToReady)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_RelayIdleResidentMemory(benchmark::State& state) {
  RelayHome home;
  auto relay = home.Start();
  if (!relay) {
    state.SkipWithError(relay.error().message().c_str());
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::uint64_t resident = 0;
  for (auto _ : state) resident = browser::ReadNativeResidentBytes(static_cast<int>(relay->pid)).value_or(0);
  state.counters["resident_MiB"] = static_cast<double>(resident) / (1 << 20);
  (void)browser::StopLarkspireRelay(*relay);
}
BENCHMARK(BM_RelayIdleResidentMemory)->Iterations(1);

void BM_FiftyIdleRelaysCpu(benchmark::State& state) {
  RelayHome home;
  std::vector<browser::LarkspireRelayRecord> relays;
  for (int i = 0; i < 50; ++i) {
    auto relay = home.Start();
    if (!relay) {
      state.SkipWithError(relay.error().message().c_str());
      break;
    }
    relays.push_back(*relay);
  }
  double percent = 0;
  for (auto _ : state) {
    double before = 0, after = 0;
    for (const auto& r : relays) before += CpuSeconds(r.pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    for (const auto& r : relays) after += CpuSeconds(r.pid);
    percent = (after - before) / 10 * 100;
  }
  state.counters["cpu_percent_of_one_core"] = percent;
  for (const auto& r : relays) (void)browser::StopLarkspireRelay(r);
}
BENCHMARK(BM_FiftyIdleRelaysCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
