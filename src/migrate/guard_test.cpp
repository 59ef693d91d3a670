#include "migrate/guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fstream>
#include <functional>

#include "base/files.h"
#include "base/sha256.h"
#include "base/testing/temp_dir.h"

namespace wrenmoor::migrate {
namespace {

namespace fs = std::filesystem;

std::string Host() {
  char buf[256] = {};
  ::gethostname(buf, sizeof(buf));
  return buf;
}

// Creates missing parent folders and truncates an existing file in place, so the inode stays the
// same; tests that need another inode rename the old file away first.
void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Null when the error carries no BrowsersRunning, so tests assert on it before they read the
// fields.
const BrowsersRunning* Found(const base::Error& err) { return err.As<BrowsersRunning>(); }

// gtest builds a new fixture for each test, so every test starts with its own directory.
class GuardTest : public ::testing::Test {
 protected:
  fs::path D() const { return dir_.path(); }
  base::testing::TempDir dir_;
};

TEST_F(GuardTest, SingletonLocks) {
  const std::string me = std::to_string(::getpid());
  struct Case {
    std::string target;
    bool live;
    std::string detail_prefix;
  };
  // The pid 2147483646 fits 32 bits but lies above the highest pid Linux hands out, so it is
  // reliably dead. 4294967296 is 2^32 and fails to parse. A leading zero, a plus sign, a double
  // dash, an empty host and a slash each break the host-PID form, and an unparsable lock counts as
  // live.
  const Case cases[] = {
      {Host() + "-" + me, true, "浏览器锁 "},
      {Host() + "-2147483646", false, "浏览器锁 "},
      {"other-host-" + me, false, "lock belongs to another host: \"other-host-" + me + "\""},
      {Host() + "-0", true, "无法解析浏览器锁 "},
      {Host() + "-0" + me, true, "无法解析浏览器锁 "},
      {Host() + "-+" + me, true, "无法解析浏览器锁 "},
      {Host() + "--" + me, true, "无法解析浏览器锁 "},
      {Host() + "-4294967296", true, "无法解析浏览器锁 "},
      {"-" + me, true, "无法解析浏览器锁 "},
      {"a/b-" + me, true, "无法解析浏览器锁 "},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path link = D() / ("lock" + std::to_string(i++));
    // The targets name no existing file; a symlink can hold any text.
    fs::create_symlink(c.target, link);
    auto judged = SingletonLockLive(link.string(), Host(), {});
    EXPECT_EQ(judged.live, c.live) << c.target;
    EXPECT_TRUE(judged.detail.starts_with(c.detail_prefix)) << c.target << ": " << judged.detail;
  }
  const fs::path dead = D() / "dead";
  fs::create_symlink(Host() + "-2147483646", dead);
  EXPECT_TRUE(SingletonLockLive(dead.string(), Host(), {}).detail.ends_with("alive=false"));
  // The same dead link counts as live once the host name is unknown, because the pid can then not
  // be tied to this machine.
  EXPECT_TRUE(SingletonLockLive(dead.string(), "", base::Error::New("no name")).live);
}

TEST_F(GuardTest, RunningBrowsersAreGathered) {
  // An empty directory has neither "processes" nor "profiles", and that is no error.
  EXPECT_TRUE(RefuseRunningBrowsers(D().string()).ok());
  fs::create_directories(D() / "profiles" / "p1");
  fs::create_symlink(Host() + "-" + std::to_string(::getpid()), D() / "profiles" / "p1" / "SingletonLock");
  // A socket without a lock beside it is only logged, so p2 must not show up among the ids.
  Write(D() / "profiles" / "p2" / "SingletonSocket", "");
  const std::string record = base::Sha256Hex("p1") + ".json";
  Write(D() / "processes" / record, R"({"profile_id":"p1","pid":)" + std::to_string(::getpid()) + "}");
  // Pid 0 is never alive, so this record is stale and adds no finding despite its empty id.
  Write(D() / "processes" / "stale.json", R"({"profile_id":"","pid":0})");
  Write(D() / "processes" / "broken.json", "{");
  auto err = RefuseRunningBrowsers(D().string());
  ASSERT_TRUE(err.Is(ErrBrowsersRunning));
  EXPECT_TRUE(err.Is(ErrMigrationRefused));
  const BrowsersRunning* found = Found(err);
  ASSERT_NE(found, nullptr);
  // p1 is found twice, by its record and by its lock, but listed once. Records are judged before
  // profiles, and the broken one takes its id from its file name.
  EXPECT_EQ(found->profile_ids, (std::vector<std::string>{"broken", "p1"}));
  // One detail each for broken.json, p1's record and p1's SingletonLock.
  ASSERT_EQ(found->details.size(), 3u);
  EXPECT_TRUE(found->details[0].starts_with("无法解析环境进程记录 ")) << found->details[0];
  EXPECT_TRUE(err.message().starts_with("迁移已拒绝: 旧版本的环境浏览器仍在运行: ")) << err.message();
}

// Findings come in the lexical order of the paths, component by component
// ("a" and its entries before "a-b"), and a finding is the profile's whose
// folder holds it, wherever a link there points.
TEST_F(GuardTest, FindingsInPathOrderByFolder) {
  for (const char* id : {"a-b", "a", "b"}) fs::create_directories(D() / "profiles" / id / "Default");
  fs::create_symlink("/elsewhere/x-1", D() / "profiles" / "a-b" / "SingletonLock");
  // Seen from its folder this target points into "profiles", yet the finding has to stay with "a",
  // which holds the link.
  fs::create_symlink("../../b-1", D() / "profiles" / "a" / "Default" / "SingletonLock");
  fs::create_symlink("no-pid", D() / "profiles" / "a" / "SingletonLock");
  fs::create_symlink("/elsewhere", D() / "profiles" / "b" / "SingletonLock");
  // The trailing slash checks that the ids are still derived when the data directory is spelled
  // that way.
  const base::Error err = RefuseRunningBrowsers(D().string() + "/");
  const BrowsersRunning* found = Found(err);
  ASSERT_NE(found, nullptr);
  // Four findings give three ids, since both locks below "a" share one. Its "Default" folder comes
  // first because 'D' sorts before 'S'.
  EXPECT_EQ(found->profile_ids, (std::vector<std::string>{"a", "a-b", "b"}));
  ASSERT_EQ(found->details.size(), 4u);
  EXPECT_NE(found->details[0].find("/profiles/a/Default/SingletonLock"), std::string::npos) << found->details[0];
  EXPECT_NE(found->details[1].find("/profiles/a/SingletonLock"), std::string::npos) << found->details[1];
  EXPECT_NE(found->details[2].find("/profiles/a-b/SingletonLock"), std::string::npos) << found->details[2];
}

TEST_F(GuardTest, ProcessRecordsAreReadAsTheirTypes) {
  // A null id is empty and an unknown member is ignored; a pid that is not a
  // whole number does not parse.
  Write(D() / "processes" / "a.json", R"({"profile_id":null,"pid":0,"relay":{"x":1}})");
  // Pid 0 makes the record stale, so a pass shows that it parsed; a parse failure would have been
  // a finding.
  EXPECT_TRUE(RefuseRunningBrowsers(D().string()).ok());
  Write(D() / "processes" / "b.json", R"({"profile_id":"b","pid":1.5})");
  Write(D() / "processes" / "c.json", R"({"profile_id":"c","pid":"12"})");
  auto err = RefuseRunningBrowsers(D().string());
  ASSERT_NE(Found(err), nullptr) << err.message();
  // Nothing was decoded, so these ids are the stems of b.json and c.json and not the profile_id
  // members.
  EXPECT_EQ(Found(err)->profile_ids, (std::vector<std::string>{"b", "c"}));
  for (const auto& d : Found(err)->details) EXPECT_TRUE(d.starts_with("无法解析环境进程记录 ")) << d;
}

TEST_F(GuardTest, ProcessesAsALinkIsRefused) {
  // The link leads to a real, empty directory, which would pass if it were followed; the refusal
  // is due to the link alone.
  fs::create_directories(D() / "elsewhere");
  fs::create_symlink(D() / "elsewhere", D() / "processes");
  auto err = RefuseRunningBrowsers(D().string());
  EXPECT_EQ(err.message(), "迁移已拒绝: 无法安全检查浏览器目录 processes");
}

TEST_F(GuardTest, LocksCopiesAndNoticesChanges) {
  Write(D() / "wrenmoor.db", "database bytes");
  Write(D() / "wrenmoor.db-journal", "");
  Write(D() / "profiles" / "p1" / "setup.lock", "");
  auto guard = SourceGuard::Make(D().string());
  ASSERT_TRUE(guard.has_value()) << guard.error().message();
  // The database, the empty journal and setup.lock; the missing -wal and -shm files are not
  // listed.
  EXPECT_EQ((*guard)->paths().size(), 3u);
  // The lock file is held: another holder cannot take it.
  int fd = ::open((D() / "profiles" / "p1" / "setup.lock").c_str(), O_RDWR);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);

