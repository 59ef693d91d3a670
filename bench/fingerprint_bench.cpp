// bench-deps: chromium kernels_larkspire
// A full fingerprint decoded and encoded again (the profile list does it for
// every row), and its flat map for the launch configuration.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "chromium/fingerprint.h"
#include "kernels/larkspire/fields.h"

namespace {

std::string FullFingerprint() {
  std::ifstream in(WRENMOOR_BENCH_SOURCE_ROOT "/src/chromium/testdata/full_fingerprint.json");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_DecodeEncodeFingerprint(benchmark::State& state) {
  const std::string text = FullFingerprint();
  for (auto _ : state) {
    auto fp = wrenmoor::chromium::DecodeFingerprint(text);
    if (!fp) state.SkipWithError(fp.error().message().c_str());
    auto out = wrenmoor::chromium::EncodeFingerprint(*fp);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DecodeEncodeFingerprint)->Unit(benchmark::kMicrosecond);

void BM_ApplicationFields(benchmark::State& state) {
  auto fp = wrenmoor::chromium::DecodeFingerprint(FullFingerprint());
  fp->webrtc.turn.reset();  // the sample repeats a member name, which the flat map refuses
  for (auto _ : state) {
    auto flat = wrenmoor::kernels::larkspire::ApplicationFields(*fp);
    if (!flat) state.SkipWithError(flat.error().message().c_str());
    benchmark::DoNotOptimize(flat);
  }
}
BENCHMARK(BM_ApplicationFields)->Unit(benchmark::kMicrosecond);

}  // namespace
