// bench-deps: api services_localapi services db
// The CPU the program's back end takes while nothing happens: the
// services with their status monitor at its own period and the REST
// server listening, over 1,000, 10,000 and 100,000 stored profiles (filled
// through the profile repository), no kernel running, nothing asked.
// The whole process's utime + stime from /proc over 30 s, after the
// monitor's first passes; `core_percent` is the share of one core (goal:
// at most 0.5 at 100,000 profiles, and not growing with the store).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "db/profiles.h"
#include "profile_services.h"

namespace {

using namespace wrenmoor;

// utime + stime of this process in seconds; the program stops when /proc
// cannot tell.
double ProcessCPUSeconds() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) {
    std::fprintf(stderr, "cannot read /proc/self/stat\n");
    std::exit(1);
  }
  // Fields after the command name, which ends with the last ')'.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_Idle(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  bench::ProfileServices services(std::chrono::milliseconds(3000), false);
  const std::string fp = bench::GeneratedFingerprint(*services.browser);
  db::Profiles rows(*services.store.db);
  for (int i = 0; i < n; ++i) {
    db::Profile p;
    p.name = "Profile " + std::to_string(i);
    p.kernel_family = "larkspire";
    p.fingerprint.json = fp;
    bench::Check(rows.CreateProfile(p), "create profile");
  }
  auto server = services.Serve();
  bench::Check(services.browser->ServiceStartup(base::Context::Background()), "start the services");
  // The monitor's passes over what the filling changed.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  constexpr double kSeconds = 30;
  double used = 0;
  for (auto _ : state) {
    const double before = ProcessCPUSeconds();
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    used = ProcessCPUSeconds() - before;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  bench::Check(services.browser->ServiceShutdown(), "stop the services");
  state.counters["core_percent"] = 100 * used / kSeconds;
}
BENCHMARK(BM_Idle)->Arg(1'000)->Arg(10'000)->Arg(100'000)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
