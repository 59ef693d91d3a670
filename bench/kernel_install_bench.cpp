// bench-deps: browser browser_testing
// Installing kernels from the loopback distribution service: one large
// archive (MB/s through download, both digests and extraction) and one of
// many small entries (entries/s).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

#include "browser/install.h"
#include "browser/testing/kernel_hosting.h"
#include "browser/testing/zip_writer.h"

namespace wrenmoor::browser {
namespace {

namespace fs = std::filesystem;
using testing::ZipSpec;

double ProcessCpuSeconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void RunInstall(benchmark::State& state, const std::string& zip, std::int64_t items) {
  testing::KernelHosting hosting;
  auto row = hosting.HostArchive("150", 20260422, "linux", "x64", zip);
  hosting.ServeCatalogBody(testing::KernelHosting::EmbeddedBody({row}));
  KernelCatalog catalog(hosting.Settings());
  KernelInstaller installer(catalog);
  int round = 0;
  // The stages on their own: the transfer from the first progress report to
  // verification (download, file and both digests), and the extraction.
  double transfer_seconds = 0, extract_seconds = 0, cpu_seconds = 0;
  // Each install starts with the disk idle: what earlier rows or benchmarks
  // left to write back would otherwise share the disk with this install's
  // flush of its archive.
  ::sync();
  for (auto _ : state) {
    const fs::path root = hosting.dir() / ("root" + std::to_string(round++));
    std::map<std::string, std::chrono::steady_clock::time_point> began;
    auto progress = [&](const LarkspireInstallProgress& p) {
      began.try_emplace(p.phase, std::chrono::steady_clock::now());
    };
    const double cpu_before = ProcessCpuSeconds();
    auto exe = installer.Install(base::CancelToken::Never(), root, progress, row);
    cpu_seconds += ProcessCpuSeconds() - cpu_before;
    if (!exe) {
      state.SkipWithError(exe.error().message().c_str());
      break;
    }
    transfer_seconds += std::chrono::duration<double>(began["verifying"] - began["downloading"]).count();
    extract_seconds += std::chrono::duration<double>(began["installing"] - began["extracting"]).count();
    state.PauseTiming();
    fs::remove_all(root);
    ::sync();
    state.ResumeTiming();
  }
  const double megabytes = static_cast<double>(state.iterations()) * static_cast<double>(zip.size()) / 1e6;
  state.counters["transfer_MBps"] = benchmark::Counter(megabytes / std::max(transfer_seconds, 1e-9));
  state.counters["extract_MBps"] = benchmark::Counter(megabytes / std::max(extract_seconds, 1e-9));
  // Throughput per second of CPU of every thread (the loopback server's
  // included): what a machine with idle cores would reach.
  state.counters["cpu_MBps"] = benchmark::Counter(megabytes / std::max(cpu_seconds, 1e-9));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(zip.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * items);
}

void BM_InstallLargeArchive(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  std::string payload(mib << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); i += 8) payload[i] = static_cast<char>(i * 2654435761u >> 13);
  const std::string zip = testing::WriteZip(
      {ZipSpec::File("k/larkspire", testing::KernelScriptOf("150"), 0755), ZipSpec::File("k/blob", payload)});
  RunInstall(state, zip, 2);
}
BENCHMARK(BM_InstallLargeArchive)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_InstallManySmallEntries(benchmark::State& state) {
  std::vector<ZipSpec> entries{ZipSpec::File("k/larkspire", testing::KernelScriptOf("150"), 0755)};
  for (int i = 0; i < 100000 - 1; ++i) {
    entries.push_back(ZipSpec::File("k/d" + std::to_string(i % 100) + "/f" + std::to_string(i), "small file body"));
  }
  testing::ZipOptions options;
  options.zip64 = true;
  RunInstall(state, testing::WriteZip(entries, options), 100000);
}
BENCHMARK(BM_InstallManySmallEntries)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace wrenmoor::browser
