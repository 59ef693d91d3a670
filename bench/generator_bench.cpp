// bench-deps: fingerprint_larkspire jsonutil
// The local generator: a whole identity per system, the check of a stored
// generated identity (run on every save and launch), the vendor list and
// each kind of re-roll.
#include <benchmark/benchmark.h>

#include <string>

#include "fingerprint/larkspire/generator.h"

namespace {

using wrenmoor::fingerprint::larkspire::FlatMap;
namespace gen = wrenmoor::fingerprint::larkspire;

const char* const kTargets[] = {"Windows 11", "Mac OS X 15", "Linux", "Android 14", "iOS 18"};

FlatMap Request(int system, std::int64_t i) {
  return FlatMap{{"kernel_version", "150"}, {"system_version", kTargets[system]}, {"seed", i}};
}

// The vendor list is computed on its first call and kept.
void BM_WebGLVendorsFirstCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(gen::WebGLVendors().size());
}
BENCHMARK(BM_WebGLVendorsFirstCall)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Generate(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    auto result = gen::Generate(Request(static_cast<int>(state.range(0)), ++i));
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(kTargets[state.range(0)]);
}
BENCHMARK(BM_Generate)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_ValidateGeneratedFingerprint(benchmark::State& state) {
  auto generated = gen::Generate(Request(static_cast<int>(state.range(0)), 7));
  FlatMap flat = *generated;
  FlatMap fields = flat["fingerprint"];
  flat.erase("fingerprint");
  for (auto it = fields.begin(); it != fields.end(); ++it) flat[it.key()] = it.value();
  for (auto _ : state) {
    auto err = gen::ValidateGeneratedFingerprint(flat);
    if (err) state.SkipWithError(err.message().c_str());
  }
  state.SetLabel(kTargets[state.range(0)]);
}
BENCHMARK(BM_ValidateGeneratedFingerprint)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_WebGLVendors(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(gen::WebGLVendors().size());
}
BENCHMARK(BM_WebGLVendors)->Unit(benchmark::kNanosecond);

void BM_Random(benchmark::State& state) {
  FlatMap request = {{"kernel_version", "150"},
                     {"system_version", "Windows 11"},
                     {"seed", "bench"},
                     {"generation_profile", "windows-gtx1650"}};
  const int kind = static_cast<int>(state.range(0));
  const char* labels[] = {"field", "webgl", "webgl_metadata", "device_info"};
  if (kind == 0) request["field"] = "audio_id";
  if (kind == 1) {
    request["system"] = "Windows";
    request["unmasked_vendor"] = "Google Inc. (NVIDIA)";
  }
  for (auto _ : state) {
    auto result = kind == 0   ? gen::RandomField(request)
                  : kind == 1 ? gen::RandomWebGL(request)
                  : kind == 2 ? gen::RandomWebGLMetadata(request)
                              : gen::RandomDeviceInfo(request);
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(labels[kind]);
}
BENCHMARK(BM_Random)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace
