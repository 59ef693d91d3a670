#include "services/config_write_guards.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/sha256.h"
#include "base/testing/temp_dir.h"
#include "browser/process_records.h"
#include "browser/testing/kernel_process.h"
#include "db/db.h"
#include "services/browser_service.h"
#include "services/services_testutil.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;
using testing::FakeRuntime;

class ConfigWriteGuardsTest : public ::testing::Test {
 protected:
  ConfigWriteGuardsTest() {
    auto opened = db::DB::Open(data_);
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    service_ = std::make_unique<BrowserService>(*db_, data_, BrowserService::Options{.runtime = runtime_});
  }
  ~ConfigWriteGuardsTest() override {
    service_.reset();
    (void)db_->Close();
  }

  fs::path Profiles() const { return fs::path(data_) / "profiles"; }
  fs::path SetupLock(const std::string& id) const { return Profiles() / ("." + id + ".setup.lock"); }
  fs::path DataLock(const std::string& id) const {
    const fs::path resolved = fs::canonical(Profiles() / id);
    return fs::canonical(data_) / "processes" / (base::Sha256Hex(resolved.native()) + ".lock");
  }
  // Whether another holder could take an exclusive lock on `path` now.
  static bool Locked(const fs::path& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
  }

  base::testing::TempDir dir_;
  std::string data_ = dir_ / "data";
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  std::unique_ptr<BrowserService> service_;
};

TEST_F(ConfigWriteGuardsTest, OneProfile) {
  // Never launched: the change runs with the setup lock only.
  int runs = 0;
  auto err = WithLarkspireConfigWrite(service_.get(), data_, "a", [&] {
    ++runs;
    EXPECT_TRUE(Locked(SetupLock("a")));
    return base::Error::New("the change's own error");
  });
  EXPECT_EQ(err.message(), "the change's own error");
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(fs::exists(fs::path(data_) / "processes"));
  EXPECT_FALSE(Locked(SetupLock("a")));

  // With a directory the data lock is held too.
  fs::create_directories(Profiles() / "a");
  err = WithLarkspireConfigWrite(nullptr, data_, "a", [&] {
    EXPECT_TRUE(Locked(SetupLock("a")));
    EXPECT_TRUE(Locked(DataLock("a")));
    return base::Error{};
  });
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(Locked(DataLock("a")));

  // A running profile is refused before any file lock is touched.
  fs::remove_all(Profiles());
  runtime_->Run("a");
  EXPECT_TRUE(WithLarkspireConfigWrite(service_.get(), data_, "a", [&] {
                ++runs;
                return base::Error{};
              }) == ErrProfileRunning);
  EXPECT_FALSE(fs::exists(Profiles()));
  EXPECT_EQ(runs, 1);

  EXPECT_EQ(WithLarkspireConfigWrite(nullptr, data_, "a/b", [] { return base::Error{}; }).message(), "无效的环境 ID");
}

TEST(ConfigWriteGuards, LinksAndFilesAreRefused) {
  base::testing::TempDir dir;
  const fs::path root = dir / "root", data = root / "data", real = root / "real", profiles = data / "profiles";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string want;
  } cases[] = {
      {"data directory link", [&] { fs::create_directory_symlink(real, data); },
       "检查应用数据目录：路径必须是实际目录"},
      {"data directory missing", [] {}, "检查应用数据目录：lstat " + data.string() + ": no such file or directory"},
      {"profiles link",
       [&] {
         fs::create_directories(data);
         fs::create_directory_symlink(real, profiles);
       },
       "检查环境数据目录：路径必须是实际目录"},
      {"profile directory link",
       [&] {
         fs::create_directories(profiles);
         fs::create_directory_symlink(real, profiles / "a");
       },
       "检查浏览器环境目录：路径必须是实际目录"},
      {"profile directory file",
       [&] {
         fs::create_directories(profiles);
         std::ofstream(profiles / "a") << "x";
       },
       "检查浏览器环境目录：路径必须是实际目录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(real);
    c.plant();
    auto before = testing::TreeSnapshot(root);
    bool ran = false;
    auto err = WithLarkspireConfigWrite(nullptr, data, "a", [&] {
      ran = true;
      return base::Error{};
    });
    EXPECT_EQ(err.message(), c.want);
    EXPECT_FALSE(ran);
    // Nothing changed but the setup lock file the guard may have made.
    auto after = testing::TreeSnapshot(root);
    after.erase("data/profiles/.a.setup.lock");
    EXPECT_EQ(after, before);
    EXPECT_TRUE(fs::is_empty(real));
  }
}

