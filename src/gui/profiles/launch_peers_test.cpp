// The profile list launching and stopping Debian's chromium as the kernel
// through the real pre-launch check: the browser service's check against
// the loopback trace page and the London GeoLite database, then the process
// manager with the relay, and the stop from the list.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "browser/relay.h"
#include "browser/testing/kernel_process.h"
#include "db/db.h"
#include "gui/profiles/page.h"
#include "gui/profiles/testing/page_fixture.h"
#include "locales/messages.h"
#include "services/browser_service.h"
#include "services/profile_launch_testutil.h"
#include "services/profile_service.h"
#include "services/stand_in_runtime_testutil.h"

namespace wrenmoor::gui::profiles {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using services::testing::StandInRuntime;

class LaunchPeersTest : public ::testing::Test {
 protected:
  LaunchPeersTest() : data_(fs::canonical(tmp_.path()) / "data") {
    locales::SetLocale("en");
    fs::create_directories(data_);
    auto opened = db::DB::Open(data_.string());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    browser::SetLarkspireRelayProgram(browser::testing::WrenmoorBinaryPath());
  }
  ~LaunchPeersTest() override {
    page_.reset();
    loop_.JoinAll();
    if (runtime_) (void)runtime_->StopAll();
    profiles_.reset();
    browser_.reset();
    browser::SetLarkspireRelayProgram({});
    (void)db_->Close();
    locales::SetLocale("");
  }
  void StartServices() {
    auto kernel = browser::testing::InstallStandInKernel(data_ / "browsers" / "larkspire");
    ASSERT_TRUE(kernel) << kernel.error().message();
    major_ = std::stoll(kernel->major);
    runtime_ = std::make_shared<StandInRuntime>(data_);
    browser_ = std::make_unique<services::BrowserService>(*db_, data_.string(),
                                                          services::BrowserService::Options{.runtime = runtime_});
    profiles_ = std::make_unique<services::ProfileService>(*db_, browser_.get());
    PageEnv env;
    env.profiles = profiles_.get();
    env.browser = browser_.get();
    env.jobs = &loop_;
    env.notify = [this](std::string_view kind, std::string_view text) {
      std::lock_guard lock(mu_);
      toasts_.push_back(std::string(kind) + ": " + std::string(text));
      return "toast-" + std::to_string(toasts_.size());
    };
    page_ = std::make_unique<ProfilesPage>(std::move(env));
    page_->Load(false);
    ASSERT_TRUE(loop_.RunUntil([&] { return !page_->loading; }));
  }
  std::string LastToast() {
    std::lock_guard lock(mu_);
    return toasts_.empty() ? std::string() : toasts_.back();
  }

  base::testing::TempDir tmp_;
  fs::path data_;
  std::unique_ptr<db::DB> db_;
  services::testing::ExitNetwork network_{data_};
  std::int64_t major_ = 0;
  std::shared_ptr<StandInRuntime> runtime_;
  std::unique_ptr<services::BrowserService> browser_;
  std::unique_ptr<services::ProfileService> profiles_;
  testing::TestLoop loop_;
  std::unique_ptr<ProfilesPage> page_;
  std::mutex mu_;
  std::vector<std::string> toasts_;
};

TEST_F(LaunchPeersTest, TheListLaunchesAfterACleanCheckAndStopsTheKernel) {
  ASSERT_NO_FATAL_FAILURE(StartServices());
  const db::Profile stored = services::testing::StoredProfile(
      *browser_, *db_, major_, [](chromium::Fingerprint&, db::Profile& p) { p.name = "stand-in"; });
  page_->Load(false);
  ASSERT_TRUE(loop_.RunUntil([&] { return !page_->loading && page_->Find(stored.id); }));

  // A clean check launches without a click.
  page_->LaunchOne(stored.id);
  ASSERT_TRUE(loop_.RunUntil(
      [&] {
        return page_->Find(stored.id)->status == db::kProfileStatusRunning && !page_->ui_status.contains(stored.id);
      },
      60s))
      << LastToast();
  EXPECT_TRUE(browser_->IsProfileRunning(stored.id));
  EXPECT_GE(network_.TraceRequests(), 1u) << "the check asked the exit network";
  EXPECT_EQ(services::testing::StoredStatus(*db_, stored.id), db::kProfileStatusRunning);

  page_->Stop(stored.id);
  EXPECT_EQ(page_->ui_status[stored.id], kStopping);
  ASSERT_TRUE(loop_.RunUntil([&] { return !page_->ui_status.contains(stored.id); }, 30s)) << LastToast();
  EXPECT_EQ(page_->Find(stored.id)->status, db::kProfileStatusStopped);
  EXPECT_FALSE(browser_->IsProfileRunning(stored.id));
  EXPECT_EQ(LastToast(), "success: " + locales::ProfileStopped("stand-in"));
}

}  // namespace
}  // namespace wrenmoor::gui::profiles
