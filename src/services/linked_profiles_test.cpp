#include "services/linked_profiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/testing/temp_dir.h"
#include "browser/testing/kernel_process.h"
#include "db/db.h"
#include "db/profiles.h"
#include "db/proxies.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"
#include "services/services_testutil.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;
using testing::FakeRuntime;

// Launches under the kernel lock the way the real road does: a write
// transaction of its own, then the runtime reports the profile running.
class RecordingLauncher final : public ProfileLauncher {
 public:
  RecordingLauncher(db::DB& database, FakeRuntime& runtime) : database_(database), runtime_(runtime) {}
  base::Error LaunchLocked(const db::Profile& profile) override {
    auto err = database_.InImmediateTx(
        [&](db::Tx& tx) { return tx->Exec("UPDATE profiles SET status='running' WHERE id=?", profile.id); });
    if (err) return err;
    runtime_.Run(profile.id);
    return {};
  }

 private:
  db::DB& database_;
  FakeRuntime& runtime_;
};

class LinkedProfilesTest : public ::testing::Test {
 protected:
  LinkedProfilesTest() {
    auto opened = db::DB::Open(data_);
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    launcher_ = std::make_shared<RecordingLauncher>(*db_, *runtime_);
    service_ = std::make_unique<BrowserService>(*db_, data_,
                                                BrowserService::Options{.runtime = runtime_, .launcher = launcher_});
    // first <- second <- third: "third" reaches "first" through two links.
    first_ = SavedProxy("first", "");
    second_ = SavedProxy("second", first_);
    third_ = SavedProxy("third", second_);
    other_ = SavedProxy("other", "");
  }
  ~LinkedProfilesTest() override {
    service_.reset();
    (void)db_->Close();
  }

  std::string SavedProxy(const std::string& name, const std::string& upstream) {
    db::Proxy proxy{.Name = name, .Protocol = "socks5", .Host = "127.0.0.1", .Port = 1080, .UpstreamProxyID = upstream};
    EXPECT_TRUE(db::Proxies(*db_).CreateProxy(proxy).ok());
    return proxy.ID;
  }
  std::string Profile(const std::string& name, const std::string& proxy_id) {
    db::Profile p{.name = name, .kernel_family = "larkspire"};
    if (!proxy_id.empty()) p.proxy_id = proxy_id;
    EXPECT_TRUE(db::Profiles(*db_).CreateProfile(p).ok());
    return p.id;
  }
  void Assign(const std::string& profile_id, const std::string& proxy_id) {
    ASSERT_TRUE(db_->Exec("UPDATE profiles SET proxy_id=? WHERE id=?", proxy_id, profile_id).ok());
  }
  std::vector<std::string> Linked(const std::string& proxy_id) {
    auto ids = db_->WithConn([&](db::Conn& c) { return ProxyLinkedProfileIDs(c, proxy_id); });
    EXPECT_TRUE(ids.has_value()) << ids.error().message();
    return ids.value_or(std::vector<std::string>{});
  }
  // Every row of both tables, to show that a refusal changed nothing.
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    (void)db_->WithConn([&](db::Conn& c) -> base::Error {
      for (const char* sql : {"SELECT id||'|'||name||'|'||IFNULL(upstream_proxy_id,'') FROM proxies ORDER BY id",
                              "SELECT id||'|'||name||'|'||IFNULL(proxy_id,'')||'|'||updated_at FROM profiles "
                              "ORDER BY id"}) {
        auto st = c.Query(sql);
        if (!st) return st.error();
        while (st->Step().value_or(false)) rows.push_back(st->Text(0));
      }
      return {};
    });
    return rows;
  }
  std::string Name(const std::string& proxy_id) {
    return db_->QueryText("SELECT name FROM proxies WHERE id=?", proxy_id).value_or(std::nullopt).value_or("");
  }
  static LinkedChange Rename(const std::string& proxy_id, const std::string& name, int* runs = nullptr) {
    return [=](const base::Context::Ptr&, db::Conn& conn) {
      if (runs != nullptr) ++*runs;
      return conn.Exec("UPDATE proxies SET name=? WHERE id=?", name, proxy_id);
    };
  }

  base::testing::TempDir dir_;
  std::string data_ = dir_ / "data";
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  std::shared_ptr<RecordingLauncher> launcher_;
  std::unique_ptr<BrowserService> service_;
  std::string first_, second_, third_, other_;
};