TEST_F(ConfigWriteGuardsTest, SeveralProfilesLockInOrderOnce) {
  fs::create_directories(Profiles() / "a");
  fs::create_directories(Profiles() / "b");
  const std::vector<std::string> ids{"b", "a", "b"};
  int runs = 0;
  auto err = WithProfileConfigWrites(service_.get(), ids, [&] {
    ++runs;
    for (const char* id : {"a", "b"}) {
      EXPECT_TRUE(Locked(SetupLock(id))) << id;
      EXPECT_TRUE(Locked(DataLock(id))) << id;
    }
    return base::Error{};
  });
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(runs, 1);

  // "a" comes first: when its setup lock cannot be had, "b" is never touched.
  fs::remove(SetupLock("a"));
  fs::remove(SetupLock("b"));
  fs::create_directory(SetupLock("a"));
  err = WithProfileConfigWrites(service_.get(), ids, [&] {
    ++runs;
    return base::Error{};
  });
  EXPECT_EQ(err.message(), "环境正在初始化，请稍后修改配置：环境初始化锁路径必须为普通文件");
  EXPECT_FALSE(fs::exists(SetupLock("b")));
  // When "b" fails, "a" was taken and given back.
  fs::remove(SetupLock("a"));
  fs::create_directory(SetupLock("b"));
  EXPECT_FALSE(WithProfileConfigWrites(service_.get(), ids, [&] {
                 ++runs;
                 return base::Error{};
               }).ok());
  EXPECT_TRUE(fs::exists(SetupLock("a")));
  EXPECT_FALSE(Locked(SetupLock("a")));
  EXPECT_FALSE(Locked(DataLock("a")));
  EXPECT_EQ(runs, 1);
  fs::remove(SetupLock("b"));

  // A running profile anywhere in the set refuses the whole change.
  runtime_->Run("b");
  EXPECT_TRUE(WithProfileConfigWrites(service_.get(), ids, [] { return base::Error{}; }) == ErrProfileRunning);
  (void)runtime_->Stop("b");

  // An empty set runs under the kernel lock alone; no service, no run.
  EXPECT_TRUE(WithProfileConfigWrites(service_.get(), {}, [] { return base::Error{}; }).ok());
  EXPECT_EQ(WithProfileConfigWrites(nullptr, ids, [] { return base::Error{}; }).message(), "浏览器服务未初始化");
}

TEST_F(ConfigWriteGuardsTest, OverlappingSetsFromTwoThreadsNeverDeadlock) {
  for (const char* id : {"a", "b", "c"}) fs::create_directories(Profiles() / id);
  std::atomic<int> done{0};
  auto worker = [&](std::vector<std::string> ids) {
    for (int i = 0; i < 100; ++i) {
      auto err = WithProfileConfigWrites(service_.get(), ids, [] { return base::Error{}; });
      EXPECT_TRUE(err.ok()) << err.message();
      ++done;
    }
  };
  std::thread one(worker, std::vector<std::string>{"c", "a", "b"});
  std::thread two(worker, std::vector<std::string>{"b", "c"});
  one.join();
  two.join();
  EXPECT_EQ(done.load(), 200);
}

TEST_F(ConfigWriteGuardsTest, LocksHeldByAnotherProcessFailAtOnce) {
  fs::create_directories(Profiles() / "a");
  // Make the data lock's file exist where the child will lock it.
  ASSERT_TRUE(WithLarkspireConfigWrite(nullptr, data_, "a", [] { return base::Error{}; }).ok());
  {
    testing::LockHolder holder;
    ASSERT_TRUE(holder.Start(SetupLock("a")));
    auto err = WithLarkspireConfigWrite(service_.get(), data_, "a", [] { return base::Error{}; });
    EXPECT_EQ(err.message(), "环境正在初始化，请稍后修改配置：该环境正在由另一进程初始化");
  }
  {
    testing::LockHolder holder;
    ASSERT_TRUE(holder.Start(DataLock("a")));
    const std::vector<std::string> ids{"a"};
    EXPECT_TRUE(WithProfileConfigWrites(service_.get(), ids, [] { return base::Error{}; }) == ErrProfileRunning);
    EXPECT_FALSE(Locked(SetupLock("a")));
  }
}

TEST_F(ConfigWriteGuardsTest, ABrowserOutsideTheRuntimeHoldingTheDirectory) {
  auto kernel = browser::testing::SharedStandInKernel();
  ASSERT_TRUE(kernel.has_value()) << kernel.error().message();
  const fs::path profile_dir = Profiles() / "a";
  fs::create_directories(profile_dir);
  browser::testing::KernelProcess chromium;
  std::vector<std::string> switches = browser::testing::ChromiumHeadlessSwitches();
  switches.insert(switches.begin(), {"--disable-background-networking", "--disable-sync"});
  std::string error;
  ASSERT_TRUE(chromium.Start(kernel->executable, profile_dir, switches, &error)) << error;
  // Its data lock is free (the runtime did not start it); its singleton files tell.
  auto err = WithLarkspireConfigWrite(service_.get(), data_, "a", [] { return base::Error{}; });
  EXPECT_TRUE(err == ErrProfileRunning) << err.message();
  EXPECT_FALSE(Locked(DataLock("a")));
  chromium.Stop();
}

}  // namespace
}  // namespace wrenmoor::services