  const std::string copy = (D() / "copy.db").string();
  ASSERT_TRUE((*guard)->Copy((D() / "wrenmoor.db").string(), copy).ok());
  EXPECT_EQ(*base::ReadFile(copy), "database bytes");
  // The copy exists by now, and an existing target is refused, not overwritten.
  EXPECT_FALSE((*guard)->Copy((D() / "wrenmoor.db").string(), copy).ok());
  EXPECT_EQ((*guard)->Copy((D() / "other").string(), copy).message(), "迁移已拒绝: 未锁定的源文件 other");
  EXPECT_TRUE((*guard)->Unchanged().ok());
  // No -wal file existed when the guard was made, so its mere appearance is a change.
  Write(D() / "wrenmoor.db-wal", "x");
  EXPECT_EQ((*guard)->Unchanged().message(), "迁移已拒绝: 转换期间出现新的数据库侧车文件: wrenmoor.db-wal");
  // Missing side files are checked before the guarded ones, so this file would hide the error
  // expected next.
  fs::remove(D() / "wrenmoor.db-wal");
  // Same content, another file.
  fs::rename(D() / "wrenmoor.db", D() / "old.db");
  // The old file lives on as old.db, so its inode cannot be reused and the new file differs in
  // inode although the bytes are equal.
  Write(D() / "wrenmoor.db", "database bytes");
  EXPECT_EQ((*guard)->Unchanged().message(), "迁移已拒绝: 转换期间原文件已改变: wrenmoor.db");
  (*guard)->Close();
}

// An empty rollback journal is guarded like the database: held, and any
// change to it, even its replacement by another empty file, is noticed.
TEST_F(GuardTest, AnyChangeToAGuardedFileIsNoticed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& d)> change;
    std::string want;  // empty: any failure
  };
  const Case cases[] = {
      {"the database rewritten in place", [](const fs::path& d) { Write(d / "wrenmoor.db", "other bytes"); },
       "迁移已拒绝: 转换期间原文件已改变: wrenmoor.db"},
      {"the empty journal written to", [](const fs::path& d) { Write(d / "wrenmoor.db-journal", "pending"); },
       "迁移已拒绝: 转换期间原文件已改变: wrenmoor.db-journal"},
      {"the empty journal swapped for another empty file",
       [](const fs::path& d) {
         fs::rename(d / "wrenmoor.db-journal", d / "old-journal");
         Write(d / "wrenmoor.db-journal", "");
       },
       "迁移已拒绝: 转换期间原文件已改变: wrenmoor.db-journal"},
      {"a lock file swapped for another empty file",
       [](const fs::path& d) {
         fs::rename(d / "profiles" / "p1" / "setup.lock", d / "old.lock");
         Write(d / "profiles" / "p1" / "setup.lock", "");
       },
       "迁移已拒绝: 转换期间原文件已改变: setup.lock"},
      {"the empty journal removed", [](const fs::path& d) { fs::remove(d / "wrenmoor.db-journal"); }, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path d = D() / std::to_string(i++);
    Write(d / "wrenmoor.db", "database bytes");
    Write(d / "wrenmoor.db-journal", "");
    Write(d / "profiles" / "p1" / "setup.lock", "");
    auto guard = SourceGuard::Make(d.string());
    ASSERT_TRUE(guard.has_value()) << guard.error().message();
    EXPECT_EQ((*guard)->paths()[1], (d / "wrenmoor.db-journal").string());
    // Held: a write lock through another open file description fails.
    base::UniqueFd other(::open((d / "wrenmoor.db-journal").c_str(), O_RDWR));
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    EXPECT_NE(::fcntl(other.get(), F_OFD_SETLK, &lock), 0);
    ASSERT_TRUE((*guard)->Unchanged().ok());
    c.change(d);
    const base::Error err = (*guard)->Unchanged();
    ASSERT_FALSE(err.ok());
    if (!c.want.empty()) {
      EXPECT_EQ(err.message(), c.want);
    }
  }
}

