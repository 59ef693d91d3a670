// The tray panel over 50 running profiles:
// - one sampling pass over 50 running chromium browsers (Debian's chromium
//   as the stand-in kernel, headless): the resources of every process tree
//   and each profile's relay traffic;
// - the GUI's CPU use while the panel stays open over 50 running profiles,
//   each with its relay: 50 microsocks processes on loopback stand for the
//   relays (their process trees are what the panel samples for CPU and
//   memory, and the runtime reports a changing traffic rate for each). The
//   panel is attached to an App with its main window (not shown) on Qt's
//   offscreen platform; each iteration lets the event loop run for 10 s and
//   reports the process's CPU time (all its threads) over that wall time,
//   with the sampling passes that landed.
// bench-deps: gui services db browser browser_testing proxy_engine_testing
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/testing/temp_dir.h"
#include "browser/catalog.h"
#include "browser/testing/kernel_process.h"
#include "db/db.h"
#include "gui/shell/app.h"
#include "gui/shell/main_window.h"
#include "gui/shell/tray_panel.h"
#include "gui/shell/tray_sampling.h"
#include "gui_application.h"
#include "proxy/engine/testing/peers.h"
#include "services/browser_service.h"
#include "services/larkspire_runtime.h"

namespace {

using namespace wrenmoor;
namespace peers = proxy::engine::testing;

// The started processes as the browser service's runtime sees them, each
// with a relay whose traffic rate changes from call to call.
class Runtime final : public services::LarkspireRuntime, public services::ProfilePIDSource {
 public:
  std::optional<services::ProxyTrafficStats> ForwarderStats(std::string_view) override {
    const std::int64_t step = calls_.fetch_add(1);
    return services::ProxyTrafficStats{.total_rx = (1 << 20) + step * 4096,
                                       .total_tx = (1 << 16) + step * 512,
                                       .rate_rx = 2048 + step % 97 * 64,
                                       .rate_tx = 512 + step % 31 * 16};
  }
  bool IsRunning(std::string_view id) override { return pids.contains(std::string(id)); }
  void SetOnExit(services::ExitCallback) override {}
  base::Error Stop(std::string_view) override { return {}; }
  base::Error StopAll() override { return {}; }
  std::map<std::string, std::int32_t> ProfilePIDs(std::span<const std::string> ids) const override {
    std::map<std::string, std::int32_t> out;
    for (const std::string& id : ids) {
      if (auto it = pids.find(id); it != pids.end()) out.emplace(id, it->second);
    }
    return out;
  }
  std::map<std::string, std::int32_t> pids;

 private:
  std::atomic<std::int64_t> calls_{0};
};

// The database of a fresh data directory in `dir`; none (the benchmark
// skipped) when it does not open.
std::unique_ptr<db::DB> OpenData(const base::testing::TempDir& dir, benchmark::State& state) {
  std::filesystem::create_directories(dir / "data");
  auto database = db::DB::Open(dir / "data");
  if (!database) {
    state.SkipWithError(database.error().message().c_str());
    return nullptr;
  }
  return std::move(*database);
}

void BM_TrayPollOf50Chromium(benchmark::State& state) {
  base::testing::TempDir dir;
  auto standin = browser::testing::SharedStandInKernel();
  if (!standin) {
    state.SkipWithError(("no chromium: " + standin.error().message()).c_str());
    return;
  }
  auto runtime = std::make_shared<Runtime>();
  std::vector<std::unique_ptr<browser::testing::KernelProcess>> kernels;
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    auto kernel = std::make_unique<browser::testing::KernelProcess>();
    std::string error;
    const std::string id = "profile-" + std::to_string(i);
    if (!kernel->Start(standin->executable, dir / id, browser::testing::ChromiumHeadlessSwitches(), &error, 60)) {
      state.SkipWithError(("chromium did not start: " + error).c_str());
      return;
    }
    runtime->pids[id] = kernel->pid();
    ids.push_back(id);
    kernels.push_back(std::move(kernel));
  }
  std::unique_ptr<db::DB> database = OpenData(dir, state);
  if (!database) return;
  {
    services::BrowserService::Options options;
    options.runtime = runtime;
    services::BrowserService service(*database, dir / "data", std::move(options));
    const base::Context::Ptr ctx = base::Context::WithCancel(base::Context::Background());
    gui::SampleTray(service, ids, true, ctx);  // the first pass resets and primes the sampler
    for (auto _ : state) {
      gui::TraySample sample = gui::SampleTray(service, ids, false, ctx);
      if (sample.resources.size() != ids.size()) state.SkipWithError("a browser was not sampled");
      benchmark::DoNotOptimize(sample);
    }
  }
  (void)database->Close();
}
BENCHMARK(BM_TrayPollOf50Chromium)->Unit(benchmark::kMillisecond)->Iterations(20);

