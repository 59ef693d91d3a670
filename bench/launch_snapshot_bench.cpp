// bench-deps: services db
// The launch snapshot of a stored profile and its digest, as the first
// stage, the launch gate and the fingerprint restore take them: a profile
// with a fingerprint of about 4 KB, a saved proxy behind an upstream, and
// 20 extensions. The target is under 2 ms for snapshot and digest.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_db.h"
#include "db/extensions.h"
#include "db/profiles.h"
#include "db/proxies.h"
#include "services/browser_service.h"
#include "services/launch_check_stages.h"
#include "services/services_testutil.h"

namespace {

using namespace wrenmoor;

struct Fixture {
  bench::TempDataDir dir;
  std::unique_ptr<db::DB> database = bench::OpenOrDie(dir.path());
  std::unique_ptr<services::BrowserService> service;
  db::Profile profile;

  Fixture() {
    services::BrowserService::Options options;
    options.runtime = std::make_shared<services::testing::FakeRuntime>();
    service = std::make_unique<services::BrowserService>(*database, dir.path(), std::move(options));

    chromium::GenerateRequest request;
    request.target.kernel.family = "larkspire";
    request.target.kernel.major = 150;
    request.target.kernel.selected_version = "150";
    request.target.os = "linux";
    request.seed = "snapshot";
    auto fp = service->GenerateFingerprint("larkspire", request);
    bench::Check(fp.has_value() ? base::Error{} : fp.error(), "generate");
    // Fonts until the fingerprint holds at least 4 KB.
    auto fingerprint = chromium::EncodeFingerprint(*fp);
    for (int i = 0; fingerprint.has_value() && fingerprint->size() < 4096; ++i) {
      if (!fp->fonts.allowed) fp->fonts.allowed.emplace();
      fp->fonts.allowed->push_back("Bench Font " + std::to_string(i));
      fingerprint = chromium::EncodeFingerprint(*fp);
    }
    bench::Check(fingerprint.has_value() ? base::Error{} : fingerprint.error(), "encode");

    db::Proxies proxies(*database);
    db::Proxy upstream{.Name = "hop", .Protocol = "socks5", .Host = "10.0.0.1", .Port = 1080};
    bench::Check(proxies.CreateProxy(upstream), "upstream");
    db::Proxy exit{.Name = "exit",
                   .Protocol = "http",
                   .Host = "10.0.0.2",
                   .Port = 3128,
                   .Username = "user",
                   .Password = "secret",
                   .UpstreamProxyID = upstream.ID};
    bench::Check(proxies.CreateProxy(exit), "proxy");

    profile.name = "bench";
    profile.kernel_family = "larkspire";
    profile.fingerprint.json = *fingerprint;
    profile.proxy_id = exit.ID;
    profile.open_urls = std::vector<std::string>{"https://example.com/", "https://example.org/"};
    bench::Check(db::Profiles(*database).CreateProfile(profile), "create");
    db::Extensions extensions(*database);
    for (int i = 0; i < 20; ++i) {
      db::Extension extension{.name = "extension " + std::to_string(i),
                              .version = "1.0." + std::to_string(i),
                              .description = "an extension of the benchmark",
                              .path = dir.path() + "/extensions/" + std::to_string(i)};
      bench::Check(extensions.CreateExtension(extension), "extension");
      bench::Check(extensions.AssignExtensionToProfile(profile.id, extension.id), "assign");
    }
  }
  ~Fixture() {
    service.reset();
    (void)database->Close();
  }
};

void BM_SnapshotAndDigest(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto snapshot = services::TakeProfileLaunchSnapshot(*f.service, f.profile.id);
    bench::Check(snapshot.has_value() ? base::Error{} : snapshot.error(), "snapshot");
    if (snapshot->Extensions.size() != 20) bench::Check(base::Error::New("not 20 extensions"), "snapshot");
    auto digest = services::ProfileLaunchSnapshotDigest(*snapshot);
    bench::Check(digest.has_value() ? base::Error{} : digest.error(), "digest");
    benchmark::DoNotOptimize(digest);
  }
  (void)f.database->Close();
}
BENCHMARK(BM_SnapshotAndDigest)->Unit(benchmark::kMicrosecond);

void BM_DigestOnly(benchmark::State& state) {
  Fixture f;
  auto snapshot = services::TakeProfileLaunchSnapshot(*f.service, f.profile.id);
  bench::Check(snapshot.has_value() ? base::Error{} : snapshot.error(), "snapshot");
  for (auto _ : state) {
    auto digest = services::ProfileLaunchSnapshotDigest(*snapshot);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_DigestOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