TEST_F(GuardTest, RefusesJournalsAndHeldLocks) {
  Write(D() / "wrenmoor.db", "db");
  Write(D() / "wrenmoor.db-journal", "pending");
  EXPECT_EQ(SourceGuard::Make(D().string()).error().message(),
            "迁移已拒绝: 存在未恢复的 SQLite journal，请先用旧版应用恢复");
  fs::remove(D() / "wrenmoor.db-journal");
  // Named like a profile's lock file, by the hash of the folder's full path, so the guard has to
  // find p9 by hashing the folders.
  const fs::path lock = D() / "processes" / (base::Sha256Hex((D() / "profiles" / "p9").string()) + ".lock");
  fs::create_directories(D() / "profiles" / "p9");
  fs::create_directories(D() / "processes");
  auto held = base::FileLock::TryLock(lock);
  ASSERT_TRUE(held.has_value());
  // flock locks of one process conflict between open file descriptions.
  auto err = SourceGuard::Make(D().string()).error();
  ASSERT_TRUE(err.Is(ErrBrowsersRunning)) << err.message();
  // The id can only come from that match; otherwise the hash itself would be listed.
  EXPECT_EQ(Found(err)->profile_ids, (std::vector<std::string>{"p9"}));
  EXPECT_TRUE(Found(err)->details[0].starts_with("环境进程锁无法独占: ")) << Found(err)->details[0];
}

}  // namespace
}  // namespace wrenmoor::migrate