TEST_F(LinkedProfilesTest, LinkedProfilesFollowUpstreamsAtAnyDepth) {
  const std::string direct = Profile("direct", first_);
  const std::string deep = Profile("deep", third_);
  const std::string middle = Profile("middle", second_);
  (void)Profile("unrelated", other_);
  (void)Profile("none", "");
  std::vector<std::string> all{direct, deep, middle};
  std::sort(all.begin(), all.end());
  std::vector<std::string> lower{deep, middle};
  std::sort(lower.begin(), lower.end());
  EXPECT_EQ(Linked(first_), all);
  EXPECT_EQ(Linked(second_), lower);
  EXPECT_EQ(Linked(third_), std::vector<std::string>{deep});
  EXPECT_TRUE(Linked("missing").empty());

  // A damaged table with a cycle still ends.
  ASSERT_TRUE(db_->WithConn([](db::Conn& c) -> base::Error {
                   auto st = c.Query("SELECT name FROM sqlite_master WHERE type='trigger' AND tbl_name='proxies'");
                   if (!st) return st.error();
                   std::vector<std::string> names;
                   while (st->Step().value_or(false)) names.push_back(st->Text(0));
                   for (const auto& name : names) {
                     if (auto err = c.ExecScript("DROP TRIGGER \"" + name + "\"")) return err;
                   }
                   return {};
                 })
                  .ok());
  ASSERT_TRUE(db_->Exec("UPDATE proxies SET upstream_proxy_id=? WHERE id=?", third_, first_).ok());
  EXPECT_EQ(Linked(third_), all);
}

TEST_F(LinkedProfilesTest, ChangeCommitsOnceWithEveryLinkedProfileLocked) {
  const std::string deep = Profile("deep", third_);
  fs::create_directories(fs::path(data_) / "profiles" / deep);
  int after = 0;
  auto err = WithAffectedProfilesLocked(
      service_.get(), *db_, kProxyLinkedTexts,
      {.affected = [&](const base::Context::Ptr&, db::Conn& c) { return ProxyLinkedProfileIDs(c, first_); },
       .change =
           [&](const base::Context::Ptr& ctx, db::Conn& conn) {
             EXPECT_FALSE(ctx->Done());
             EXPECT_FALSE(conn.Autocommit());
             // The profile's locks are held: another guard cannot have them.
             EXPECT_EQ(WithLarkspireConfigWrite(nullptr, data_, deep, [] { return base::Error{}; }).message(),
                       "环境正在初始化，请稍后修改配置：该环境正在由另一进程初始化");
             return conn.Exec("UPDATE proxies SET name='renamed' WHERE id=?", first_);
           },
       .after_commit =
           [&] {
             ++after;
             // Committed: another connection sees it.
             EXPECT_EQ(Name(first_), "renamed");
           }});
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(after, 1);
}

