/*
 * Runs whole migrations on real SQLite files in temporary directories and compares the directory's
 * contents before and after. Failures are injected in two ways: before_stage stops a run at a
 * named stage, and replaced ReplacementOperations callbacks make single steps of the swap fail.
 * MigrationTest holds the directory, the recording logger and the result, and ReplacementTest adds
 * a picture of the files taken before the run. Loops that reuse the fixture have to call Fresh
 * first, or one case would see the backup of the last.
 */
#include "migrate/migrate.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/sqlite.h"
#include "migrate/testing/schema26_testutil.h"
#include "re2/re2.h"

namespace wrenmoor::migrate {
namespace {

namespace fs = std::filesystem;
using testing::Schema26Store;

// A file that cannot be opened reads as an empty string, so a comparison alone does not tell a
// missing file from an empty one.
std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every regular file of a directory tree with its bytes.
std::map<std::string, std::string> Files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Keys are relative to the root. Directories are not recorded, so a leftover empty one shows
    // up in Names but not here.
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = Bytes(e.path());
  }
  return out;
}

// Looks at the top level only, but lists directories and links as well as files.
std::set<std::string> Names(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(root)) out.insert(e.path().filename().string());
  return out;
}

// Keeps each record as one line, level first and then " key=value" for each attribute in order.
// The tests compare these lines literally, so the format is part of their expectations.
class RecordingLogger : public base::log::Logger {
 public:
  void Write(base::log::Level level, std::string_view message, std::span<const base::log::Attr> attrs) override {
    std::string line = std::string(base::log::LevelName(level)) + " " + std::string(message);
    for (const auto& a : attrs) line += " " + a.key + "=" + a.value;
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

class MigrationTest : public ::testing::Test {
 protected:
  fs::path D() const { return dir_->path(); }
  // Starts over in a new directory.
  void Fresh() {
    // The result and the log describe runs in the old directory, so they are reset together with
    // it.
    dir_ = std::make_unique<base::testing::TempDir>();
    result_ = {};
    log_.lines.clear();
  }
  std::string Db() const { return (D() / "wrenmoor.db").string(); }

  // A schema 26 database with two profiles, one of them "running"; with
  // `wal` it is left with a write-ahead log holding the last rows and its
  // shared-memory file.
  void MakeSchema26(bool wal) {
    Schema26Store store(Db());
    auto p1 = Schema26Store::Row("p1", "One", "{}");
    p1.display_id = 1;
    auto p2 = Schema26Store::Row("p2", "Two", R"({"larkspire":{"kernel_version":"146","x":1}})");
    p2.display_id = 2;
    p2.status = "running";
    store.AddProfile(p1);
    // The switch happens between the two inserts, so p1 is in the main file and p2 only in the
    // log. A migration that ignored -wal would find one profile instead of two.
    if (wal) {
      store.Exec("PRAGMA journal_mode=WAL");
      int off = 1;
      // SQLite normally checkpoints and deletes the log when the last connection closes; this
      // setting leaves it on disk.
      sqlite3_db_config(store.conn().raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off);
    }
    store.AddProfile(p2);
    store.Close();
    ASSERT_TRUE(store.error().ok()) << store.error().message();
    if (wal) {
      // A failed ASSERT returns from this helper only, and the calling test goes on.
      ASSERT_TRUE(fs::exists(Db() + "-wal"));
      ASSERT_GT(fs::file_size(Db() + "-wal"), 0u);
    }
  }

  base::Error Migrate(std::vector<Option> options = {}) {
    // Added last, so it wins over a logger set by the options passed in.
    options.push_back(WithLogger(&log_));
    return migrate::Run(D().string(), result_, options);
  }

  static Option FailAt(std::string stage) {
    return [stage](Config& c) {
      // The empty error for the other stages lets the run go on until it reaches the named one.
      c.before_stage = [stage](std::string_view s) -> base::Error {
        return s == stage ? base::Error::New("injected at " + stage) : base::Error();
      };
    };
  }

  static Option Replacement(std::function<void(ReplacementOperations&)> change) {
    // The operations already hold their defaults here, so a change needs to set only the ones it
    // wants to fail.
    return [change](Config& c) { change(c.replacement); };
  }

  std::string Status(const std::string& id) {
    auto conn = db::Conn::Open(Db(), SQLITE_OPEN_READONLY);
    EXPECT_TRUE(conn.has_value());
    auto s = conn->QueryText("SELECT status FROM profiles WHERE id=?", id);
    return s && *s ? **s : "<none>";
  }

  std::unique_ptr<base::testing::TempDir> dir_ = std::make_unique<base::testing::TempDir>();
  RecordingLogger log_;
  Result result_;
};

// Each case must come back with equal versions, no migration and the same file contents.
TEST_F(MigrationTest, NothingToDoCreatesNothing) {
  struct Case {
    std::string name;
    std::function<void(const std::string& db)> make;
    std::int64_t version;
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}, 0},
      {"empty file", [](const std::string& db) { std::ofstream(db).flush(); }, 0},
      {"no tables",
       [](const std::string& db) {
         // A version number in a database without tables does not count: user_version is 3, yet
         // the expected version is 0.
         auto c = db::Conn::OpenFile(db);
         (void)c->ExecScript("PRAGMA user_version=3");
         (void)c->Close();
       },
       0},
      {"current", [](const std::string& db) { (void)(*db::DB::Open(fs::path(db).parent_path().string()))->Close(); },
       27},
  };
  for (const Case& c : cases) {
    base::testing::TempDir dir;
    const std::string db = (fs::path(dir.path()) / "wrenmoor.db").string();
    c.make(db);
    // Taken after the case has built its files, so it holds exactly what the run must leave alone.
    const auto before = Files(dir.path());
    Result result;
    RecordingLogger log;
    EXPECT_TRUE(migrate::Run(dir.path(), result, {WithLogger(&log)}).ok()) << c.name;
    EXPECT_EQ(result.from_version, c.version) << c.name;
    EXPECT_EQ(result.to_version, c.version) << c.name;
    EXPECT_FALSE(result.migrated) << c.name;
    EXPECT_EQ(Files(dir.path()), before) << c.name;
    // One line for the inspection and one for the decision; a stage line would mean that the run
    // went further.
    ASSERT_EQ(log.lines.size(), 2u) << c.name;
    EXPECT_EQ(log.lines[1], "INFO data migration not needed version=" + std::to_string(c.version)) << c.name;
  }
}

