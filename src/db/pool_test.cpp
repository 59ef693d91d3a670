// The pool's limit, the busy outcome and the modes of the database files.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>

#include "db/db.h"
#include "db/testing/testutil.h"

namespace wrenmoor::db {
namespace {

using testing::TempDir;

TEST(Pool, FifthUserWaitsThenProceeds) {
  TempDir dir;
  auto db = DB::Open(dir.path());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  std::vector<PooledConn> held;
  for (int i = 0; i < 4; ++i) {
    auto c = (*db)->Connection();
    ASSERT_TRUE(c.has_value()) << c.error().message();
    held.push_back(std::move(*c));
  }
  EXPECT_EQ((*db)->Stats().open, 4);

  const auto waits_before = (*db)->Stats().wait_count;
  base::Error fifth_err = base::Error::New("not run");
  std::atomic<bool> finished = false;
  std::thread fifth([&] {
    fifth_err = (*db)->SetSetting("fifth", "1");
    finished = true;
  });
  // The fifth user is counted as waiting once it blocks on the limit.
  while ((*db)->Stats().wait_count == waits_before && !finished) std::this_thread::yield();
  EXPECT_FALSE(finished) << "a fifth connection was opened";
  EXPECT_EQ((*db)->Stats().open, 4);

  held.pop_back();  // one connection goes back to the pool
  fifth.join();
  EXPECT_TRUE(fifth_err.ok()) << fifth_err.message();
  EXPECT_EQ((*db)->GetSetting("fifth").value_or("?"), "1");
  EXPECT_LE((*db)->Stats().open, 4);
}

TEST(Pool, HeldWriteLockGivesBusyAfterTimeout) {
  TempDir dir;
  Options opts;
  opts.busy_timeout = std::chrono::milliseconds(20);
  auto db = DB::Open(dir.path(), opts);
  ASSERT_TRUE(db.has_value()) << db.error().message();

  auto writer = (*db)->BeginImmediate();
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  ASSERT_TRUE((*writer)->Exec("INSERT INTO settings (key, value) VALUES ('held', '1')").ok());

  // Readers run beside the writer and do not see its uncommitted row.
  auto read = (*db)->GetSetting("held");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, "");

  struct Case {
    std::string name;
    std::function<base::Error()> op;
  } cases[] = {
      {"plain write", [&] { return (*db)->SetSetting("other", "1"); }},
      {"immediate transaction",
       [&] {
         auto tx = (*db)->BeginImmediate();
         return tx ? base::Error() : tx.error();
       }},
      {"write in deferred transaction",
       [&] { return (*db)->InTx([](Tx& tx) { return tx->Exec("UPDATE settings SET value=value"); }); }},
  };
  for (const auto& c : cases) {
    base::Error err = c.op();
    EXPECT_TRUE(IsBusy(err)) << c.name << ": " << err.message();
    EXPECT_EQ(err.message(), "database is locked") << c.name;
  }

  ASSERT_TRUE(writer->Commit().ok());
  EXPECT_TRUE((*db)->SetSetting("other", "1").ok());
  EXPECT_EQ((*db)->GetSetting("held").value_or("?"), "1");
}

// Open waits for WAL mode only while the database is busy, then gives up
// with the last attempt's error.
TEST(Pool, WALWaitGivesUpWhileLocked) {
  TempDir dir;
  {
    auto db = DB::Open(dir.path());
    ASSERT_TRUE(db.has_value()) << db.error().message();
  }
  auto locker = Conn::OpenFile(dir / "wrenmoor.db");
  ASSERT_TRUE(locker.has_value());
  ASSERT_TRUE(locker->ExecScript("PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE;").ok());

  Options opts;
  opts.busy_timeout = std::chrono::milliseconds(1);
  opts.wal_wait = std::chrono::milliseconds(60);
  auto db = DB::Open(dir.path(), opts);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message(), "expected WAL journal mode, got \"\" (err=database is locked)");

  ASSERT_TRUE(locker->ExecScript("COMMIT").ok());
  db = DB::Open(dir.path(), opts);
  EXPECT_TRUE(db.has_value()) << db.error().message();
}

// Open's wait for WAL mode retries the failures of connections starting up
// together, and only those.
TEST(Pool, LockRacesAreBusyAndProtocolResults) {
  auto with_code = [](int code) {
    auto detail = std::make_shared<SqliteError>();
    detail->code = code;
    return base::Error::WithDetail("sqlite", std::move(detail));
  };
  struct Case {
    const char* name;
    base::Error err;
    bool race;
  } cases[] = {
      {"busy", with_code(SQLITE_BUSY), true},
      {"busy snapshot", with_code(SQLITE_BUSY_SNAPSHOT), true},
      {"locking protocol", with_code(SQLITE_PROTOCOL), true},
      {"locked table", with_code(SQLITE_LOCKED), false},
      {"read-only", with_code(SQLITE_READONLY), false},
      {"I/O error", with_code(SQLITE_IOERR_SHMOPEN), false},
      {"not from SQLite", base::Error::New("locking protocol"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLockRace(c.err), c.race) << c.name;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class FileModes : public ::testing::Test {
 protected:
  void SetUp() override { old_ = ::umask(022); }
  void TearDown() override { ::umask(old_); }
  mode_t old_ = 0;
};

TEST_F(FileModes, NewDirectoryAndFilesArePrivate) {
  TempDir root;
  const std::string data_dir = root / "share/Wrenmoor";
  auto db = DB::Open(data_dir);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  ASSERT_TRUE((*db)->SetSetting("api_token", "secret").ok());
  EXPECT_EQ(ModeOf(root / "share"), 0700u);
  EXPECT_EQ(ModeOf(data_dir), 0700u);
  // The WAL and shared-memory files exist while the handle is open; they
  // get the database's mode when SQLite creates them.
  for (std::string suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(ModeOf(data_dir + "/wrenmoor.db" + suffix), 0600u) << suffix;
  }
}

TEST_F(FileModes, ExistingFilesAreCorrected) {
  TempDir dir;
  {
    auto db = DB::Open(dir.path());
    ASSERT_TRUE(db.has_value()) << db.error().message();
  }
  const std::string path = dir / "wrenmoor.db";
  // Another process keeps a WAL open, and all three files are world-readable.
  auto other = Conn::OpenFile(path);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->ExecScript("PRAGMA wal_autocheckpoint=0; INSERT INTO settings (key) VALUES ('x');").ok());
  for (std::string suffix : {"", "-wal", "-shm"}) ASSERT_EQ(::chmod((path + suffix).c_str(), 0644), 0) << suffix;

  auto db = DB::Open(dir.path());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  for (std::string suffix : {"", "-wal", "-shm"}) EXPECT_EQ(ModeOf(path + suffix), 0600u) << suffix;
}

TEST_F(FileModes, RefusedFileKeepsItsMode) {
  TempDir dir;
  const std::string path = dir / "wrenmoor.db";
  {
    auto conn = Conn::OpenFile(path);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->ExecScript("CREATE TABLE notes (x);").ok());
  }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_FALSE(DB::Open(dir.path()).has_value());
  EXPECT_EQ(ModeOf(path), 0644u);
}

}  // namespace
}  // namespace wrenmoor::db
