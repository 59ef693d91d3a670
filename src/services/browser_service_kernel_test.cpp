// The service over the real kernel runtime: chromium as the kernel behind
// dante as a saved proxy, started through the manager, its traffic stored
// once per session under the profile's route; generation observing an
// installed kernel tree; the camera's managed runtime installed from a
// loopback distribution.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "base/cancel.h"
#include "base/testing/temp_dir.h"
#include "browser/manager.h"
#include "browser/relay.h"
#include "browser/resources.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/launch_fixture.h"
#include "browser/testing/zip_writer.h"
#include "db/db.h"
#include "db/profiles.h"
#include "db/proxies.h"
#include "ffmpegruntime/testing/hosting.h"
#include "proxy/testing/peers.h"
#include "services/browser_service.h"
#include "services/kernel_alignment.h"
#include "services/larkspire_manager_runtime.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;
namespace c = chromium;
using Clock = std::chrono::steady_clock;

// The manager's runtime, keeping the exits it delivered to the service.
class RecordingRuntime final : public LarkspireRuntime, public ProfilePIDSource {
 public:
  explicit RecordingRuntime(std::shared_ptr<browser::LarkspireManager> manager) : inner_(std::move(manager)) {}

  std::optional<ProxyTrafficStats> ForwarderStats(std::string_view id) override { return inner_.ForwarderStats(id); }
  bool IsRunning(std::string_view id) override { return inner_.IsRunning(id); }
  base::Error Stop(std::string_view id) override { return inner_.Stop(id); }
  base::Error StopAll() override { return inner_.StopAll(); }
  std::map<std::string, std::int32_t> ProfilePIDs(std::span<const std::string> ids) const override {
    return inner_.ProfilePIDs(ids);
  }
  void SetOnExit(ExitCallback callback) override {
    if (!callback) return inner_.SetOnExit(nullptr);
    inner_.SetOnExit([this, callback = std::move(callback)](const KernelExit& exit) {
      callback(exit);
      std::lock_guard lock(mu_);
      exits_.push_back(exit);
      changed_.notify_all();
    });
  }
  // Waits up to 15 s for `count` handled exits; all there are.
  std::vector<KernelExit> Wait(std::size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(15), [&] { return exits_.size() >= count; });
    return exits_;
  }

 private:
  LarkspireManagerRuntime inner_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<KernelExit> exits_;
};

class KernelServiceTest : public ::testing::Test {
 protected:
  KernelServiceTest() : data_(fs::canonical(tmp_.path()) / "data") {
    fs::create_directories(data_);
    auto opened = db::DB::Open(data_.string());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
  }
  ~KernelServiceTest() override {
    service_.reset();
    (void)db_->Close();
  }

  void MakeService(BrowserService::Options options = {}) {
    service_ = std::make_unique<BrowserService>(*db_, data_.string(), std::move(options));
  }
  db::Profile Created(const std::string& name, std::optional<std::string> proxy_id = std::nullopt) {
    db::Profile p{.name = name, .kernel_family = "larkspire", .proxy_id = std::move(proxy_id)};
    EXPECT_TRUE(db::Profiles(*db_).CreateProfile(p).ok());
    return p;
  }
  std::string Status(const std::string& id) {
    auto p = db::Profiles(*db_).GetProfile(id);
    return p.has_value() && *p ? (*p)->status : "<none>";
  }
  fs::path KernelRoot() const { return data_ / "browsers" / "larkspire"; }

  base::testing::TempDir tmp_;
  fs::path data_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<BrowserService> service_;
};

