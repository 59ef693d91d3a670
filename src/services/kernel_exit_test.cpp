// The exit handler and the status monitor with chromium as the kernel,
// started and watched by the process manager.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/testing/temp_dir.h"
#include "browser/manager.h"
#include "browser/relay.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/launch_fixture.h"
#include "db/db.h"
#include "db/profiles.h"
#include "db/traffic_sessions.h"
#include "services/browser_service.h"
#include "services/larkspire_manager_runtime.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;

// A store with one profile on a data directory of the test's own, chromium
// as the kernel, the built program as the relay and a page server.
class KernelExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto shared = browser::testing::SharedStandInKernel();
    ASSERT_TRUE(shared) << shared.error().message();
    standin_ = *shared;
    fs::create_directories(data_);
    auto opened = db::DB::Open(data_.string());
    ASSERT_TRUE(opened) << opened.error().message();
    database_ = std::move(*opened);
    ASSERT_TRUE(db::Profiles(*database_).CreateProfile(profile_).ok());
    browser::SetLarkspireRelayProgram(browser::testing::WrenmoorBinaryPath());
    manager_ = std::make_shared<browser::LarkspireManager>(data_);
    runtime_ = std::make_shared<LarkspireManagerRuntime>(manager_);
  }
  void TearDown() override {
    if (database_) (void)database_->Close();
    browser::SetLarkspireRelayProgram({});
  }

  // The profile's kernel started on the page "/page"; its pid.
  base::Result<std::int64_t> Launch() {
    auto options = browser::testing::StandInLaunchOptions(profile_.id, data_ / "profiles" / profile_.id,
                                                          standin_.dir.parent_path(), std::stoll(standin_.major));
    if (!options) return base::Fail(options.error());
    options->open_urls = {pages_.Url("/page")};
    return manager_->Start(std::move(*options));
  }

  base::testing::TempDir tmp_;
  const fs::path data_ = fs::canonical(tmp_.path()) / "data";
  browser::testing::StandInKernel standin_;
  std::unique_ptr<db::DB> database_;
  db::Profile profile_{.name = "chromium", .kernel_family = "larkspire"};
  browser::testing::PageServer pages_;
  std::shared_ptr<browser::LarkspireManager> manager_;
  std::shared_ptr<LarkspireManagerRuntime> runtime_;
};

TEST_F(KernelExitTest, AKilledChromiumLeavesTheProfileStoppedWithItsTraffic) {
  const fs::path& data = data_;
  db::DB* database = database_.get();
  const db::Profile& profile = profile_;
  browser::testing::PageServer& pages = pages_;
  pages.Set("/page", "<html><head><title>counted</title></head><body>" + std::string(20000, 'p') + "</body></html>");
  const auto& runtime = runtime_;
  {
    BrowserService service(*database, data.string(),
                           {.runtime = runtime, .monitor_interval = std::chrono::milliseconds(50)});
    auto pid = Launch();
    ASSERT_TRUE(pid) << pid.error().message();
    ASSERT_TRUE(service.ServiceStartup(base::Context::Background()).ok());
    auto status = [&] { return db::Profiles(*database).GetProfile(profile.id).value()->status; };
    // The monitor promotes the kernel it finds running.
    EXPECT_TRUE(browser::testing::WaitUntil([&] { return status() == "running"; }, std::chrono::seconds(10)));

    // The page went through the relay, which counted its bytes.
    ASSERT_TRUE(browser::testing::WaitUntil([&] { return pages.Requests("/page") > 0; }, std::chrono::seconds(15)));
    ASSERT_TRUE(browser::testing::WaitUntil(
        [&] {
          auto stats = service.GetProxyTrafficStats(profile.id);
          return stats && stats->total_rx > 20000;
        },
        std::chrono::seconds(10)));
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
    EXPECT_TRUE(browser::testing::WaitUntil([&] { return status() == "stopped" && !runtime->IsRunning(profile.id); },
                                            std::chrono::seconds(15)));
    // The exit stores the launch's traffic once (the monitor may have reset
    // the status first).
    auto sessions = [&] { return db::TrafficSessions(*database).ListProfileTrafficPage(profile.id, 1, 10); };
    EXPECT_TRUE(browser::testing::WaitUntil(
        [&] {
          auto page = sessions();
          return page && page->Total > 0;
        },
        std::chrono::seconds(15)));
    auto page = sessions();
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->Total, 1);
    EXPECT_GT(page->Sessions[0].RxBytes, 20000);
    EXPECT_EQ(page->Sessions[0].ProxyKey, "direct");
    EXPECT_TRUE(service.ServiceShutdown().ok());
    EXPECT_EQ(status(), "stopped");
  }
}

// The relay of a running kernel dies: the status monitor's next pass starts
// a replacement on the same port that counts on from the dead one's
// traffic, and the page reaches its server again.
TEST_F(KernelExitTest, TheMonitorReplacesADeadRelayOnItsPort) {
  const fs::path& data = data_;
  db::DB* database = database_.get();
  const db::Profile& profile = profile_;
  browser::testing::PageServer& pages = pages_;
  pages.Set("/page", "<html><body>" + std::string(20000, 'p') +
                         "<script>setInterval(() => fetch('/after?' + Date.now()).catch(() => {}), 200)</script>"
                         "</body></html>");
  pages.Set("/after", "again", "text/plain");
  const auto& manager = manager_;
  const auto& runtime = runtime_;
  {
    BrowserService service(*database, data.string(),
                           {.runtime = runtime, .monitor_interval = std::chrono::milliseconds(500)});
    auto pid = Launch();
    ASSERT_TRUE(pid) << pid.error().message();
    ASSERT_TRUE(service.ServiceStartup(base::Context::Background()).ok());
    ASSERT_TRUE(browser::testing::WaitUntil([&] { return pages.Requests("/after") > 0; }, std::chrono::seconds(30)));
    auto before = manager->ReadRecord(profile.id);
    ASSERT_TRUE(before && before->relay);
    ASSERT_TRUE(browser::testing::WaitUntil(
        [&] {
          auto stats = service.GetProxyTrafficStats(profile.id);
          return stats && stats->total_rx > 20000;
        },
        std::chrono::seconds(10)));

    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // one checkpoint of the relay after the page
    ASSERT_EQ(::kill(static_cast<pid_t>(before->relay->pid), SIGKILL), 0);
    ASSERT_TRUE(browser::testing::WaitUntil([&] { return !browser::MatchingLarkspireRelayProcess(*before->relay); },
                                            std::chrono::seconds(5)));
    const int after_kill = pages.Requests("/after");
    EXPECT_TRUE(browser::testing::WaitUntil([&] { return pages.Requests("/after") > after_kill + 2; },
                                            std::chrono::seconds(20)))
        << "no request came through a replaced relay";
    auto replaced = manager->ReadRecord(profile.id);
    ASSERT_TRUE(replaced && replaced->relay);
    EXPECT_NE(replaced->relay->pid, before->relay->pid);
    EXPECT_EQ(replaced->relay->proxy_port, before->relay->proxy_port);
    EXPECT_TRUE(browser::MatchingLarkspireRelayProcess(*replaced->relay));
    auto stats = service.GetProxyTrafficStats(profile.id);
    ASSERT_TRUE(stats);
    EXPECT_GT(stats->total_rx, 20000);  // counted on from the dead relay's last snapshot
    EXPECT_EQ(db::Profiles(*database).GetProfile(profile.id).value()->status, "running");
    EXPECT_TRUE(service.ServiceShutdown().ok());
  }
}

}  // namespace
}  // namespace wrenmoor::services