TEST_F(MigrationTest, VersionsWithoutAStepAreRefused) {
  // 25 has no registered step, and 28 is newer than the current schema and has none either. Both
  // end in the refusal from Chain, before the guard and the backup.
  for (std::int64_t version : {25, 28}) {
    base::testing::TempDir dir;
    Schema26Store(fs::path(dir.path()) / "wrenmoor.db", version).Close();
    const auto before = Files(dir.path());
    Result result;
    auto err = migrate::Run(dir.path(), result, {WithLogger(&log_)});
    EXPECT_TRUE(err.Is(ErrMigrationRefused));
    EXPECT_EQ(err.message(), "迁移已拒绝: 不支持 schema " + std::to_string(version) + " 升级到 schema 27");
    EXPECT_EQ(result.from_version, version);
    EXPECT_EQ(result.to_version, version);
    EXPECT_EQ(Files(dir.path()), before);
  }
}

// Uses the WAL variant so that the backup has to cover all three files and the converted database
// has to include the rows of the log.
TEST_F(MigrationTest, UpgradeKeepsABackupAndNothingElse) {
  MakeSchema26(/*wal=*/true);
  const auto before = Files(D());
  const auto names_before = Names(D());
  ASSERT_TRUE(Migrate().ok()) << result_.from_version;
  EXPECT_EQ(result_.from_version, 26);
  EXPECT_EQ(result_.to_version, 27);
  EXPECT_TRUE(result_.migrated);
  EXPECT_EQ(result_.profiles, 2);
  EXPECT_EQ(result_.rows.at("profiles"), 2);
  EXPECT_EQ(result_.backup_path, Db() + ".schema26.bak");

  auto names = Names(D());
  // What is left after erasing the old names is what the run added, so a forgotten temporary
  // directory or ready file would show up here.
  for (const auto& n : names_before) names.erase(n);
  EXPECT_EQ(names, (std::set<std::string>{"wrenmoor.db.schema26.bak", "wrenmoor.db.schema26.bak-shm",
                                          "wrenmoor.db.schema26.bak-wal"}));
  // The old side files must not survive next to the new database, which was left as a single file
  // by the checkpoint.
  EXPECT_FALSE(fs::exists(Db() + "-wal"));
  EXPECT_FALSE(fs::exists(Db() + "-shm"));
  // The backup is a byte copy of the live files, not a database rewritten by SQLite.
  EXPECT_EQ(Bytes(result_.backup_path), before.at("wrenmoor.db"));
  EXPECT_EQ(Bytes(result_.backup_path + "-wal"), before.at("wrenmoor.db-wal"));
  EXPECT_EQ(fs::status(result_.backup_path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The running state is kept for the store's next open to reset.
  EXPECT_EQ(Status("p2"), "running");
  auto store = db::DB::Open(D().string());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  (void)(*store)->Close();

  // The warnings follow the replacement, the completion record comes last.
  ASSERT_FALSE(result_.warnings.empty());
  const auto& lines = log_.lines;
  EXPECT_EQ(lines.back(), "INFO data migration completed from=26 to=27 profiles=2 backup=" + result_.backup_path);
  std::vector<std::string> stages;
  for (const auto& l : lines) {
    // The prefix "INFO data migration stage stage=" is 32 characters long, so the rest is the
    // stage's name.
    if (l.starts_with("INFO data migration stage stage=")) stages.push_back(l.substr(32));
  }
  // Each stage appears once because 26 to 27 is a single step. A longer chain would repeat
  // convert, verify and checkpoint for every step.
  EXPECT_EQ(stages,
            (std::vector<std::string>{"guard", "backup", "snapshot", "convert", "verify", "checkpoint", "replace"}));
  EXPECT_EQ(lines[lines.size() - 2], "WARN data migration warning detail=" + result_.warnings.back());
}

TEST_F(MigrationTest, ASecondBackupGetsATimestampedName) {
  MakeSchema26(false);
  // Occupying the main name alone is enough to make BackupSource move to another candidate.
  std::ofstream(Db() + ".schema26.bak") << "left from an earlier run";
  ASSERT_TRUE(Migrate().ok());
  // The date and time are followed by nine digits of nanoseconds and "-0", the counter's value on
  // the first retry.
  EXPECT_TRUE(RE2::FullMatch(result_.backup_path, RE2::QuoteMeta(Db()) + R"(\.schema26\.bak\.\d{8}T\d{6}\.\d{9}-0)"))
      << result_.backup_path;
  EXPECT_EQ(Bytes(Db() + ".schema26.bak"), "left from an earlier run");
}

// The hook runs before the stage does its work, so each case stops with everything up to the
// previous stage done. A failure at "replace" thus still finds the live database untouched.
TEST_F(MigrationTest, AFailureAtAnyStageLeavesTheLiveFilesAsTheyWere) {
  for (std::string stage : {"guard", "backup", "snapshot", "convert", "verify", "checkpoint", "replace"}) {
    Fresh();
    MakeSchema26(true);
    const auto before = Files(D());
    auto err = Migrate({FailAt(stage)});
    EXPECT_EQ(err.message(), "injected at " + stage);
    EXPECT_FALSE(result_.migrated);
    EXPECT_EQ(result_.to_version, 26);
    auto after = Files(D());
    // Stopping at "backup" comes before the copy is made, so a backup exists from "snapshot" on.
    const bool backed_up = stage != "guard" && stage != "backup";
    EXPECT_EQ(!result_.backup_path.empty(), backed_up) << stage;
    // Erasing a name that is not in the map does nothing, so the same line serves the stages
    // without a backup. What remains must equal the first picture.
    for (const char* suffix : {"", "-wal", "-shm"}) after.erase(std::string("wrenmoor.db.schema26.bak") + suffix);
    EXPECT_EQ(after, before) << stage;
    EXPECT_EQ(log_.lines.back(),
              "ERROR data migration failed error=injected at " + stage + " backup=" + result_.backup_path);
  }
}

TEST_F(MigrationTest, RunningBrowsersRefuseBeforeAnythingIsWritten) {
  MakeSchema26(false);
  char host[256] = {};
  ::gethostname(host, sizeof(host));
  fs::create_directories(D() / "profiles" / "p1");
  // The link's target has the form host-pid. With this host and the test's own pid it names a
  // process that is certainly running.
  fs::create_symlink(std::string(host) + "-" + std::to_string(::getpid()), D() / "profiles" / "p1" / "SingletonLock");
  const auto names = Names(D());
  auto err = Migrate();
  EXPECT_TRUE(err.Is(ErrBrowsersRunning));
  // Neither a backup nor a temporary directory may appear, so the refusal has to come before the
  // first copy.
  EXPECT_EQ(Names(D()), names);
  EXPECT_TRUE(result_.backup_path.empty());
}

// The replacement's own failures and the rollback's.
class ReplacementTest : public MigrationTest {
 protected:
  // Also called directly by the loops below, after Fresh, to build the next case's database and
  // its picture.
  void SetUp() override {
    MakeSchema26(true);
    before_ = Files(D());
  }

  // The live database and its side files are as they were.
  void ExpectLiveRestored() {
    for (const char* name : {"wrenmoor.db", "wrenmoor.db-wal", "wrenmoor.db-shm"}) {
      EXPECT_EQ(Bytes(D() / name), before_.at(name)) << name;
    }
    // The temporary directory and the ready file share this prefix, so one check covers both.
    for (const auto& n : Names(D())) EXPECT_FALSE(n.starts_with(".wrenmoor-migrate-")) << n;
  }

  std::map<std::string, std::string> before_;
};

TEST_F(ReplacementTest, FirstSyncFailsBeforeAnythingChanges) {
  // Only the replacement uses this callback. The run's earlier directory flushes call
  // SyncDirectory directly, so the first failure comes inside ReplaceDatabase, before a side file
  // is removed.
  auto err = Migrate({Replacement(
      [](ReplacementOperations& ops) { ops.sync = [](int) { return base::Error::New("sync refused"); }; })});
  EXPECT_EQ(err.message(), "sync refused");
  EXPECT_FALSE(err.Is(ErrRecoveryRequired));
  ExpectLiveRestored();
  // An early return must not announce a restore, since there is nothing to undo.
  for (const auto& l : log_.lines) EXPECT_FALSE(l.starts_with("WARN restore original")) << l;
}

TEST_F(ReplacementTest, FailuresAfterTheRenameAreRolledBack) {
  struct Case {
    std::string name;
    std::function<void(ReplacementOperations&)> change;
  };
  const Case cases[] = {
      {"second sync",
       [](ReplacementOperations& ops) {
         // The first call comes before the removals, the second after the rename and the third at
         // the end of the rollback. The count is shared because copies of a std::function must go
         // on counting together.
         auto calls = std::make_shared<int>(0);
         ops.sync = [calls](int fd) { return ++*calls == 2 ? base::Error::New("flush failed") : SyncDirectory(fd); };
       }},
      {"rename",
       [](ReplacementOperations& ops) {
         // The side files are gone but the old main file is still in place, so the rollback copies
         // back only -wal and -shm and does not need this failing rename.
         ops.rename = [](const std::string&, const std::string&) { return base::Error::New("flush failed"); };
       }},
      {"remove of -shm",
       [](ReplacementOperations& ops) {
         // The default is captured before it is replaced. By the time -shm fails, -wal has been
         // removed for real and has to come back from the backup.
         auto remove = ops.remove;
         ops.remove = [remove](const std::string& p) {
           return p.ends_with("-shm") ? base::Error::New("flush failed") : remove(p);
         };
       }},
  };
  for (const Case& c : cases) {
    Fresh();
    SetUp();
    auto err = Migrate({Replacement(c.change)});
    // An exact match: after a clean rollback the first error is returned alone, not joined with
    // others.
    EXPECT_EQ(err.message(), "flush failed") << c.name;
    EXPECT_FALSE(err.Is(ErrRecoveryRequired)) << c.name;
    EXPECT_FALSE(result_.migrated);
    ExpectLiveRestored();
    EXPECT_FALSE(fs::exists(D() / "wrenmoor.db.rollback"));
  }
}

TEST_F(ReplacementTest, AFailedRollbackAsksForARestoreFromTheBackup) {
  struct Case {
    std::string name;
    std::function<void(ReplacementOperations&)> change;
    std::string text;
  };
  // In each case the swap fails first and then a different part of the rollback; text is the
  // second line expected in the joined message.
  const Case cases[] = {
      {"restore of the database",
       [](ReplacementOperations& ops) {
         auto calls = std::make_shared<int>(0);
         ops.sync = [calls](int fd) { return ++*calls == 2 ? base::Error::New("flush failed") : SyncDirectory(fd); };
         // The main file cannot be copied back, so the rollback stops there and leaves out the
         // side files and the final flush.
         ops.restore = [](const std::string&, const std::string&) { return base::Error::New("disk full"); };
       },
       "恢复原数据库失败，保留备份供手动回滚: disk full"},
      {"restore of -wal",
       [](ReplacementOperations& ops) {
         auto calls = std::make_shared<int>(0);
         ops.sync = [calls](int fd) { return ++*calls == 2 ? base::Error::New("flush failed") : SyncDirectory(fd); };
         ops.restore = [](const std::string& from, const std::string& to) {
           // The database itself is restored and only the log fails, which still leaves rows
           // missing and so must ask for recovery.
           return from.ends_with("-wal") ? base::Error::New("disk full") : CopyFile(from, to);
         };
       },
       "恢复原 -wal 失败，保留备份供手动回滚: disk full"},
      {"final sync",
       [](ReplacementOperations& ops) {
         auto calls = std::make_shared<int>(0);
         // Fails the flush after the rename and also the one that ends the rollback, so the same
         // text appears twice in the message.
         ops.sync = [calls](int fd) { return ++*calls >= 2 ? base::Error::New("flush failed") : SyncDirectory(fd); };
       },
       "flush failed"},
  };
  for (const Case& c : cases) {
    Fresh();
    SetUp();
    auto err = Migrate({Replacement(c.change)});
    EXPECT_TRUE(err.Is(ErrRecoveryRequired)) << c.name << ": " << err.message();
    // Joined errors are separated by newlines in the order they occurred: the cause, the failed
    // restore, then the request for recovery at the end.
    EXPECT_TRUE(err.message().starts_with("flush failed\n" + c.text)) << c.name << ": " << err.message();
    EXPECT_TRUE(err.message().ends_with("\n原数据库恢复失败，需要从备份恢复")) << c.name;
    EXPECT_TRUE(fs::exists(result_.backup_path)) << c.name;
  }
}

// Calls ReplaceDatabase directly. Short text files are enough, because it moves and copies files
// without opening them as databases.
TEST(ReplaceDatabase, AnExistingRollbackTargetFailsTheRestore) {
  base::testing::TempDir dir;
  const fs::path d = dir.path();
  std::ofstream(d / "wrenmoor.db") << "old";
  std::ofstream(d / "backup") << "old";
  std::ofstream(d / "ready") << "new";
  // The rollback's copy goes to the ready path plus ".rollback" and is created exclusively, so
  // this file makes its open fail.
  std::ofstream(d / "ready.rollback") << "in the way";
  // The defaults carry no logger, so this also runs the rollback with a null one.
  ReplacementOperations ops = DefaultReplacementOperations();
  auto calls = std::make_shared<int>(0);
  ops.sync = [calls](int fd) { return ++*calls == 2 ? base::Error::New("flush failed") : SyncDirectory(fd); };
  auto err = ReplaceDatabase((d / "ready").string(), (d / "wrenmoor.db").string(), (d / "backup").string(), ops);
  EXPECT_TRUE(err.Is(ErrRecoveryRequired));
  EXPECT_TRUE(err.message().starts_with("flush failed\n恢复原数据库失败，保留备份供手动回滚: open ")) << err.message();
  // The rename had already happened and the restore failed, so the new content stays under the
  // live name.
  EXPECT_EQ(Bytes(d / "wrenmoor.db"), "new");
}

}  // namespace
}  // namespace wrenmoor::migrate
