// The exit handler and the status monitor with chromium as the kernel,
// started and watched by the process manager.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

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

TEST(KernelExitTest, AKilledChromiumLeavesTheProfileStoppedWithItsTraffic) {
  auto standin = browser::testing::SharedStandInKernel();
  ASSERT_TRUE(standin) << standin.error().message();
  base::testing::TempDir tmp;
  const fs::path data = fs::canonical(tmp.path()) / "data";
  fs::create_directories(data);
  auto opened = db::DB::Open(data.string());
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<db::DB> database = std::move(*opened);
  db::Profile profile{.name = "chromium", .kernel_family = "larkspire"};
  ASSERT_TRUE(db::Profiles(*database).CreateProfile(profile).ok());

  browser::SetLarkspireRelayProgram(browser::testing::WrenmoorBinaryPath());
  browser::testing::PageServer pages;
  pages.Set("/page", "<html><head><title>counted</title></head><body>" + std::string(20000, 'p') + "</body></html>");
  auto manager = std::make_shared<browser::LarkspireManager>(data);
  auto runtime = std::make_shared<LarkspireManagerRuntime>(manager);
  {
    BrowserService service(*database, data.string(),
                           {.runtime = runtime, .monitor_interval = std::chrono::milliseconds(50)});
    auto options = browser::testing::StandInLaunchOptions(profile.id, data / "profiles" / profile.id,
                                                          standin->dir.parent_path(), std::stoll(standin->major));
    ASSERT_TRUE(options) << options.error().message();
    options->open_urls = {pages.Url("/page")};
    auto pid = manager->Start(std::move(*options));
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
  (void)database->Close();
}

}  // namespace
}  // namespace wrenmoor::services