TEST_F(LinkedProfilesTest, FailuresRollBackAndSkipTheAfterCommitStep) {
  (void)Profile("deep", third_);
  const auto before = Rows();
  const base::Error own = base::Error::New("the change's own error");
  struct Case {
    std::string name;
    BrowserService* browser;
    AffectedProfileQuery affected;
    bool change_fails;
    std::string want;
  } cases[] = {
      {"no browser service", nullptr, nullptr, false, "浏览器服务未初始化，无法修改代理"},
      {"first read fails", service_.get(),
       [](const base::Context::Ptr&, db::Conn& c) -> base::Result<std::vector<std::string>> {
         return base::Fail(c.Exec("SELECT * FROM nowhere"));
       },
       false, "读取代理关联环境：no such table: nowhere"},
      {"change fails after writing", service_.get(), nullptr, true, "the change's own error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int after = 0;
    auto affected = c.affected ? c.affected : [&](const base::Context::Ptr&, db::Conn& conn) {
      return ProxyLinkedProfileIDs(conn, first_);
    };
    auto err = WithAffectedProfilesLocked(c.browser, *db_, kProxyLinkedTexts,
                                          {.affected = affected,
                                           .change = [&](const base::Context::Ptr& ctx, db::Conn& conn) -> base::Error {
                                             if (auto err = Rename(first_, "half")(ctx, conn)) return err;
                                             return c.change_fails ? own : base::Error{};
                                           },
                                           .after_commit = [&] { ++after; }});
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(Rows(), before);
  }
}

TEST_F(LinkedProfilesTest, ProfileHeldByChromiumThroughTwoUpstreamLinksRefusesTheUpdate) {
  auto kernel = browser::testing::SharedStandInKernel();
  ASSERT_TRUE(kernel.has_value()) << kernel.error().message();
  const std::string held = Profile("held", third_);
  (void)Profile("free", other_);
  const fs::path profile_dir = fs::path(data_) / "profiles" / held;
  fs::create_directories(profile_dir);
  browser::testing::KernelProcess chromium;
  std::vector<std::string> switches = browser::testing::ChromiumHeadlessSwitches();
  switches.insert(switches.begin(), {"--disable-background-networking", "--disable-sync"});
  std::string error;
  ASSERT_TRUE(chromium.Start(kernel->executable, profile_dir, switches, &error)) << error;

  const auto before = Rows();
  int runs = 0;
  auto err = WithProxyLinkedProfilesLocked(service_.get(), *db_, first_, Rename(first_, "renamed", &runs));
  EXPECT_TRUE(err == ErrProfileRunning) << err.message();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(Rows(), before);

  // A proxy the held profile does not reach is free to change meanwhile.
  EXPECT_TRUE(WithProxyLinkedProfilesLocked(service_.get(), *db_, other_, Rename(other_, "renamed", &runs)).ok());
  EXPECT_EQ(runs, 1);
  chromium.Stop();
}

TEST_F(LinkedProfilesTest, ASetMovedBeforeTheLockIsRetriedThenGivenUp) {
  const std::string deep = Profile("deep", third_);
  const std::string joiner = Profile("joiner", other_);

  // Once: the second attempt sees the new set and commits.
  std::vector<int> attempts;
  int runs = 0;
  auto err =
      WithProxyLinkedProfilesLocked(service_.get(), *db_, first_, Rename(first_, "renamed", &runs), [&](int attempt) {
        attempts.push_back(attempt);
        if (attempt == 1) Assign(joiner, second_);
      });
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(attempts, (std::vector<int>{1, 2}));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Name(first_), "renamed");

  // On every attempt: given up with the persistent-change message, nothing written.
  const auto before = Rows();
  attempts.clear();
  err = WithProxyLinkedProfilesLocked(service_.get(), *db_, first_, Rename(first_, "again", &runs), [&](int attempt) {
    attempts.push_back(attempt);
    Assign(joiner, attempt % 2 == 1 ? other_ : third_);
  });
  EXPECT_TRUE(err == kProxyLinkedTexts.persistent) << err.message();
  EXPECT_EQ(err.message(), "代理关联的环境持续变化，请稍后重试");
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(runs, 1);
  // Only the hook's own reassignments happened.
  Assign(joiner, second_);
  EXPECT_EQ(Rows(), before);
  EXPECT_EQ(Name(first_), "renamed");
}

TEST_F(LinkedProfilesTest, RacingLaunchesNeverDeadlock) {
  const std::string deep = Profile("deep", third_);
  const std::string other = Profile("other", first_);
  std::atomic<bool> stop{false};
  std::atomic<int> launches{0};
  std::thread launcher([&] {
    while (!stop.load()) {
      for (const auto& id : {deep, other}) {
        auto err = service_->LaunchProfile(id);
        EXPECT_TRUE(err.ok()) << err.message();
        err = service_->StopLarkspireProfile(id);
        EXPECT_TRUE(err.ok()) << err.message();
      }
      ++launches;
    }
  });
  int committed = 0, refused = 0;
  for (int i = 0; i < 100; ++i) {
    auto err = WithProxyLinkedProfilesLocked(service_.get(), *db_, first_, Rename(first_, "n" + std::to_string(i)));
    if (err.ok()) {
      ++committed;
    } else {
      EXPECT_TRUE(err == ErrProfileRunning) << err.message();
      ++refused;
    }
  }
  stop = true;
  launcher.join();
  EXPECT_EQ(committed + refused, 100);
  EXPECT_GT(launches.load(), 0);
}

}  // namespace
}  // namespace wrenmoor::services
