// A store whose file SQLite finds damaged stops writing, a start after an
// unclean end checks the file first, a full disk is logged once per change,
// and a data directory the user may not write to is named read-only.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/proxies.h"
#include "db/testing/testutil.h"

namespace wrenmoor::db {
namespace {

namespace fs = std::filesystem;
using testing::FileSet;
using testing::TempDir;

std::string DbPath(const fs::path& dir) { return (dir / kDatabaseFileName).string(); }

// A store in dir with a few proxies and request-log rows, closed cleanly.
void Populated(const fs::path& dir) {
  auto db = DB::Open(dir.string());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  for (int i = 0; i < 12; ++i) {
    ASSERT_FALSE((*db)->Exec("INSERT INTO proxies (id, name, protocol, host, port) VALUES (?, ?, 'socks5', ?, 1080)",
                             "p" + std::to_string(i), "proxy " + std::to_string(i), "127.0.0." + std::to_string(i)));
    ASSERT_FALSE((*db)->Exec("INSERT INTO api_request_logs (time, method, path, route) VALUES ('t', 'GET', ?, ?)",
                             "/p/" + std::to_string(i), "/route/" + std::to_string(i)));
  }
  ASSERT_FALSE((*db)->Close());
}

// Opens the store in another process, writes, and ends that process without
// closing anything, as a crash does.
void EndUncleanly(const fs::path& dir) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto db = DB::Open(dir.string());
    const bool wrote = db.has_value() && !(*db)->SetSetting("crash", "1");
    ::_exit(wrote ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fs::exists(dir / kOpenMarkerFileName));
}

TEST(DamagedStore, AReadThatMeetsDamageStopsEveryWrite) {
  TempDir dir;
  Populated(dir.path());
  testing::FlipRootPage(DbPath(dir.path()), "proxies");

  // The damage lies where opening does not look.
  auto db = DB::Open(dir.path());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  std::atomic<int> announced{0};
  std::string announced_path;
  (*db)->OnDamaged([&](const std::string& path) {
    announced_path = path;
    ++announced;
  });
  // A write already under way when the damage is met.
  auto pending = (*db)->BeginImmediate();
  ASSERT_TRUE(pending.has_value()) << pending.error().message();
  ASSERT_FALSE(pending->conn().Exec("INSERT INTO settings (key, value) VALUES ('pending', '1')"));

  auto listed = Proxies(**db).ListProxies();
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().Is(ErrDatabaseDamaged)) << listed.error().message();

  base::Error committed = pending->Commit();
  EXPECT_TRUE(committed.Is(ErrDatabaseDamaged)) << committed.message();
  const FileSet before = FileSet::Of(DbPath(dir.path()));
  for (const base::Error& err :
       {(*db)->SetSetting("later", "1"), (*db)->Exec("DELETE FROM api_request_logs"), (*db)->Ping()}) {
    EXPECT_TRUE(err.Is(ErrDatabaseDamaged)) << err.message();
    EXPECT_EQ(err.message(), "数据库文件已损坏：" + DbPath(dir.path()));
  }
  EXPECT_TRUE(FileSet::Of(DbPath(dir.path())) == before) << "a damaged store was written to";
  EXPECT_EQ(announced.load(), 1);
  EXPECT_EQ(announced_path, DbPath(dir.path()));

  // Closing keeps the open marker, so the next start checks the file.
  ASSERT_FALSE((*db)->Close());
  EXPECT_TRUE(fs::exists(dir / kOpenMarkerFileName));
  auto again = DB::Open(dir.path());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrDatabaseDamaged)) << again.error().message();
  EXPECT_TRUE(again.error().Is(ErrUnsupportedSchema)) << again.error().message();
  // The committed-then-refused write never reached the file.
  auto conn = Conn::Open(DbPath(dir.path()), 0x00000001);
  ASSERT_TRUE(conn.has_value());
  auto rows = conn->QueryInt64("SELECT COUNT(*) FROM settings WHERE key IN ('pending', 'later')");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->value_or(-1), 0);
}

// Damage that no read of the program meets (an index, the request log) is
// found by the quick check of a start after an unclean end, which refuses
// the file untouched; a clean start does not pay for the check.
TEST(DamagedStore, AStartAfterAnUncleanEndRefusesADamagedFile) {
  for (const std::string object : {"idx_api_request_logs_route_id", "api_request_logs", "proxies"}) {
    SCOPED_TRACE(object);
    TempDir dir;
    Populated(dir.path());
    EndUncleanly(dir.path());
    {
      auto db = DB::Open(dir.path());
      ASSERT_TRUE(db.has_value()) << "an intact file after an unclean end: " << db.error().message();
      ASSERT_FALSE((*db)->Close());
    }
    EXPECT_FALSE(fs::exists(dir / kOpenMarkerFileName));
    EndUncleanly(dir.path());
    testing::FlipRootPage(DbPath(dir.path()), object);
    const FileSet before = FileSet::Of(DbPath(dir.path()));
    auto db = DB::Open(dir.path());
    ASSERT_FALSE(db.has_value());
    EXPECT_TRUE(db.error().Is(ErrDatabaseDamaged)) << db.error().message();
    EXPECT_TRUE(db.error().Is(ErrUnsupportedSchema)) << db.error().message();
    EXPECT_NE(db.error().message().find("quick check"), std::string::npos) << db.error().message();
    EXPECT_TRUE(FileSet::Of(DbPath(dir.path())) == before) << "a refused file was changed";
  }
}

// A small file system of its own that the test fills.
class SmallDisk {
 public:
  SmallDisk() {
    std::error_code ec;
    fs::create_directory(root_ / "disk", ec);
    mounted_ = ::mount("tmpfs", path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  fs::path path() const { return root_ / "disk"; }
  // Takes every free byte.
  void Fill() {
    std::ofstream filler(path() / "filler", std::ios::binary | std::ios::app);
    const std::string block(64 * 1024, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  void Free() { fs::remove(path() / "filler"); }

 private:
  TempDir root_;
  bool mounted_ = false;
};

int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(FullDisk, IsLoggedOncePerChange) {
  SmallDisk disk;
  ASSERT_TRUE(disk.mounted()) << "mounting a tmpfs needs root: " << std::strerror(errno);
  auto db = DB::Open(disk.path().string());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  const std::string value(256 * 1024, 'v');

  ::testing::internal::CaptureStderr();
  int refused = 0;
  for (int round = 0; round < 2; ++round) {
    disk.Fill();
    for (int i = 0; i < 200; ++i) {
      base::Error err = (*db)->SetSetting("k" + std::to_string(i), value);
      if (err) {
        EXPECT_TRUE(err.Is(base::ErrNoSpace)) << err.message();
        ++refused;
      }
    }
    disk.Free();
    EXPECT_FALSE((*db)->SetSetting("room", "again " + std::to_string(round)));
    EXPECT_FALSE((*db)->Exec("DELETE FROM settings WHERE key LIKE 'k%'"));
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_GT(refused, 300);
  EXPECT_EQ(CountLines(log, "数据目录所在磁盘已满"), 2) << log;
  EXPECT_EQ(CountLines(log, "数据目录所在磁盘恢复可写"), 2) << log;
  EXPECT_EQ(CountLines(log, "\n"), 4) << log;
  ASSERT_FALSE((*db)->Close());
}

// Root may write anywhere, so the refusal is seen by another user.
TEST(ReadOnlyDataDirectory, IsNamedReadOnly) {
  ASSERT_EQ(::geteuid(), 0u) << "the test acts as another user";
  TempDir root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const fs::path data = root / "data";
  Populated(data);
  for (const auto& entry : fs::directory_iterator(data)) ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0555), 0);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    std::string text = "cannot become uid 65534";
    if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
        ::setresuid(65534, 65534, 65534) == 0) {
      auto db = DB::Open(data.string());
      text = db.has_value() ? "opened" : db.error().message();
    }
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(got.rfind("data directory " + data.string() + " is read-only: ", 0), 0u) << got;
}

}  // namespace
}  // namespace wrenmoor::db
