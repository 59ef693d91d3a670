// The launch of a stored profile with Debian's chromium as the kernel,
// started by the process manager behind the relay: a direct profile killed
// under the service, and a profile behind microsocks as its saved proxy
// whose time zone comes from the exit IP seen through that proxy.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "base/testing/temp_dir.h"
#include "browser/manager.h"
#include "browser/relay.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/launch_fixture.h"
#include "db/db.h"
#include "db/proxies.h"
#include "db/traffic_sessions.h"
#include "proxy/engine/testing/peers.h"
#include "services/browser_service.h"
#include "services/larkspire_manager_runtime.h"
#include "services/launch_identity.h"
#include "services/profile_launch_testutil.h"

namespace wrenmoor::services {
namespace {

namespace c = chromium;
namespace fs = std::filesystem;
using testing::ExitNetwork;
using testing::StoredProfile;
using testing::StoredStatus;

// The manager's runtime starting chromium as the stand-in kernel, keeping
// the pids it started.
class StandInRuntime final : public LarkspireRuntime {
 public:
  explicit StandInRuntime(std::shared_ptr<browser::LarkspireManager> manager) : inner_(std::move(manager)) {}

  base::Result<std::int64_t> Start(browser::LarkspireLaunchOptions options) override {
    browser::testing::UseStandIn(options);
    auto pid = inner_.Start(std::move(options));
    if (pid) {
      std::lock_guard lock(mu_);
      pids_.push_back(*pid);
    }
    return pid;
  }
  std::optional<ProxyTrafficStats> ForwarderStats(std::string_view id) override { return inner_.ForwarderStats(id); }
  bool IsRunning(std::string_view id) override { return inner_.IsRunning(id); }
  void SetOnExit(ExitCallback callback) override { inner_.SetOnExit(std::move(callback)); }
  base::Error Stop(std::string_view id) override { return inner_.Stop(id); }
  base::Error StopAll() override { return inner_.StopAll(); }
  std::vector<std::int64_t> pids() {
    std::lock_guard lock(mu_);
    return pids_;
  }

 private:
  LarkspireManagerRuntime inner_;
  std::mutex mu_;
  std::vector<std::int64_t> pids_;
};

// Debian's chromium as the kernel, started by the process manager behind
// the relay, with a page that counts its requests.
class ProfileLaunchKernelTest : public ::testing::Test {
 protected:
  ProfileLaunchKernelTest() : data_(fs::canonical(tmp_.path()) / "data") {
    fs::create_directories(data_);
    auto opened = db::DB::Open(data_.string());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    browser::SetLarkspireRelayProgram(browser::testing::WrenmoorBinaryPath());
    pages_.Set("/page",
               "<html><head><title>launched</title></head><body>" + std::string(20000, 'p') + "</body></html>");
  }
  ~ProfileLaunchKernelTest() override {
    service_.reset();
    browser::SetLarkspireRelayProgram({});
    (void)db_->Close();
  }

  // The chromium tree installed as the profile's kernel and a service that
  // starts it.
  void StartService() {
    auto kernel = browser::testing::InstallStandInKernel(data_ / "browsers" / "larkspire");
    ASSERT_TRUE(kernel) << kernel.error().message();
    major_ = std::stoll(kernel->major);
    runtime_ = std::make_shared<StandInRuntime>(std::make_shared<browser::LarkspireManager>(data_));
    service_ = std::make_unique<BrowserService>(*db_, data_.string(), BrowserService::Options{.runtime = runtime_});
  }
  db::Profile Created(std::optional<std::string> proxy_id, bool zone_from_ip) {
    return StoredProfile(*service_, *db_, major_, [&](c::Fingerprint& fp, db::Profile& p) {
      if (zone_from_ip) fp.timezone.mode = "ip";
      p.proxy_id = proxy_id;
      p.open_urls = std::vector<std::string>{pages_.Url("/page")};
    });
  }
  std::string Status(const std::string& id) { return StoredStatus(*db_, id); }
  // The page came through the relay, which counted its bytes.
  bool PageRelayed(const std::string& id) {
    return browser::testing::WaitUntil([&] { return pages_.Requests("/page") > 0; }, std::chrono::seconds(20)) &&
           browser::testing::WaitUntil(
               [&] {
                 auto stats = service_->GetProxyTrafficStats(id);
                 return stats && stats->total_rx > 20000;
               },
               std::chrono::seconds(15));
  }
  // The one traffic session stored for the profile, waited for.
  std::optional<db::TrafficSession> Session(const std::string& id) {
    std::optional<db::TrafficSession> found;
    browser::testing::WaitUntil(
        [&] {
          auto page = db::TrafficSessions(*db_).ListProfileTrafficPage(id, 1, 10);
          if (!page || page->Total != 1) return false;
          found = page->Sessions[0];
          return true;
        },
        std::chrono::seconds(15));
    return found;
  }

