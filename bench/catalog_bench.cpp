// bench-deps: fingerprint_larkspire
// Merging and checking the embedded device catalog, paid at every start of
// the program and of every relay child.
#include <benchmark/benchmark.h>

#include "fingerprint/larkspire/catalog.h"

namespace {

void BM_MergeEmbeddedCatalog(benchmark::State& state) {
  const auto documents = wrenmoor::fingerprint::larkspire::EmbeddedCatalogDocuments();
  for (auto _ : state) {
    auto catalog = wrenmoor::fingerprint::larkspire::MergeCatalog(documents);
    if (!catalog) state.SkipWithError(catalog.error().message().c_str());
    benchmark::DoNotOptimize(catalog);
  }
}
BENCHMARK(BM_MergeEmbeddedCatalog)->Unit(benchmark::kMillisecond);

}  // namespace
