// bench-deps: browser browser_testing
// Installing kernels from the loopback distribution service: one large
// archive (MB/s through download, both digests and extraction) and one of
// many small entries (entries/s).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "browser/install.h"
#include "browser/testing/kernel_hosting.h"
#include "browser/testing/zip_writer.h"

namespace wrenmoor::browser {
namespace {

namespace fs = std::filesystem;
using testing::ZipSpec;

void RunInstall(benchmark::State& state, const std::string& zip, std::int64_t items) {
  testing::KernelHosting hosting;
  auto row = hosting.HostArchive("150", 20260422, "linux", "x64", zip);
  hosting.ServeCatalogBody(testing::KernelHosting::EmbeddedBody({row}));
  KernelCatalog catalog(hosting.Settings());
  KernelInstaller installer(catalog);
  int round = 0;
  for (auto _ : state) {
    const fs::path root = hosting.dir() / ("root" + std::to_string(round++));
    auto exe = installer.Install(base::CancelToken::Never(), root, nullptr, row);
    if (!exe) state.SkipWithError(exe.error().message().c_str());
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(zip.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * items);
}

void BM_InstallLargeArchive(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  std::string payload(mib << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); i += 8) payload[i] = static_cast<char>(i * 2654435761u >> 13);
  const std::string zip = testing::WriteZip({ZipSpec::File("k/larkspire", "elf", 0755), ZipSpec::File("k/blob", payload)});
  RunInstall(state, zip, 2);
}
BENCHMARK(BM_InstallLargeArchive)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_InstallManySmallEntries(benchmark::State& state) {
  std::vector<ZipSpec> entries{ZipSpec::File("k/larkspire", "elf", 0755)};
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