TEST_F(KernelServiceTest, TrafficOfAKernelBehindASavedProxy) {
  auto kernel = browser::testing::InstallStandInKernel(KernelRoot());
  ASSERT_TRUE(kernel) << kernel.error().message();
  const std::int64_t major = std::stoll(kernel->major);
  const fs::path fake_root = tmp_ / "fake";
  ASSERT_TRUE(browser::testing::InstallFakeKernel(fake_root, major));
  browser::SetLarkspireRelayProgram(browser::testing::WrenmoorBinaryPath());
  proxy::testing::Dante dante;
  std::string error;
  ASSERT_TRUE(dante.Start(tmp_.path(), &error)) << error;

  db::Proxy saved{.Name = "dante", .Protocol = "socks5", .Host = "127.0.0.1", .Port = dante.port()};
  ASSERT_TRUE(db::Proxies(*db_).CreateProxy(saved).ok());
  db::Profile profile = Created("chromium", saved.ID);
  db::Profile quiet = Created("quiet", saved.ID);

  auto manager = std::make_shared<browser::LarkspireManager>(data_);
  auto runtime = std::make_shared<RecordingRuntime>(manager);
  MakeService({.runtime = runtime});

  browser::testing::PageServer pages;
  const std::string padding(20000, 'p');
  pages.Set("/page", "<html><head><title>relayed</title></head><body>" + padding + "</body></html>");
  c::ProxyEndpoint upstream{.scheme = "socks5", .host = "127.0.0.1", .port = dante.port()};
  auto options =
      browser::testing::StandInLaunchOptions(profile.id, data_ / "profiles" / profile.id, KernelRoot(), major);
  ASSERT_TRUE(options) << options.error().message();
  // The fingerprint made by the service for the installed kernel, as a profile's is.
  c::GenerateRequest request;
  request.target.kernel.major = major;
  request.target.kernel.selected_version = kernel->major;
  request.target.os = "linux";
  request.seed = profile.id;
  auto fp = service_->GenerateFingerprint("larkspire", request);
  ASSERT_TRUE(fp) << fp.error().message();
  options->fingerprint = std::move(*fp);
  options->proxy = upstream;
  options->proxy_id = saved.ID;
  options->open_urls = {pages.Url("/page")};
  auto pid = manager->Start(std::move(*options));
  ASSERT_TRUE(pid) << pid.error().message();

  // Running, with the chromium tree's memory at once and its CPU from the
  // second sample on.
  EXPECT_TRUE(service_->IsProfileRunning(profile.id));
  const std::vector<std::string> ids{profile.id, quiet.id};
  EXPECT_EQ(service_->GetProfileRunningStates(ids),
            (std::map<std::string, bool>{{profile.id, true}, {quiet.id, false}}));
  auto first = service_->GetProfileResources(ids);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[profile.id].MemoryReady);
  EXPECT_GT(first[profile.id].MemoryBytes, 10u << 20);
  EXPECT_FALSE(first[profile.id].CPUReady);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto second = service_->GetProfileResources(ids);
  EXPECT_TRUE(second[profile.id].CPUReady);
  EXPECT_TRUE(second[profile.id].MemoryReady);

  ASSERT_TRUE(browser::testing::WaitUntil(
      [&] {
        auto stats = service_->GetProxyTrafficStats(profile.id);
        return stats && stats->total_rx >= static_cast<std::int64_t>(padding.size());
      },
      std::chrono::seconds(30)))
      << "the page did not come through the relay";
  EXPECT_GE(pages.Requests("/page"), 1);

  ASSERT_TRUE(service_->StopProfile(profile.id).ok());
  auto exits = runtime->Wait(1);
  ASSERT_EQ(exits.size(), 1u);
  const KernelExit exit = exits[0];
  EXPECT_EQ(exit.proxy_key, "saved:" + saved.ID);
  EXPECT_FALSE(fs::exists(manager->RecordPath(profile.id)));  // stored, so acknowledged
  EXPECT_EQ(Status(profile.id), "stopped");

  auto page = service_->GetProfileTrafficHistoryPage(profile.id, 1, 0);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->Total, 1);
  const db::TrafficSession& session = page->Sessions.front();
  EXPECT_EQ(session.ID, exit.session_id);
  EXPECT_EQ(session.ProxyID, saved.ID);
  EXPECT_EQ(session.ProxyKey, "saved:" + saved.ID);
  EXPECT_GE(session.RxBytes, static_cast<std::int64_t>(padding.size()));
  auto totals = service_->GetProfileTrafficTotals(profile.id);
  ASSERT_TRUE(totals.has_value()) << totals.error().message();
  EXPECT_EQ(*totals, (ProfileTrafficTotals{"saved:" + saved.ID, session.RxBytes, session.TxBytes}));

  // The same exit stored again counts once.
  ASSERT_TRUE(service_->PersistTrafficSession(exit).ok());
  EXPECT_EQ(service_->GetProfileTrafficHistoryPage(profile.id, 1, 0)->Total, 1);
  EXPECT_EQ(*service_->GetProfileTrafficTotals(profile.id), *totals);

  // Another route has counted nothing.
  profile.proxy_id.reset();
  ASSERT_TRUE(db::Profiles(*db_).UpdateProfile(profile).ok());
  EXPECT_EQ(*service_->GetProfileTrafficTotals(profile.id), (ProfileTrafficTotals{"direct", 0, 0}));

  // A kernel that moved no bytes stores nothing, and its exit is acknowledged.
  auto idle = browser::testing::FakeLaunchOptions(quiet.id, data_ / "profiles" / quiet.id, fake_root, major);
  ASSERT_TRUE(idle) << idle.error().message();
  idle->proxy = upstream;
  idle->proxy_id = saved.ID;
  ASSERT_TRUE(manager->Start(std::move(*idle)));
  EXPECT_TRUE(service_->IsProfileRunning(quiet.id));
  ASSERT_TRUE(service_->StopProfile(quiet.id).ok());
  exits = runtime->Wait(2);
  ASSERT_EQ(exits.size(), 2u);
  ASSERT_TRUE(exits[1].stats);
  EXPECT_EQ(*exits[1].stats, ProxyTrafficStats{});
  EXPECT_EQ(service_->GetProfileTrafficHistoryPage(quiet.id, 1, 0)->Total, 0);
  EXPECT_EQ(*service_->GetProfileTrafficTotals(quiet.id), (ProfileTrafficTotals{"saved:" + saved.ID, 0, 0}));
  EXPECT_FALSE(fs::exists(manager->RecordPath(quiet.id)));
  browser::SetLarkspireRelayProgram({});
}