QApplication& Application() { return wrenmoor::bench::GuiApplication(); }

double CPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_TrayPanelOpenOver50Relays(benchmark::State& state) {
  Application();
  constexpr int kRelays = 50;
  base::testing::TempDir dir;
  auto relays = std::make_shared<Runtime>();
  std::vector<std::unique_ptr<peers::Peer>> running;
  std::vector<gui::TrayProfileRow> rows;
  for (int i = 0; i < kRelays; ++i) {
    auto peer = std::make_unique<peers::Peer>();
    const std::uint16_t port = peers::FreePort();
    std::string error;
    if (!peer->Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, port, &error)) {
      state.SkipWithError(("microsocks: " + error).c_str());
      return;
    }
    const std::string id = "profile-" + std::to_string(i);
    relays->pids[id] = peer->pid();
    rows.push_back(
        {.id = id, .name = "Profile " + std::to_string(i + 1), .number = i + 1, .platform = "linux", .ui_status = ""});
    running.push_back(std::move(peer));
  }
  std::unique_ptr<db::DB> database = OpenData(dir, state);
  if (!database) return;
  {
    services::BrowserService::Options options;
    options.runtime = relays;
    // The start-up checks ask for the kernel catalog: a loopback port that
    // nothing listens on, and no rows of its own.
    browser::KernelDistributionSettings kernels;
    kernels.distribution.host = "127.0.0.1:" + std::to_string(peers::FreePort());
    kernels.distribution.embedded_catalog = "[]";
    options.kernel_catalog = std::make_shared<browser::KernelCatalog>(std::move(kernels));
    services::BrowserService service(*database, dir / "data", std::move(options));
    gui::AppOptions app_options;
    app_options.bus = QDBusConnection(QStringLiteral("wrenmoor-bench-no-bus"));
    gui::App app(gui::Services{.browser = &service, .data_dir = dir / "data"}, "", std::move(app_options));
    gui::MainWindow window(app);
    app.Attach(&window);
    gui::TrayProfileSource source;
    source.list = [&rows] {
      gui::TrayProfiles list;
      list.running = rows;
      return list;
    };
    app.SetTrayProfileSource(std::move(source));
    auto* panel = new gui::TrayPanelView(app, gui::TrayActions{});
    panel->resize(340, 600);
    panel->show();
    app.AttachTrayPanel(panel);
    QApplication::processEvents();

    double cpu_total = 0, wall_total = 0;
    int samples_total = 0;
    for (auto _ : state) {
      const int samples = app.tray.samples();
      const double cpu = CPUSeconds();
      QElapsedTimer wall;
      wall.start();
      QEventLoop loop;
      QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
      loop.exec();
      cpu_total += CPUSeconds() - cpu;
      wall_total += static_cast<double>(wall.elapsed()) / 1000.0;
      samples_total += app.tray.samples() - samples;
    }
    state.counters["cpu_percent"] = wall_total > 0 ? 100.0 * cpu_total / wall_total : 0;
    state.counters["passes_per_10s"] = wall_total > 0 ? 10.0 * samples_total / wall_total : 0;
    app.AttachTrayPanel(nullptr);
    delete panel;
    app.WaitForBackgroundWork();
  }
  (void)database->Close();
}
BENCHMARK(BM_TrayPanelOpenOver50Relays)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
