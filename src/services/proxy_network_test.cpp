/*
 * Tests the network settings, ad-block downloads and updater task against a database in a
 * temporary directory and a local HTTP server. A request for /list is counted, then held by the
 * gate while it is closed, then answered with the reply set last. Clock supplies the service's
 * time and SetClock moves it, so due dates are reached without waiting. Tests that run the updater
 * close the gate, wait for an arrival, and then act while a download is known to be in progress.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "jsonutil/record.h"
#include "proxy/testing/http_server.h"
#include "services/network_probe.h"
#include "services/proxy_service.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;
using proxy::testing::Reply;
using proxy::testing::Request;

constexpr std::string_view kList = "! Title: Test DNS filter\n||ads.example^\n||tracker.example^\n";

// Holds the list's answers while closed. A request that arrived while
// closed is released by the next Open, even when the gate is closed again
// before it woke.
class Gate {
 public:
  // Each Close begins a new generation, and Pass waits for the one it arrived in. With generation
  // 1 held, Open sets released_ to 1, and a Close right after raises generation_ to 2: the old
  // request still goes through while new ones wait.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ++generation_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    closed_ = false;
    released_ = generation_;
    changed_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    // Counted before blocking, so AwaitArrivals can see a request that is being held.
    ++arrivals_;
    changed_.notify_all();
    if (!closed_) return;
    const int generation = generation_;
    changed_.wait(lock, [&] { return released_ >= generation; });
  }
  // Waits until `n` requests have arrived in all.
  void AwaitArrivals(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return arrivals_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;
  int generation_ = 0;
  int released_ = 0;
  // Counts over the whole test and is not reset, so a later wait must include the earlier
  // arrivals.
  int arrivals_ = 0;
};

class ProxyNetworkTest : public ::testing::Test {
 protected:
  ProxyNetworkTest() {
    auto opened = db::DB::Open(dir_.path());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    server_.Handle("/list", [this](const Request&) {
      ++downloads_;
      gate_.Pass();
      // Taken after the gate: held during the wait, it would block Clock and Answer, and so the
      // service.
      std::lock_guard lock(mu_);
      return reply_;
    });
    // Neither counted nor gated, so downloads_ stays a count for /list alone.
    server_.Handle("/other", [](const Request&) { return Reply{.body = "||other.example^\n"}; });
  }
  ~ProxyNetworkTest() override {
    // Opened first, since a handler may still be held. The service goes next, as its destructor
    // joins the updater, which uses the database.
    gate_.Open();
    service_.reset();
    (void)db_->Close();
  }

  ProxyService& Service(ProxyService::Options options = {}) {
    if (!options.now) options.now = [this] { return Clock(); };
    // Replaces the previous service, whose destructor runs after the new one is built; earlier
    // references are then invalid.
    service_ = std::make_unique<ProxyService>(*db_, dir_.path(), nullptr, std::move(options));
    return *service_;
  }
  // Returns the time and then moves it by step_, so with the default zero step the clock stands
  // still. The updater thread calls this too, hence the lock.
  base::Time Clock() {
    std::lock_guard lock(mu_);
    const base::Time now = now_;
    now_ = now_.Add(step_);
    return now;
  }
  void SetClock(base::Time now, base::Duration step = {}) {
    std::lock_guard lock(mu_);
    now_ = now;
    step_ = step;
  }
  void Answer(Reply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  proxy::NetworkSettings AdBlockOn(std::int64_t hours = 24) {
    proxy::NetworkSettings settings = proxy::DefaultNetworkSettings();
    settings.AdBlockEnabled = true;
    settings.AdBlockURL = ListURL();
    settings.AdBlockUpdateHours = hours;
    return settings;
  }
  // Writes past SaveNetworkSettings, so nothing is validated, downloaded or woken.
  void Store(const proxy::NetworkSettings& settings) {
    ASSERT_TRUE(db_->SetSetting(kNetworkSettingsKey, jsonutil::Encode(settings)).ok());
  }
  std::string ListURL() const { return server_.Url("/list"); }
  std::string Stored() { return db_->GetSetting(kNetworkSettingsKey).value_or("<error>"); }
  // Waits up to 10 s for `n` downloads.
  bool AwaitDownloads(int n) {
    for (int i = 0; i < 1000 && downloads_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return downloads_.load() >= n;
  }

  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  proxy::testing::TestHttpServer server_;
  Gate gate_;
  std::atomic<int> downloads_{0};
  std::mutex mu_;
  Reply reply_{.body = std::string(kList)};
  base::Time now_ = base::Time::Now();
  base::Duration step_{};
  std::unique_ptr<ProxyService> service_;
};

// Each row is stored raw. A field that is left out keeps its default, 0 hours turns into the
// default, and broken JSON or 169 hours is refused.
TEST_F(ProxyNetworkTest, SettingsAreReadOverTheDefaults) {
  proxy::NetworkSettings enabled = proxy::DefaultNetworkSettings();
  enabled.AdBlockEnabled = true;
  struct Case {
    std::string stored;
    base::Result<proxy::NetworkSettings> want;
  } cases[] = {
      {"", proxy::DefaultNetworkSettings()},
      {R"({"ad_block_enabled":true})", enabled},
      {R"({"ad_block_update_hours":0})", proxy::DefaultNetworkSettings()},
      {"{", base::Fail(base::Error::New("代理网络设置已损坏，请重新保存"))},
      {R"({"ad_block_update_hours":169})", base::Fail(base::Error::New("广告规则更新间隔必须为 1–168 小时"))},
  };
  ProxyService& service = Service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(db_->SetSetting(kNetworkSettingsKey, c.stored).ok());
    auto got = service.GetNetworkSettings();
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().message());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want.error().message());
    }
  }
}

TEST_F(ProxyNetworkTest, SaveValidatesAndDownloadsANewListFirst) {
  ProxyService& service = Service();
  proxy::NetworkSettings settings = proxy::DefaultNetworkSettings();
  settings.AdBlockUpdateHours = 0;
  auto saved = service.SaveNetworkSettings(settings);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->AdBlockUpdateHours, 24);
  const std::string before = Stored();
  EXPECT_NE(before.find(R"("ad_block_update_hours":24)"), std::string::npos) << before;

  settings.AdBlockUpdateHours = 169;
  EXPECT_EQ(service.SaveNetworkSettings(settings).error().message(), "广告规则更新间隔必须为 1–168 小时");
  // The first download fails: refused, the failure recorded.
  Answer(Reply{.status = 500});
  EXPECT_FALSE(service.SaveNetworkSettings(AdBlockOn()).has_value());
  // A refused save must not touch the stored settings; the failed attempt is kept under its own
  // key.
  EXPECT_EQ(Stored(), before);
  auto failed = service.GetAdBlockStatus(ListURL());
  ASSERT_TRUE(failed.has_value()) << failed.error().message();
  EXPECT_FALSE(failed->ready);
  EXPECT_NE(failed->last_error, "");

  Answer(Reply{.body = std::string(kList)});
  saved = service.SaveNetworkSettings(AdBlockOn());
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(downloads_.load(), 2);
  auto policy = ReadProxyNetworkPolicy(*db_, dir_.path());
  ASSERT_TRUE(policy.has_value()) << policy.error().message();
  EXPECT_TRUE(fs::exists(policy->RuleSetPath));
  // Saved again with the list cached: no download.
  ASSERT_TRUE(service.SaveNetworkSettings(AdBlockOn()).has_value());
  EXPECT_EQ(downloads_.load(), 2);

  // The settings still enable the filter, but its files are gone, so the policy must fail.
  fs::remove_all(proxy::AdBlockDir(dir_.path(), ListURL()));
  EXPECT_EQ(ReadProxyNetworkPolicy(*db_, dir_.path()).error().message(), "广告过滤规则未下载，请在代理设置中更新规则");
}

// The settings name /list while /other is updated, so the status has no next update and the stored
// settings stay the same.
TEST_F(ProxyNetworkTest, AManualUpdateOfAnotherListLeavesTheSettings) {
  ProxyService& service = Service();
  Store(AdBlockOn());
  const std::string before = Stored();
  auto status = service.UpdateAdBlockRules(server_.Url("/other"));
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_TRUE(status->ready);
  EXPECT_EQ(status->rule_count, 1);
  EXPECT_TRUE(status->next_update_at.IsZero());
  EXPECT_EQ(status->last_error, "");
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(downloads_.load(), 0);
  EXPECT_FALSE(service.UpdateAdBlockRules("ftp://x.test/list").has_value());
}

// Rows with a cache date it 2 January 10:00, 26 hours before now, so a result of 10:15 or of ten
// plus 24 hours lies in the past. NextAdBlockUpdate returns it as it is and leaves the comparison
// to the caller.
TEST(NextAdBlockUpdate, DueTimes) {
  const base::Time ten = base::Time::Date(2026, 1, 2, 10, 0, 0);
  const base::Time now = base::Time::Date(2026, 1, 3, 12, 0, 0);
  proxy::NetworkSettings on = proxy::DefaultNetworkSettings();
  on.AdBlockEnabled = true;
  proxy::NetworkSettings manual = on;
  manual.AdBlockAutoUpdate = false;
  proxy::NetworkSettings weekly = on;
  weekly.AdBlockUpdateHours = 168;
  const proxy::AdBlockStatus cached{.Ready = true, .RuleCount = 1, .UpdatedAt = ten};
  const std::string url = on.AdBlockURL;
  struct Case {
    std::string name;
    proxy::NetworkSettings settings;
    proxy::AdBlockStatus cached;
    AdBlockAttempt attempt;
    base::Time want;
  } cases[] = {
      {"off", proxy::DefaultNetworkSettings(), cached, {}, {}},
      {"automatic update off", manual, cached, {}, {}},
      {"failed at ten", on, cached, {url, ten, "boom"}, base::Time::Date(2026, 1, 2, 10, 15, 0)},
      {"failure of another list ignored",
       on,
       cached,
       {"https://x.test/l", ten, "boom"},
       ten.Add(std::chrono::hours(24))},
      {"counted from the later attempt",
       on,
       cached,
       {url, ten.Add(std::chrono::hours(2)), ""},
       ten.Add(std::chrono::hours(26))},
      {"period", weekly, cached, {}, ten.Add(std::chrono::hours(168))},
      {"never downloaded", on, {}, {}, now},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextAdBlockUpdate(c.settings, c.cached, c.attempt, now), c.want);
  }
}

TEST_F(ProxyNetworkTest, AutomaticPassesDownloadWhenDue) {
  ProxyService& service = Service();
  auto ctx = base::Context::Background();
  const base::Time start = base::Time::Now();
  SetClock(start);
  Store(AdBlockOn(24));
  ASSERT_TRUE(service.RefreshAdBlockRulesIfDue(ctx, start).ok());  // never downloaded
  EXPECT_EQ(downloads_.load(), 1);
  // After 25 hours a 48 hour period is not over yet and a 24 hour one is, so only the second
  // setting leads to a download.
  const base::Time later = start.Add(std::chrono::hours(25));
  Store(AdBlockOn(48));
  ASSERT_TRUE(service.RefreshAdBlockRulesIfDue(ctx, later).ok());
  EXPECT_EQ(downloads_.load(), 1);
  Store(AdBlockOn(24));
  ASSERT_TRUE(service.RefreshAdBlockRulesIfDue(ctx, later).ok());
  EXPECT_EQ(downloads_.load(), 2);

  // A failure is retried 15 minutes after it, not before.
  Answer(Reply{.status = 503});
  const base::Time failed_at = later.Add(std::chrono::hours(25));
  EXPECT_FALSE(service.RefreshAdBlockRulesIfDue(ctx, failed_at).ok());
  SetClock(failed_at);
  auto status = service.GetAdBlockStatus(ListURL());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->next_update_at, failed_at.UTC().Add(std::chrono::minutes(15)));
  EXPECT_EQ(status->last_attempt_at, failed_at.UTC());
  EXPECT_EQ(status->last_error, "广告规则下载失败：HTTP 503");
  // A pass that is not due succeeds without a request; the third download was the failed one.
  ASSERT_TRUE(service.RefreshAdBlockRulesIfDue(ctx, failed_at.Add(std::chrono::minutes(14))).ok());
  EXPECT_EQ(downloads_.load(), 3);

  // With automatic update off nothing is downloaded; a damaged record stops the passes.
  proxy::NetworkSettings manual = AdBlockOn();
  manual.AdBlockAutoUpdate = false;
  Store(manual);
  // After 99 hours the list would be due, so only the switch holds it back.
  ASSERT_TRUE(service.RefreshAdBlockRulesIfDue(ctx, failed_at.Add(std::chrono::hours(99))).ok());
  EXPECT_EQ(downloads_.load(), 3);
  Store(AdBlockOn());
  ASSERT_TRUE(db_->SetSetting(kAdBlockAttemptKey, "{").ok());
  EXPECT_FALSE(service.RefreshAdBlockRulesIfDue(ctx, failed_at.Add(std::chrono::hours(99))).ok());
  EXPECT_FALSE(service.GetAdBlockStatus(ListURL()).has_value());
  // The damaged record is still stored, yet the pass returns ErrCanceled, because the context is
  // checked before anything is read.
  auto cancelled = base::Context::WithCancel(ctx);
  cancelled->Cancel();
  EXPECT_TRUE(service.RefreshAdBlockRulesIfDue(cancelled, failed_at).Is(base::ErrCanceled));
}

TEST_F(ProxyNetworkTest, WakesDuringAPassCoalesceIntoOne) {
  // Every pass is a day later, so every pass is due.
  SetClock(base::Time::Now(), std::chrono::hours(24 * 30));
  Store(AdBlockOn());
  gate_.Close();
  // A tick of one hour leaves the wakes as the only cause for a second pass.
  ProxyService& service = Service({.adblock_tick = std::chrono::hours(1)});
  ASSERT_TRUE(service.ServiceStartup(base::Context::Background()).ok());
  gate_.AwaitArrivals(1);  // the first pass is downloading
  for (int i = 0; i < 5; ++i) service.WakeAdBlockUpdater();
  gate_.Open();
  ASSERT_TRUE(AwaitDownloads(2));
  // Leaves time for a third download, which would show that the wakes had queued up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(downloads_.load(), 2);
  EXPECT_TRUE(service.ServiceShutdown().ok());
  EXPECT_TRUE(service.ServiceShutdown().ok());
  service.WakeAdBlockUpdater();  // no task: dropped
}

TEST_F(ProxyNetworkTest, ShutdownCancelsADownloadAndIsBounded) {
  Store(AdBlockOn());
  {
    // The task's own download is cancelled.
    gate_.Close();
    ProxyService& service = Service();
    ASSERT_TRUE(service.ServiceStartup(base::Context::Background()).ok());
    gate_.AwaitArrivals(1);
    // The gate is still closed, so the download ended by cancellation and not by an answer.
    EXPECT_TRUE(service.ServiceShutdown().ok());
    gate_.Open();
  }
  {
    // A pass waiting behind a manual download that ignores the shutdown.
    gate_.Close();
    ProxyService& service = Service({.shutdown_bound = std::chrono::milliseconds(100)});
    std::thread manual([&] { (void)service.UpdateAdBlockRules(ListURL()); });
    // Two, because the first block already counted one arrival.
    gate_.AwaitArrivals(2);  // the manual download holds the settings lock
    ASSERT_TRUE(service.ServiceStartup(base::Context::Background()).ok());
    // The pass is waiting for settings_mu_ and cannot act on the cancellation until the manual
    // download lets go, so the 100 milliseconds run out.
    EXPECT_TRUE(service.ServiceShutdown() == ErrAdBlockUpdaterStillRunning);
    gate_.Open();
    manual.join();
    // A new start after the late task ended.
    ASSERT_TRUE(service.ServiceStartup(base::Context::Background()).ok());
    EXPECT_TRUE(service.ServiceShutdown().ok());
  }
}

}  // namespace
}  // namespace wrenmoor::services
