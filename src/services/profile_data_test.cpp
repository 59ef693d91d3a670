#include "services/profile_data.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/cleanup.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "base/testing/xdg_desktop.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, std::size_t bytes, char fill = 'x') {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, fill);
}

// Every entry below `root`: its type, mode and, for files, content.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
    std::string value = std::to_string(st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      value += " " + std::string(std::istreambuf_iterator<char>(in), {});
    } else if (S_ISDIR(st.st_mode)) {
      value += " dir";
    } else if (S_ISLNK(st.st_mode)) {
      value += " link";
    }
    out[fs::relative(it->path(), root).string()] = value;
  }
  return out;
}

class ProfileDataTest : public ::testing::Test {
 protected:
  fs::path Path(const std::string& rel) const { return fs::path(dir_.path()) / rel; }
  base::testing::TempDir dir_;
};

TEST_F(ProfileDataTest, MeasuresFilesAndCaches) {
  const fs::path profile = Path("p");
  Write(profile / "Default/Cache/Cache_Data/data_0", 100);
  Write(profile / "Default/Cachex/b", 50);  // only begins like a cache directory
  Write(profile / "Default/Network/Cache/c", 7);
  Write(profile / "GraphiteDawnCache/d", 3);
  Write(profile / "Default/Preferences", 20);
  Write(Path("large"), 1 << 20);
  fs::create_symlink(Path("large"), profile / "Default/link");  // not followed
  fs::create_directory_symlink(Path(""), profile / "Default/Cache/up");
  ASSERT_EQ(::mkfifo((profile / "fifo").c_str(), 0600), 0);
  auto sizes = MeasureProfileData(profile);
  ASSERT_TRUE(sizes.has_value()) << sizes.error().message();
  EXPECT_EQ(*sizes, (ProfileDataSizes{.total_bytes = 180, .cache_bytes = 110}));

  // A regular file sitting where a cache directory would be is no cache.
  const fs::path other = Path("q");
  Write(other / "Default/Cache", 9);
  EXPECT_EQ(*MeasureProfileData(other), (ProfileDataSizes{.total_bytes = 9, .cache_bytes = 0}));

  EXPECT_TRUE(MeasureProfileData(Path("missing")).error().Is(base::ErrNotExist));
  fs::create_directory_symlink(profile, Path("linked"));
  EXPECT_FALSE(MeasureProfileData(Path("linked")).has_value());
}

TEST_F(ProfileDataTest, CacheLinksAreRefused) {
  const fs::path profile = Path("p");
  Write(profile / "Default/Code Cache/js/a", 1);
  EXPECT_TRUE(CheckCachePath(profile, "Default/Code Cache").ok());
  EXPECT_TRUE(CheckCachePath(profile, "Default/Network/Cache").ok());  // nothing to clear

  fs::create_symlink(Path("elsewhere"), profile / "Default/Code Cache/js/link");
  EXPECT_EQ(CheckCachePath(profile, "Default/Code Cache").message(), "缓存目录包含符号链接");

  fs::create_directories(Path("real-cache"));
  fs::create_directory_symlink(Path("real-cache"), profile / "GPUCache");
  EXPECT_EQ(CheckCachePath(profile, "GPUCache").message(), "缓存路径包含符号链接");
  fs::create_directory_symlink(Path("real-cache"), profile / "Default/Network");
  EXPECT_EQ(CheckCachePath(profile, "Default/Network/Cache").message(), "缓存路径包含符号链接");
}

TEST_F(ProfileDataTest, BackupCopyLeavesLocksOutAndRefusesLinksAndSpecialFiles) {
  const fs::path profile = Path("p");
  Write(profile / "Default/Preferences", 5, 'p');
  Write(profile / "Local State", 3, 's');
  Write(profile / "lockfile", 1);
  Write(profile / "LOCK/inside", 1);  // a lock directory goes with all it holds
  Write(profile / "Default/LOCK", 1);
  fs::create_symlink("host-123", profile / "SingletonLock");
  fs::create_symlink("cookie", profile / "Default/SingletonCookie");
  ASSERT_EQ(::chmod((profile / "Local State").c_str(), 0644), 0);

  const fs::path copy = Path("copy");
  ASSERT_TRUE(CopyProfileDataDirectory(profile, copy).ok());
  EXPECT_EQ(Tree(copy), (std::map<std::string, std::string>{
                            {"Default", "448 dir"}, {"Default/Preferences", "384 ppppp"}, {"Local State", "384 sss"}}));
  struct stat top {};
  ASSERT_EQ(::stat(copy.c_str(), &top), 0);
  EXPECT_EQ(top.st_mode & 07777, 0700u);
  EXPECT_TRUE(CopyProfileDataDirectory(profile, copy).Is(base::ErrExist));

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string error;
  };
  const Case cases[] = {
      {"link", [&](const fs::path& p) { fs::create_symlink(Path("large"), p / "Default/Cookies"); },
       "环境数据包含符号链接：Default/Cookies"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo((p / "Default/pipe").c_str(), 0600), 0); },
       "环境数据包含特殊文件：Default/pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = Path("src-" + c.name);
    Write(source / "Default/Preferences", 5);
    c.plant(source);
    const auto before = Tree(source);
    const fs::path backup = Path("backups/wrenmoor-backup-" + c.name);
    fs::create_directories(backup);
    base::Error err;
    {
      // The backup's own clean-up: an unfinished backup is removed.
      base::Cleanups cleanups;
      cleanups.Add([&] {
        std::error_code ec;
        fs::remove_all(backup, ec);
      });
      err = CopyProfileDataDirectory(source, backup / "user-data");
    }
    EXPECT_EQ(err.message(), c.error);
    EXPECT_TRUE(fs::is_empty(backup.parent_path()));
    EXPECT_EQ(Tree(source), before);
  }
}

// The folder goes to the desktop's handler for folders, through xdg-open
// and its mimeapps.list. The file manager it starts may outlive the
// program: it must not hold the program's files open (the database, the
// API's socket, the locks). A folder nothing handles is an error.
TEST_F(ProfileDataTest, TheDirectoryOpenerHandsTheFolderToTheDesktopWithNoOpenFiles) {
  base::testing::XdgDesktop desktop(Path("desktop"));
  const int held = ::open(Path(".").c_str(), O_RDONLY);  // inheritable on purpose
  ASSERT_GE(held, 3);
  desktop.WatchDescriptor(held);
  fs::create_directories(Path("p"));
  const base::Error opened = XdgOpenDirectory(Path("p"));
  ::close(held);
  ASSERT_FALSE(opened) << opened.message();
  EXPECT_EQ(desktop.Opened(1), std::vector<std::string>{Path("p").string()});

  const base::Error missing = XdgOpenDirectory(Path("missing"));
  EXPECT_EQ(missing.message(), "xdg-open exited with status 2");
  EXPECT_EQ(desktop.Opened().size(), 1u);
}

}  // namespace
}  // namespace wrenmoor::services
