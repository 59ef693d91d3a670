// The profile data operations of the service: sizes, cache clearing,
// backup and opening the directory, with a profile that a kernel holds.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "browser/testing/kernel_process.h"
#include "db/db.h"
#include "db/profile_json.h"
#include "db/profiles.h"
#include "jsonutil/record.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"
#include "services/profile_data.h"
#include "services/services_testutil.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

mode_t Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::vector<fs::path> Backups(const fs::path& parent) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(parent)) {
    if (entry.path().filename().native().starts_with(kProfileBackupPrefix)) out.push_back(entry.path());
  }
  return out;
}

class ProfileDataServiceTest : public testing::ServiceTest {
 protected:
  ProfileDataServiceTest() {
    profile_ = db::Profile{.name = "one", .kernel_family = "larkspire", .notes = "n"};
    EXPECT_TRUE(db::Profiles(*db_).CreateProfile(profile_).ok());
    dir_ = data_ / "profiles" / profile_.id;
  }
  ~ProfileDataServiceTest() override { SetSystemDirectoryOpener(nullptr); }

  db::Profile profile_;
  fs::path dir_;
};

TEST_F(ProfileDataServiceTest, SizesAndClearing) {
  const ProfileDataInfo never_ran{.data_dir = dir_.string()};
  EXPECT_EQ(service_->GetProfileDataInfo(profile_.id).value(), never_ran);
  EXPECT_EQ(service_->ClearProfileCache(profile_.id).value(), never_ran);
  EXPECT_FALSE(fs::exists(dir_));

  Write(dir_ / "Default/Cache/Cache_Data/f", 100);
  Write(dir_ / "Default/Cachex/f", 50);
  Write(dir_ / "Default/Code Cache/js/f", 7);
  Write(dir_ / "ShaderCache/f", 3);
  Write(dir_ / "Default/Preferences", 20);
  Write(root_ / "large", 1 << 20);
  fs::create_symlink(root_ / "large", dir_ / "Default/link");
  auto info = service_->GetProfileDataInfo(profile_.id);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(*info,
            (ProfileDataInfo{.total_bytes = 180, .cache_bytes = 110, .data_dir = dir_.string(), .data_exists = true}));
  EXPECT_EQ(jsonutil::Encode(*info), R"({"total_bytes":180,"cache_bytes":110,"data_dir":")" + dir_.string() +
                                         R"(","data_exists":true,"running":false})");

  auto cleared = service_->ClearProfileCache(profile_.id);
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
  EXPECT_EQ(*cleared, (ProfileDataInfo{.total_bytes = 70, .data_dir = dir_.string(), .data_exists = true}));
  EXPECT_FALSE(fs::exists(dir_ / "Default/Cache"));
  EXPECT_FALSE(fs::exists(dir_ / "ShaderCache"));
  EXPECT_TRUE(fs::exists(dir_ / "Default/Cachex/f"));
  EXPECT_TRUE(fs::exists(root_ / "large"));
}

TEST_F(ProfileDataServiceTest, ACacheLinkStopsTheClearingBeforeAnythingIsRemoved) {
  Write(dir_ / "Default/Cache/f", 10);
  Write(root_ / "outside/keep", 10);
  fs::create_directory_symlink(root_ / "outside", dir_ / "GPUCache");
  const auto before = testing::TreeSnapshot(dir_);
  const auto outside = testing::TreeSnapshot(root_ / "outside");
  auto cleared = service_->ClearProfileCache(profile_.id);
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().message(), "检查缓存目录 GPUCache：缓存路径包含符号链接");
  EXPECT_EQ(testing::TreeSnapshot(dir_), before);
  EXPECT_EQ(testing::TreeSnapshot(root_ / "outside"), outside);

  fs::remove(dir_ / "GPUCache");
  fs::create_symlink(root_ / "outside/keep", dir_ / "Default/Cache/keep");
  EXPECT_EQ(service_->ClearProfileCache(profile_.id).error().message(),
            "检查缓存目录 Default/Cache：缓存目录包含符号链接");
  EXPECT_TRUE(fs::exists(dir_ / "Default/Cache/f"));
}

TEST_F(ProfileDataServiceTest, Backup) {
  Write(dir_ / "Default/Preferences", 5);
  Write(dir_ / "LOCK/inside", 1);
  fs::create_symlink("cookie", dir_ / "SingletonCookie");
  Write(dir_ / "lockfile", 1);
  const fs::path parent = root_ / "backups";
  fs::create_directories(parent);
  auto backup = service_->ExportProfileData(profile_.id, parent.string());
  ASSERT_TRUE(backup.has_value()) << backup.error().message();
  ASSERT_EQ(Backups(parent), std::vector<fs::path>{fs::path(*backup)});
  EXPECT_EQ(Mode(*backup), 0700u);
  const fs::path record = fs::path(*backup) / "profile.json";
  EXPECT_EQ(Mode(record), 0600u);
  std::ifstream in(record, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text + "\n", jsonutil::EncodeIndent(*db::Profiles(*db_).GetProfile(profile_.id).value()));
  EXPECT_NE(text.find("\n  \"status\": \"stopped\",\n"), std::string::npos) << text;
  auto copied = testing::TreeSnapshot(fs::path(*backup) / "user-data");
  EXPECT_EQ(copied.size(), 2u);
  EXPECT_EQ(copied["Default/Preferences"], std::to_string(S_IFREG | 0600) + " xxxxx");
  EXPECT_EQ(copied["Default"], std::to_string(S_IFDIR | 0700) + " ");

  // Into the directory that holds the profiles is fine.
  EXPECT_TRUE(service_->ExportProfileData(profile_.id, (data_ / "profiles").string()).has_value());
}

