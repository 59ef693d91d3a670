#include "browser/cache.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "browser/process_records.h"
#include "browser/testing/kernel_process.h"

namespace wrenmoor::browser {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

std::string HostName() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

void Touch(const fs::path& path, std::string_view text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string InUseError(const fs::path& dir) {
  auto in_use = LarkspireProfileInUse(dir);
  return in_use ? (*in_use ? "in use" : "free") : in_use.error().message();
}

TEST(ProfileInUse, HandMadeSingletonFiles) {
  TempDir temp;
  const fs::path dir = temp / "p";
  fs::create_directories(dir);
  EXPECT_EQ(InUseError(dir), "free");

  // A socket nobody listens on, and no lock: free.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (dir / "SingletonSocket").c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  EXPECT_EQ(InUseError(dir), "free");

  testing::KernelProcess elsewhere;
  std::string error;
  ASSERT_TRUE(elsewhere.Start(testing::FakeKernelPath(), temp / "other", {}, &error)) << error;

  const std::string host = HostName();
  struct Case {
    std::string target;  // empty: a regular file
    std::string want;
  };
  const Case cases[] = {
      {"", "环境包含无法核验的 SingletonLock，关闭对应浏览器后重试"},
      {"nodash", "无法核验环境 SingletonLock 的进程身份"},
      {"another-host-" + std::to_string(::getpid()), "环境被另一主机的 SingletonLock 锁定，请确认原浏览器已关闭"},
      {host + "-0", "环境 SingletonLock 进程号无效"},
      {host + "-x1", "环境 SingletonLock 进程号无效"},
      {host + "-+5", "环境 SingletonLock 进程号无效"},
      {host + "-" + std::to_string(1 << 30), "free"},
      {host + "-" + std::to_string(elsewhere.pid()), "环境锁对应另一存活进程，拒绝迁移或清理该目录"},
  };
  for (const auto& c : cases) {
    fs::remove(dir / "SingletonLock");
    if (c.target.empty()) {
      Touch(dir / "SingletonLock");
    } else {
      fs::create_symlink(c.target, dir / "SingletonLock");
    }
    EXPECT_EQ(InUseError(dir), c.want) << c.target;
  }
}

TEST(ProfileInUse, LiveKernelsHoldTheirDirectory) {
  TempDir temp;
  const fs::path dir = temp / "p";
  testing::KernelProcess kernel;
  std::string error;
  ASSERT_TRUE(kernel.Start(testing::FakeKernelPath(), dir, {}, &error)) << error;
  EXPECT_EQ(InUseError(dir), "in use");
  // Through the lock alone, with the kernel given a link to the directory.
  kernel.Stop();
  fs::create_directory_symlink(dir, temp / "link");
  ASSERT_TRUE(kernel.Start(testing::FakeKernelPath(), temp / "link", {}, &error)) << error;
  fs::remove(dir / "SingletonSocket");
  EXPECT_EQ(InUseError(dir), "in use");
  kernel.Stop();
  EXPECT_EQ(InUseError(dir), "free");  // the lock names a dead pid now
}

TEST(ProfileInUse, ChromiumHoldsItsDirectory) {
  TempDir temp;
  auto standin = testing::SharedStandInKernel();
  ASSERT_TRUE(standin) << standin.error().message();
  testing::KernelProcess kernel;
  std::string error;
  ASSERT_TRUE(kernel.Start(standin->executable, temp / "p", testing::ChromiumHeadlessSwitches(), &error)) << error;
  EXPECT_EQ(InUseError(temp / "p"), "in use");
  fs::remove(fs::path(temp.path()) / "p" / "SingletonSocket");
  EXPECT_EQ(InUseError(temp / "p"), "in use");
}

TEST(SetupLock, ExclusiveUntilReleased) {
  TempDir temp;
  const fs::path path = temp / ".p1.setup.lock";
  auto first = LockLarkspireRuntimeSetup(path);
  ASSERT_TRUE(first) << first.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = LockLarkspireRuntimeSetup(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "该环境正在由另一进程初始化");
  EXPECT_NE(std::system(("flock -n -x '" + path.string() + "' true").c_str()), 0);
  (*first)();
  auto third = LockLarkspireRuntimeSetup(path);
  ASSERT_TRUE(third);
  (*third)();
  EXPECT_TRUE(fs::exists(path));

  fs::create_directory(temp / "dir.lock");
  fs::create_symlink(path, temp / "link.lock");
  for (const char* name : {"dir.lock", "link.lock"}) {
    auto refused = LockLarkspireRuntimeSetup(temp / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(), "环境初始化锁路径必须为普通文件");
  }
}

struct ClearFixture {
  TempDir temp;
  fs::path profiles = temp / "profiles";
  fs::path dir = profiles / "p1";
  std::vector<fs::path> trashed;
  base::Error trash_error;

  ClearFixture() {
    Touch(dir / ".wrenmoor-runtime.json", "marker");
    Touch(dir / "Default/Cookies");
    Touch(dir / "Default/Network/Cookies");
    Touch(dir / "Default/History");
    Touch(dir / "Default/Cache/data_0");
    Touch(dir / "GPUCache/index");
    Touch(dir / "Local State");
  }
  base::Error Clear(std::string settings_mode, std::optional<bool> clear, std::string mode,
                    std::vector<std::string> types) {
    chromium::LaunchSettings settings;
    settings.browser_settings_mode = std::move(settings_mode);
    settings.clear_storage = clear;
    settings.clear_cache_mode = std::move(mode);
    settings.clear_cache_types = std::move(types);
    return ClearLarkspireNativeCache(dir, settings, [this](const fs::path& path) {
      trashed.push_back(path);
      return trash_error;
    });
  }
  std::vector<std::string> Left() const {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_directory()) out.push_back(it->path().lexically_relative(dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(ClearCache, NothingUnlessAskedFor) {
  ClearFixture f;
  const auto before = f.Left();
  EXPECT_FALSE(f.Clear("default", true, "all", {}));
  EXPECT_FALSE(f.Clear("custom", std::nullopt, "all", {}));
  EXPECT_FALSE(f.Clear("custom", false, "all", {}));
  EXPECT_FALSE(f.Clear("", true, "custom", {}));
  EXPECT_EQ(f.Left(), before);
  EXPECT_TRUE(f.trashed.empty());
  EXPECT_FALSE(fs::exists(f.profiles / "cleared-cache"));
}

TEST(ClearCache, AllMovesEverythingButTheMarkerThenTrashesIt) {
  for (const char* mode : {"", "all"}) {
    ClearFixture f;
    ASSERT_FALSE(f.Clear("", true, mode, {"ignored"}));
    EXPECT_EQ(f.Left(), std::vector<std::string>{".wrenmoor-runtime.json"});
    EXPECT_EQ(base::ReadFile(f.dir / ".wrenmoor-runtime.json").value(), "marker");
    ASSERT_EQ(f.trashed.size(), 1u);
    EXPECT_EQ(f.trashed[0].parent_path(), f.profiles / "cleared-cache");
    EXPECT_TRUE(fs::exists(f.trashed[0] / "Default/Network/Cookies"));
    EXPECT_TRUE(fs::exists(f.trashed[0] / "Local State"));
  }
}

TEST(ClearCache, CategoriesMoveTheirPathsOnly) {
  ClearFixture f;
  f.trash_error = base::Error::New("trash refused");
  ASSERT_FALSE(f.Clear("custom", true, "custom", {"cache", "cookie"}));
  EXPECT_EQ(f.Left(), (std::vector<std::string>{".wrenmoor-runtime.json", "Default/History", "Local State"}));
  ASSERT_EQ(f.trashed.size(), 1u);
  // The trash refused: the clearing stays where it was moved.
  for (const char* moved : {"Default/Cookies", "Default/Network/Cookies", "Default/Cache/data_0", "GPUCache/index"}) {
    EXPECT_TRUE(fs::exists(f.trashed[0] / moved)) << moved;
  }
  struct stat st {};
  ::stat((f.trashed[0] / "Default/Network").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Nothing present: no directory is made.
  f.trashed.clear();
  ASSERT_FALSE(f.Clear("custom", true, "custom", {"bookmarks"}));
  EXPECT_TRUE(f.trashed.empty());
}

TEST(ClearCache, RefusalsMoveNothing) {
  ClearFixture f;
  const auto before = f.Left();
  EXPECT_EQ(f.Clear("", true, "custom", {"cache", "nope"}).message(), "未知缓存清理类别 \"nope\"");
  fs::rename(f.dir / "Default/History", f.temp / "History");
  fs::create_symlink(f.temp / "History", f.dir / "Default/History");
  EXPECT_EQ(f.Clear("", true, "custom", {"cache", "history"}).message(), "缓存目录包含符号链接，拒绝清理");
  EXPECT_TRUE(fs::exists(f.dir / "Default/Cache/data_0"));
  EXPECT_TRUE(f.trashed.empty());

  testing::KernelProcess kernel;
  std::string error;
  ASSERT_TRUE(kernel.Start(testing::FakeKernelPath(), f.dir, {}, &error)) << error;
  base::Error running = f.Clear("", true, "all", {});
  EXPECT_TRUE(running == ErrLarkspireProfileRunning);
  EXPECT_TRUE(fs::exists(f.dir / "Local State"));
}

TEST(ClearCache, DefaultTrashIsTheUsersFreedesktopTrash) {
  TempDir temp;
  ::setenv("XDG_DATA_HOME", (temp / "share").c_str(), 1);
  Touch(temp / "profiles/p1/Default/Cookies");
  chromium::LaunchSettings settings;
  settings.clear_storage = true;
  ASSERT_FALSE(ClearLarkspireNativeCache(temp / "profiles/p1", settings));
  EXPECT_TRUE(fs::is_empty(temp / "profiles/cleared-cache"));
  bool found = false;
  for (const auto& entry : fs::recursive_directory_iterator(temp / "share/Trash/files")) {
    found = found || entry.path().filename() == "Cookies";
  }
  EXPECT_TRUE(found);
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace wrenmoor::browser
