// bench-deps: browser browser_testing
// Recovery's comparison of an installed kernel with an archive's manifest:
// the CRC-32 pass over every file of the stand-in kernel (Debian's chromium
// tree), each file read once.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include "base/files.h"
#include "browser/legacy_recovery.h"
#include "browser/testing/kernel_hosting.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/zip_writer.h"

namespace wrenmoor::browser {
namespace {

void BM_RecoveryCrcPassOverTheStandInKernel(benchmark::State& state) {
  auto standin = testing::SharedStandInKernel();
  if (!standin) return state.SkipWithError(standin.error().message().c_str());
  testing::KernelHosting hosting;
  auto row = hosting.HostArchive(standin->major, 20260422, "linux", "x64",
                                 testing::WriteZip(testing::ZipSpecsOfTree(standin->dir, "")));
  KernelCatalog catalog(hosting.Settings());
  const HttpClient client = catalog.MakeClient(kRecoveryTimeout, kernelfiles::IsArchivePath);
  auto manifest = BuildLarkspireLegacyArchiveManifest(base::CancelToken::Never(), client, row);
  if (!manifest) return state.SkipWithError(manifest.error().message().c_str());
  base::UniqueFd dir(::open(standin->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::uint64_t bytes = 0;
  for (const auto& [path, entry] : manifest->entries) bytes += entry.size;
  for (auto _ : state) {
    LegacyObservations observations;
    auto same = MatchLarkspireLegacyArchive(base::CancelToken::Never(), dir.get(), *manifest, observations);
    if (!same || !*same) state.SkipWithError("the stand-in kernel does not match its own archive");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * manifest->entries.size()));
}
BENCHMARK(BM_RecoveryCrcPassOverTheStandInKernel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace wrenmoor::browser