TEST_F(ProfileDataServiceTest, BackupRefusalsLeaveNothing) {
  const db::Profile fresh{.name = "fresh", .kernel_family = "larkspire"};
  db::Profile never = fresh;
  ASSERT_TRUE(db::Profiles(*db_).CreateProfile(never).ok());
  Write(dir_ / "Default/sub/f", 1);
  const fs::path parent = root_ / "backups";
  fs::create_directories(parent);
  fs::create_directory_symlink(dir_, root_ / "profile-link");
  struct Case {
    std::string id;
    std::string parent;
    std::string message;
  } cases[] = {
      {never.id, parent.string(), "环境尚未生成浏览器数据目录"},
      {profile_.id, " ", "请选择备份保存目录"},
      {profile_.id, dir_.string(), "备份保存目录不能位于环境数据目录内"},
      {profile_.id, (dir_ / "Default/sub").string(), "备份保存目录不能位于环境数据目录内"},
      {profile_.id, (root_ / "profile-link/Default").string(), "备份保存目录不能位于环境数据目录内"},
      {profile_.id, (dir_ / "Default/sub/f").string(), "备份保存目录不可用：路径必须是实际目录"},
      {profile_.id, (root_ / "missing").string(),
       "备份保存目录不可用：realpath " + (root_ / "missing").string() + ": no such file or directory"},
      {"a/b", parent.string(), "无效的环境 ID"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_->ExportProfileData(c.id, c.parent).error().message(), c.message) << c.parent;
  }

  ASSERT_EQ(::mkfifo((dir_ / "Default/pipe").c_str(), 0600), 0);
  EXPECT_EQ(service_->ExportProfileData(profile_.id, parent.string()).error().message(),
            "复制浏览器数据：环境数据包含特殊文件：Default/pipe");
  EXPECT_TRUE(Backups(parent).empty());
  fs::remove(dir_ / "Default/pipe");
  fs::create_symlink(root_ / "elsewhere", dir_ / "Default/Cookies");
  EXPECT_EQ(service_->ExportProfileData(profile_.id, parent.string()).error().message(),
            "复制浏览器数据：环境数据包含符号链接：Default/Cookies");
  EXPECT_TRUE(fs::is_empty(parent));
}

TEST_F(ProfileDataServiceTest, ARunningProfileIsLeftAlone) {
  Write(dir_ / "Default/Cache/f", 10);
  const fs::path parent = root_ / "backups";
  fs::create_directories(parent);
  const auto refused = [&] {
    EXPECT_TRUE(service_->ClearProfileCache(profile_.id).error() == ErrProfileRunning);
    EXPECT_TRUE(service_->ExportProfileData(profile_.id, parent.string()).error() == ErrProfileRunning);
    EXPECT_TRUE(service_->GetProfileDataInfo(profile_.id).value().running);
    EXPECT_TRUE(fs::exists(dir_ / "Default/Cache/f"));
    EXPECT_TRUE(fs::is_empty(parent));
  };
  runtime_->Run(profile_.id);
  refused();
  ASSERT_TRUE(runtime_->Stop(profile_.id).ok());
  ASSERT_TRUE(db::Profiles(*db_).UpdateProfileStatus(profile_.id, "running").ok());
  refused();
  ASSERT_TRUE(db::Profiles(*db_).UpdateProfileStatus(profile_.id, "stopped").ok());

  // A browser the runtime knows nothing of, holding the directory.
  auto kernel = browser::testing::SharedStandInKernel();
  ASSERT_TRUE(kernel.has_value()) << kernel.error().message();
  browser::testing::KernelProcess chromium;
  std::vector<std::string> switches = browser::testing::ChromiumHeadlessSwitches();
  switches.insert(switches.begin(), {"--disable-background-networking", "--disable-sync"});
  std::string error;
  ASSERT_TRUE(chromium.Start(kernel->executable, dir_, switches, &error)) << error;
  EXPECT_TRUE(service_->ClearProfileCache(profile_.id).error() == ErrProfileRunning);
  EXPECT_TRUE(service_->ExportProfileData(profile_.id, parent.string()).error() == ErrProfileRunning);
  EXPECT_TRUE(fs::exists(dir_ / "Default/Cache/f"));
  EXPECT_TRUE(fs::is_empty(parent));
  chromium.Stop();
}

TEST_F(ProfileDataServiceTest, TargetsAndOpening) {
  db::Profile other{.name = "other", .kernel_family = "chromium"};
  ASSERT_TRUE(db::Profiles(*db_).CreateProfile(other).ok());
  EXPECT_EQ(service_->GetProfileDataInfo(other.id).error().message(), "仅支持 Larkspire 环境");
  EXPECT_EQ(service_->OpenProfileDataDirectory(other.id).message(), "仅支持 Larkspire 环境");
  EXPECT_EQ(service_->OpenProfileDataDirectory(profile_.id).message(), "环境尚未生成浏览器数据目录");
  fs::create_directories(dir_);
  EXPECT_EQ(service_->OpenProfileDataDirectory(profile_.id).message(),
            "打开环境数据目录：desktop application is not ready");
  std::vector<fs::path> opened;
  SetSystemDirectoryOpener([&](const fs::path& path) {
    opened.push_back(path);
    return base::Error{};
  });
  EXPECT_TRUE(service_->OpenProfileDataDirectory(profile_.id).ok());
  EXPECT_EQ(opened, std::vector<fs::path>{dir_});

  // A profile directory that became a link is no data directory.
  fs::rename(dir_, root_ / "moved");
  fs::create_directory_symlink(root_ / "moved", dir_);
  EXPECT_EQ(service_->GetProfileDataInfo(profile_.id).error().message(), "环境数据目录不可用：路径必须是实际目录");
}

}  // namespace
}  // namespace wrenmoor::services