TEST_F(KernelServiceTest, GenerationObservesTheInstalledKernel) {
  auto kernel = browser::testing::InstallStandInKernel(KernelRoot());
  ASSERT_TRUE(kernel) << kernel.error().message();
  std::string full;
  std::getline(std::ifstream(kernel->dir / "larkspire.version"), full);
  ASSERT_TRUE(full.starts_with(kernel->major + ".")) << full;
  MakeService();

  auto request = [](std::int64_t major, std::string os = "linux") {
    c::GenerateRequest r;
    r.target.kernel.major = major;
    r.target.kernel.selected_version = std::to_string(major);
    r.target.os = std::move(os);
    r.seed = "observed";
    return r;
  };
  auto observed = service_->GenerateFingerprint("larkspire", request(std::stoll(kernel->major)));
  ASSERT_TRUE(observed) << observed.error().message();
  EXPECT_EQ(observed->kernel.full_version, full);
  EXPECT_EQ(observed->kernel.family, "larkspire");
  EXPECT_EQ(*service_->InstalledKernelFullVersion("larkspire", kernel->major), full);
  EXPECT_EQ(*service_->InstalledKernelFullVersion("larkspire", "150"), "");

  // No kernel of that major: the requested version stays.
  auto requested = service_->GenerateFingerprint("larkspire", request(150));
  ASSERT_TRUE(requested) << requested.error().message();
  EXPECT_EQ(requested->kernel.major, 150);
  EXPECT_EQ(requested->kernel.selected_version, "150");
  EXPECT_FALSE(requested->kernel.full_version.starts_with(kernel->major + "."));

  // A retired kernel is refused before the system is checked.
  EXPECT_FALSE(service_->GenerateFingerprint("larkspire", request(150, "beos")));
  auto retired = service_->GenerateFingerprint("larkspire", request(139, "beos"));
  ASSERT_FALSE(retired);
  EXPECT_NE(retired.error().As<RetiredKernel>(), nullptr) << retired.error().message();
}

TEST_F(KernelServiceTest, CameraUsesTheManagedRuntimeFromKernel154) {
  ffmpegruntime::testing::FFmpegHosting hosting(tmp_.path());
  const std::string catalog =
      hosting.CatalogText({hosting.GzipArtifact("6.0", browser::testing::Gzip(hosting.binary))});
  MakeService({.runtime = std::make_shared<LarkspireManagerRuntime>(std::make_shared<browser::LarkspireManager>(data_)),
               .ffmpeg = hosting.Options({}, catalog)});
  auto manager = service_->FFmpegRuntimeManager();
  ASSERT_TRUE(manager) << manager.error().message();
  ASSERT_FALSE((*manager)->Install(base::CancelToken::Never(), {}).error);
  auto managed = (*manager)->Resolve();
  ASSERT_TRUE(managed) << managed.error().message();
  ASSERT_TRUE(managed->string().starts_with(data_.string())) << managed->string();

  c::Fingerprint fp;
  c::LaunchSettings settings;
  settings.virtual_camera = true;
  fp.kernel.major = 153;
  EXPECT_EQ(*service_->LaunchCameraRuntime(fp, settings), "");  // nothing needed
  fp.kernel.major = 154;
  EXPECT_EQ(*service_->LaunchCameraRuntime(fp, settings), managed->string());
  const std::vector<std::string> checked{managed->string()};
  EXPECT_TRUE(service_->LaunchCameraRuntimeChecked(checked, fp, settings).error.ok());

  // A custom executable saved after the check changes the launch's runtime.
  const fs::path custom = tmp_ / "ffmpeg";
  fs::copy_file(*managed, custom);
  ASSERT_TRUE(service_->SaveCameraRuntimeSettings({custom.string()}));
  auto changed = service_->LaunchCameraRuntimeChecked(checked, fp, settings);
  EXPECT_EQ(changed.path, custom.string());
  EXPECT_EQ(changed.error.message(), "环境、代理或扩展配置已变更，或诊断已过期，请重新检测");

  // ... and once it stops being executable it is refused, with no fallback.
  ASSERT_EQ(::chmod(custom.c_str(), 0644), 0);
  auto refused = service_->LaunchCameraRuntime(fp, settings);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("已配置的自定义 FFmpeg 不可用：")) << refused.error().message();
}

}  // namespace
}  // namespace wrenmoor::services
