// bench-deps: services db
// One whole pre-launch check of a direct profile, begun and polled as the
// GUI does: the job table, its task and six stages that call the profile
// inspection, the random-settings and saved-fingerprint checks, the locale
// warnings and the configuration dry run on a stored profile whose kernel
// directory is set up. The network stage answers at once (no network wait).
#include <benchmark/benchmark.h>

#include <thread>

#include "base/sha256.h"
#include "bench_db.h"
#include "db/profile_json.h"
#include "db/profiles.h"
#include "jsonutil/record.h"
#include "services/browser_service.h"
#include "services/launch_check_helpers.h"
#include "services/launch_locale.h"
#include "services/profile_launch_checks.h"
#include "services/services_testutil.h"

namespace {

using namespace wrenmoor;
using services::LaunchCheckRun;
using services::LaunchCheckStatus;

class HelperStages final : public services::LaunchCheckSource {
 public:
  explicit HelperStages(services::BrowserService*& service) : service_(service) {}

  std::array<services::LaunchCheckStageBody, services::kLaunchCheckStageCount> Stages() override {
    auto& service = *service_;
    const auto error = [](const base::Error& err) { return LaunchCheckStatus{"error", err.message()}; };
    return {
        [this, &service, error](const base::Context::Ptr&, LaunchCheckRun& run) {
          auto snapshot = Snapshot(run.profile_id);
          if (!snapshot.has_value()) return error(snapshot.error());
          run.snapshot = std::make_shared<services::ProfileLaunchSnapshot>(std::move(*snapshot));
          run.fingerprint = *chromium::DecodeFingerprint(run.snapshot->Profile.fingerprint.json);
          if (auto err = services::InspectLaunchProfile(service, *run.snapshot)) return error(err);
          return LaunchCheckStatus{"passed", "环境与数据目录正常"};
        },
        [](const base::Context::Ptr&, LaunchCheckRun&) {
          return LaunchCheckStatus{"passed", "内核可用"};
        },
        [&service, error](const base::Context::Ptr&, LaunchCheckRun& run) {
          db::Profile profile = run.snapshot->Profile;
          if (auto err = service.ValidateProfileFingerprint(profile)) return error(err);
          if (auto err = services::ValidateLaunchRandomSettings(service, run.fingerprint)) return error(err);
          return LaunchCheckStatus{"passed", "指纹有效"};
        },
        [](const base::Context::Ptr&, LaunchCheckRun& run) {
          db::ProxyGeo geo;
          geo.IP = "81.2.69.160";
          geo.CountryCode = "GB";
          geo.TimeZone = "Europe/London";
          run.geo = geo;
          return LaunchCheckStatus{"passed", "网络正常"};
        },
        [](const base::Context::Ptr&, LaunchCheckRun& run) {
          auto warnings = services::LaunchLocaleWarnings(*run.geo, run.fingerprint);
          for (auto& change : services::LaunchEffectiveLocaleChanges(run.snapshot->LaunchIdentity, run.fingerprint)) {
            warnings.push_back(std::move(change));
          }
          if (!warnings.empty()) return LaunchCheckStatus{"warning", base::Join(warnings, "；")};
          return LaunchCheckStatus{"passed", "地区设置可用，未发现出口匹配异常"};
        },
        [&service, error](const base::Context::Ptr&, LaunchCheckRun& run) {
          if (auto err = services::ValidateLaunchCheckConfiguration(service, *run.snapshot, std::nullopt,
                                                                    "/opt/larkspire/larkspire", service.data_dir(),
                                                                    run.fingerprint, run.settings)) {
            return error(err);
          }
          return LaunchCheckStatus{"passed", "启动参数、扩展与 Cookie 配置检查通过"};
        },
    };
  }
  base::Result<services::ProfileLaunchSnapshot> Snapshot(std::string_view profile_id) override {
    auto profile = db::Profiles(service_->database()).GetProfile(profile_id);
    if (!profile.has_value()) return base::Fail(profile.error());
    services::ProfileLaunchSnapshot snapshot{.Profile = **profile};
    snapshot.Profile.status.clear();
    return snapshot;
  }
  base::Result<services::LaunchSnapshotDigest> Digest(const services::ProfileLaunchSnapshot& snapshot) override {
    const std::string hex = base::Sha256Hex(jsonutil::Encode(snapshot.Profile));
    services::LaunchSnapshotDigest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(hex[i]);
    return digest;
  }
  services::LaunchRestoreOffer RestoreAvailability(const services::ProfileLaunchSnapshot&,
                                                   const std::optional<db::ProxyGeo>&) override {
    return {false, "请先完成启动诊断"};
  }
  base::Error RestoreFingerprint(const services::ProfileLaunchSnapshot&, const std::optional<db::ProxyGeo>&) override {
    return base::Error::New("not restored");
  }

 private:
  services::BrowserService*& service_;
};

void BM_WholeLaunchCheck(benchmark::State& state) {
  bench::TempDataDir dir;
  auto database = bench::OpenOrDie(dir.path());
  services::BrowserService* service_ptr = nullptr;
  auto stages = std::make_shared<HelperStages>(service_ptr);
  services::BrowserService::Options options;
  options.runtime = std::make_shared<services::testing::FakeRuntime>();
  options.launch_checks = stages;
  services::BrowserService service(*database, dir.path(), std::move(options));
  service_ptr = &service;

  chromium::GenerateRequest request;
  request.target.kernel.family = "larkspire";
  request.target.kernel.major = 150;
  request.target.kernel.selected_version = "150";
  request.target.os = "windows";
  request.target.os_version = "11";
  request.seed = "bench";
  auto fp = service.GenerateFingerprint("larkspire", request);
  bench::Check(fp.has_value() ? base::Error{} : fp.error(), "generate");
  fp->timezone.mode = "custom";
  fp->timezone.value = "Europe/Paris";
  fp->locale.mode = "custom";
  fp->locale.languages = std::vector<std::string>{"fr-FR", "fr"};
  db::Profile profile;
  profile.name = "bench";
  profile.kernel_family = "larkspire";
  profile.fingerprint.json = *chromium::EncodeFingerprint(*fp);
  profile.open_urls = std::vector<std::string>{"https://example.com/", "https://example.org/"};
  bench::Check(db::Profiles(*database).CreateProfile(profile), "create");
  {
    services::KernelLock lock(service);
    auto location = service.LocalLarkspireProfile(&profile);
    bench::Check(location.has_value() ? base::Error{} : location.error(), "set up");
  }

  for (auto _ : state) {
    auto begun = service.BeginProfileLaunchCheck(profile.id);
    bench::Check(begun.has_value() ? base::Error{} : begun.error(), "begin");
    for (;;) {
      auto view = service.GetProfileLaunchCheck(begun->id);
      if (view->status != "checking") {
        if (view->status != "ready") bench::Check(base::Error::New(view->status), "check");
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // A new shared begin cancels the ready job; keep the table small.
    bench::Check(service.CancelProfileLaunchCheck(begun->id), "cancel");
  }
  (void)database->Close();
}
BENCHMARK(BM_WholeLaunchCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
