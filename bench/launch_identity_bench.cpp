// bench-deps: services kernels_larkspire proxy_testing db
// The launch fingerprint record of a generated fingerprint compared with a
// stored one, one launch identity built and stored, and the direct exit
// probe against a loopback trace server.
#include <benchmark/benchmark.h>

#include "bench_db.h"
#include "kernels/larkspire/generator.h"
#include "proxy/probe.h"
#include "proxy/testing/http_server.h"
#include "services/launch_identity.h"
#include "services/network_probe.h"

namespace {

using namespace wrenmoor;

services::LaunchProfile GeneratedProfile() {
  chromium::GenerateRequest request;
  request.target.kernel = {.family = "larkspire", .major = 146};
  request.target.os = "windows";
  request.target.os_version = "11";
  request.seed = "bench";
  auto fp = kernels::larkspire::Generator().Generate(request);
  bench::Check(fp.has_value() ? base::Error{} : fp.error(), "generate");
  services::LaunchProfile profile{.id = "bench", .kernel_family = "larkspire", .fingerprint = *fp};
  profile.settings.automation_controlled = false;
  return profile;
}

void BM_SavedLaunchFingerprintCompare(benchmark::State& state) {
  const services::LaunchProfile profile = GeneratedProfile();
  const services::ProfileLaunchFingerprint reference = services::SavedLaunchFingerprint(profile);
  for (auto _ : state) {
    auto current = services::SavedLaunchFingerprint(profile);
    benchmark::DoNotOptimize(services::ChangedLaunchFingerprintLabels(reference, current));
  }
}
BENCHMARK(BM_SavedLaunchFingerprintCompare)->Unit(benchmark::kMicrosecond);

void BM_SaveProfileLaunchIdentity(benchmark::State& state) {
  bench::TempDataDir dir;
  auto database = bench::OpenOrDie(dir.path());
  const services::LaunchProfile profile = GeneratedProfile();
  const db::ProxyGeo exit{.IP = "81.2.69.160", .CountryCode = "GB", .City = "London", .TimeZone = "Europe/London"};
  for (auto _ : state) {
    bench::Check(services::SaveProfileLaunchIdentity(*database, profile, exit, profile.fingerprint, "146.0.7680.80"),
                 "save");
  }
  (void)database->Close();
}
BENCHMARK(BM_SaveProfileLaunchIdentity)->Unit(benchmark::kMicrosecond);

void BM_DirectProbe(benchmark::State& state) {
  bench::TempDataDir dir;
  auto database = bench::OpenOrDie(dir.path());
  proxy::testing::TestHttpServer server;
  server.Handle("/cdn-cgi/trace", [](const proxy::testing::Request&) {
    return proxy::testing::Reply{.body = "fl=1\nip=81.2.69.160\nloc=GB\n"};
  });
  proxy::ProbeEndpoints endpoints;
  endpoints.trace_url = server.Url("/cdn-cgi/trace");
  proxy::SetProbeEndpoints(endpoints);
  for (auto _ : state) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), services::kLaunchProbeTimeout);
    auto found = services::ProbeProfileLaunchNetwork(ctx, *database, dir.path(), std::nullopt);
    bench::Check(found.has_value() ? base::Error{} : found.error(), "probe");
  }
  proxy::SetProbeEndpoints({});
  (void)database->Close();
}
BENCHMARK(BM_DirectProbe)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