  base::testing::TempDir tmp_;
  fs::path data_;
  std::unique_ptr<db::DB> db_;
  ExitNetwork network_{data_};
  browser::testing::PageServer pages_;
  std::int64_t major_ = 0;
  std::shared_ptr<StandInRuntime> runtime_;
  std::unique_ptr<BrowserService> service_;
};

TEST_F(ProfileLaunchKernelTest, ADirectProfileRunsAndAKilledKernelLeavesItStoppedWithItsTraffic) {
  StartService();
  db::Profile profile = Created(std::nullopt, false);
  auto err = service_->LaunchProfile(profile.id);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Status(profile.id), "running");
  EXPECT_TRUE(service_->IsProfileRunning(profile.id));
  auto identity =
      DecodeProfileLaunchIdentity(db_->GetSetting(std::string(kLaunchIdentityKeyPrefix) + profile.id).value());
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->kernel->selected, std::to_string(major_));
  EXPECT_EQ(network_.TraceRequests(), 0u);
  // A second launch of the running profile changes nothing.
  ASSERT_TRUE(service_->LaunchProfile(profile.id).ok());
  ASSERT_EQ(runtime_->pids().size(), 1u);

  ASSERT_TRUE(PageRelayed(profile.id)) << "the page did not come through the relay";
  ASSERT_EQ(::kill(static_cast<pid_t>(runtime_->pids()[0]), SIGKILL), 0);
  EXPECT_TRUE(browser::testing::WaitUntil(
      [&] { return Status(profile.id) == "stopped" && !service_->IsProfileRunning(profile.id); },
      std::chrono::seconds(15)));
  auto session = Session(profile.id);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->ProxyKey, "direct");
  EXPECT_GT(session->RxBytes, 20000);
}

TEST_F(ProfileLaunchKernelTest, AProfileBehindMicrosocksTakesItsExitTimeZone) {
  proxy::engine::testing::Peer microsocks;
  const std::uint16_t port = proxy::engine::testing::FreePort();
  std::string error;
  ASSERT_TRUE(microsocks.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, port, &error)) << error;
  StartService();
  db::Proxy saved{.Name = "microsocks", .Protocol = "socks5", .Host = "127.0.0.1", .Port = port};
  ASSERT_TRUE(db::Proxies(*db_).CreateProxy(saved).ok());
  db::Profile profile = Created(saved.ID, true);

  auto err = service_->LaunchProfile(profile.id);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Status(profile.id), "running");
  // The exit IP was read through the proxy, and its time zone recorded.
  EXPECT_GE(network_.TraceRequests(), 1u);
  auto identity =
      DecodeProfileLaunchIdentity(db_->GetSetting(std::string(kLaunchIdentityKeyPrefix) + profile.id).value());
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->ip, "81.2.69.160");
  EXPECT_EQ(identity->timezone, "Europe/London");

  ASSERT_TRUE(PageRelayed(profile.id)) << "the page did not come through the relay";
  ASSERT_TRUE(service_->StopProfile(profile.id).ok());
  EXPECT_EQ(Status(profile.id), "stopped");
  auto session = Session(profile.id);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->ProxyKey, "saved:" + saved.ID);
  EXPECT_EQ(session->ProxyID, saved.ID);
  EXPECT_GT(session->RxBytes, 20000);
}

}  // namespace
}  // namespace wrenmoor::services
