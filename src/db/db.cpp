#include "db/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/store_health.h"
#include "sqliteuri/uri.h"

namespace wrenmoor::db {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxConns = 4;

std::string JoinPath(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / fs::path(name)).string();
}

// Gives path mode 0600 by its name; creates it (empty, 0600) when `create` is
// set and it is missing. Nothing here opens the file: a connection of this
// process may hold record locks on it, and the kernel drops all of them when
// the process closes any descriptor of that file.
base::Error SecureFile(const std::string& path, bool create) {
  if (create && ::mknod(path.c_str(), S_IFREG | base::kFileMode, 0) != 0 && errno != EEXIST) {
    return base::PathError("create", path, errno);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && !create) return {};
    return base::PathError("stat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return base::PathError("chmod", path, EINVAL);
  if ((st.st_mode & 07777) != base::kFileMode && ::chmod(path.c_str(), base::kFileMode) != 0) {
    return base::PathError("chmod", path, errno);
  }
  return {};
}

// The database and SQLite's files beside it, all 0600. SQLite creates the
// -wal and -shm files with the mode of the database file, so securing the
// database before the first connection covers them from the start; existing
// ones are corrected here.
base::Error SecureDatabaseFiles(const std::string& db_path) {
  WRENMOOR_RETURN_IF_ERROR(SecureFile(db_path, true));
  WRENMOOR_RETURN_IF_ERROR(SecureFile(db_path + "-wal", false));
  return SecureFile(db_path + "-shm", false);
}

// The data directory, created when missing. It may itself be a symbolic link
// to a directory of the user's (left behind when the user moved the data);
// links on the way below it are refused as everywhere else.
base::Error MakeDataDir(const std::string& data_dir) {
  struct stat st {};
  if (::lstat(data_dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (::stat(data_dir.c_str(), &target) == 0 && S_ISDIR(target.st_mode) && target.st_uid == ::geteuid()) return {};
  }
  return base::MakeDirs(data_dir);
}

// A read-only store is read whole, on its one connection, through a memory
// map instead of a read call for every page. The pool's connections read
// pages into their own small caches: a map of the file in each of them
// would keep every page they ever read resident, once per connection (the
// reads of every row map it for their own time, profiles.cpp).
constexpr const char* kMmapPragma = R"sql(PRAGMA mmap_size = 268435456)sql";

base::Result<Conn> OpenPooledConnection(const std::string& path, const Options& options, StoreHealth& health) {
  auto conn = Conn::OpenFile(path);
  if (!conn) return conn;
  health.Watch(*conn);
  const std::string pragmas[] = {
      R"sql(PRAGMA busy_timeout = )sql" + std::to_string(options.busy_timeout.count()),
      R"sql(PRAGMA journal_mode = WAL)sql",
      R"sql(PRAGMA foreign_keys = ON)sql",
      R"sql(PRAGMA synchronous = NORMAL)sql",
      R"sql(PRAGMA temp_store = MEMORY)sql",
      // Some distributions build SQLite with recursive triggers on; the
      // schema's triggers are written for SQLite's standard default.
      R"sql(PRAGMA recursive_triggers = OFF)sql",
  };
  for (const auto& p : pragmas) {
    if (auto err = conn->ExecScript(p); !err.ok()) return base::Fail(err);
  }
  return conn;
}

}  // namespace

// ---- write turns and Tx ----------------------------------------------------------

class WriteGate {
 public:
  bool Enter(std::chrono::milliseconds wait) { return free_.try_acquire_for(wait); }
  void Leave() { free_.release(); }

 private:
  std::binary_semaphore free_{1};
};

WriteTurn& WriteTurn::operator=(WriteTurn&& other) noexcept {
  if (this != &other) {
    Release();
    gate_ = std::move(other.gate_);
  }
  return *this;
}

void WriteTurn::Release() {
  if (gate_) std::exchange(gate_, nullptr)->Leave();
}

Tx::~Tx() {
  if (!done_ && lease_) (void)Rollback();
}

base::Error Tx::Commit() {
  if (done_ || !lease_) return base::Error::New("sql: transaction has already been committed or rolled back");
  done_ = true;
  auto err = lease_.conn().ExecScript("COMMIT");
  if (!err.ok() && !lease_.conn().Autocommit()) (void)lease_.conn().ExecScript("ROLLBACK");
  lease_.Release();
  turn_.Release();
  return err;
}

base::Error Tx::Rollback() {
  if (done_ || !lease_) return base::Error::New("sql: transaction has already been committed or rolled back");
  done_ = true;
  base::Error err;
  if (!lease_.conn().Autocommit()) err = lease_.conn().ExecScript("ROLLBACK");
  lease_.Release();
  turn_.Release();
  return err;
}

// ---- DB -----------------------------------------------------------------------

struct DB::VersionWatch {
  std::mutex mu;
  Conn conn;  // guarded by mu; closed by Close
};

DB::DB(std::string path, std::shared_ptr<Pool> pool, const Options& options, std::shared_ptr<StoreHealth> health)
    : path_(std::move(path)),
      pool_(std::move(pool)),
      options_(options),
      write_gate_(std::make_shared<WriteGate>()),
      health_(std::move(health)) {}

DB::~DB() { (void)Close(); }

base::Result<std::int64_t> DB::DataVersion() {
  if (!version_watch_) return base::Fail(ErrPoolClosed);
  std::lock_guard lock(version_watch_->mu);
  if (!version_watch_->conn.is_open()) return base::Fail(ErrPoolClosed);
  WRENMOOR_ASSIGN_OR_RETURN(auto version, version_watch_->conn.QueryInt64(R"sql(PRAGMA data_version)sql"));
  return version.value_or(0);
}

base::Result<PooledConn> DB::Connection() {
  if (health_ && health_->damaged()) return base::Fail(health_->DamageError());
  return pool_->Acquire();
}

void DB::OnDamaged(std::function<void(const std::string& path)> handler) {
  if (health_) health_->OnDamaged(std::move(handler));
}

base::Result<WriteTurn> DB::TakeWriteTurn() {
  if (!write_gate_->Enter(options_.busy_timeout)) return base::Fail(SqliteResultError(SQLITE_BUSY));
  return WriteTurn(write_gate_);
}

base::Result<Tx> DB::Begin() {
  WRENMOOR_ASSIGN_OR_RETURN(auto lease, Connection());
  if (auto err = lease.conn().ExecScript("BEGIN"); !err.ok()) return base::Fail(err);
  return Tx(std::move(lease));
}

base::Result<Tx> DB::BeginImmediate() {
  WRENMOOR_ASSIGN_OR_RETURN(auto turn, TakeWriteTurn());
  WRENMOOR_ASSIGN_OR_RETURN(auto lease, Connection());
  if (auto err = lease.conn().ExecScript("BEGIN IMMEDIATE"); !err.ok()) return base::Fail(err);
  return Tx(std::move(lease), std::move(turn));
}

base::Error DB::Ping() {
  return WithConn([](Conn& c) { return c.ExecScript(R"sql(SELECT 1)sql"); });
}

PoolStats DB::Stats() const { return pool_->Stats(); }
void DB::SetMaxOpenConns(int n) { pool_->SetMaxOpen(n); }
void DB::SetMaxIdleConns(int n) { pool_->SetMaxIdle(n); }
base::Error DB::Close() {
  if (version_watch_) {
    std::lock_guard lock(version_watch_->mu);
    (void)version_watch_->conn.Close();
  }
  base::Error err = pool_ ? pool_->Close() : base::Error();
  if (open_lock_) {
    const std::filesystem::path marker = open_lock_->path();
    open_lock_.reset();
    // The last handle to close removes the marker, unless the file was
    // found damaged: the next start checks it then.
    auto last = base::FileLock::TryLock(marker);
    if (last && !(health_ && health_->damaged()) && ::unlink(marker.c_str()) != 0 && errno != ENOENT) {
      err = base::Join({err, base::PathError("remove", marker, errno)});
    }
  }
  return err;
}

namespace {

// Refuses an existing file whose schema is not 27, or that fails the quick
// check when asked for it, before anything is written.
base::Error InspectExistingSchema(const std::string& db_path, bool quick_check) {
  const std::string dir = fs::path(db_path).parent_path().string();
  auto version = quick_check ? InspectSchemaAndQuickCheck(dir) : InspectSchema(dir);
  if (!version) return version.error();
  if (*version == 0) return {};
  return ValidateSchemaVersion(*version, true);
}

}  // namespace

base::Result<std::unique_ptr<DB>> DB::OpenConnection(const std::string& data_dir, const Options& options) {
  return OpenChecked(data_dir, options, false);
}

base::Result<std::unique_ptr<DB>> DB::OpenChecked(const std::string& data_dir, const Options& options,
                                                  bool quick_check) {
  const std::string path = JoinPath(data_dir, kDatabaseFileName);
  if (auto err = InspectExistingSchema(path, quick_check); !err.ok()) return base::Fail(err);
  if (auto err = MakeDataDir(data_dir); !err.ok()) return base::Fail(base::Errorf("create data dir: %w", err));
  if (auto err = SecureDatabaseFiles(path); !err.ok()) {
    return base::Fail(base::Errorf("secure database file: %w", err));
  }

  auto health = std::make_shared<StoreHealth>(path);
  auto pool = std::make_shared<Pool>([path, options, health] { return OpenPooledConnection(path, options, *health); },
                                     kMaxConns, kMaxConns);
  std::unique_ptr<DB> db(new DB(path, pool, options, health));

  const auto deadline = std::chrono::steady_clock::now() + options.wal_wait;
  for (;;) {
    auto mode = db->WithConn([](Conn& c) { return c.QueryText(R"sql(PRAGMA journal_mode)sql"); });
    if (mode && mode->value_or("") == "wal") break;
    if (!mode && IsLockRace(mode.error()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      continue;
    }
    std::string got = mode ? mode->value_or("") : "";
    std::string err_text = mode ? "<nil>" : mode.error().message();
    (void)db->Close();
    base::Error not_wal = base::Errorf("expected WAL journal mode, got %q (err=%v)", got, err_text);
    // WAL mode needs files of its own beside the database: in a directory
    // this user may not write to, that is the cause to name.
    if (::faccessat(AT_FDCWD, data_dir.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS)) {
      return base::Fail(base::Errorf("data directory %s is read-only: %w", data_dir, not_wal));
    }
    return base::Fail(not_wal);
  }

  if (auto err = SecureFile(path, false); !err.ok()) {
    (void)db->Close();
    return base::Fail(base::Errorf("secure database file: %w", err));
  }
  db->SetMaxOpenConns(kMaxConns);
  db->SetMaxIdleConns(kMaxConns);
  auto watch = OpenPooledConnection(path, options, *health);
  if (!watch) {
    (void)db->Close();
    return base::Fail(base::Errorf("open data version connection: %w", watch.error()));
  }
  db->version_watch_ = std::make_unique<VersionWatch>();
  db->version_watch_->conn = std::move(*watch);
  return db;
}

base::Result<std::unique_ptr<DB>> DB::OpenReadOnly(const std::string& db_path, const Options& options) {
  auto factory = [db_path, options]() -> base::Result<Conn> {
    auto conn = Conn::Open(db_path, SQLITE_OPEN_READONLY);
    if (!conn) return conn;
    const std::string pragmas[] = {
        R"sql(PRAGMA busy_timeout = )sql" + std::to_string(options.busy_timeout.count()),
        R"sql(PRAGMA foreign_keys = ON)sql",
        kMmapPragma,
    };
    for (const auto& p : pragmas) {
      if (auto err = conn->ExecScript(p); !err.ok()) return base::Fail(err);
    }
    return conn;
  };
  std::unique_ptr<DB> db(new DB(db_path, std::make_shared<Pool>(factory, 1, 1), options, nullptr));
  if (auto err = db->Ping(); !err.ok()) {
    (void)db->Close();
    return base::Fail(err);
  }
  auto watch = factory();
  if (!watch) {
    (void)db->Close();
    return base::Fail(watch.error());
  }
  db->version_watch_ = std::make_unique<VersionWatch>();
  db->version_watch_->conn = std::move(*watch);
  return db;
}

base::Result<std::unique_ptr<DB>> DB::Open(const std::string& data_dir, const Options& options) {
  // A marker that no open handle holds: the program before ended without
  // closing the store, and the file is checked whole before anything is
  // written.
  const std::string marker = JoinPath(data_dir, kOpenMarkerFileName);
  bool unclean_end = false;
  if (struct stat marker_st{}; ::lstat(marker.c_str(), &marker_st) == 0) {
    auto unheld = base::FileLock::TryLock(marker);
    if (!unheld && !unheld.error().Is(base::ErrLocked)) {
      return base::Fail(base::Errorf("mark database open: %w", unheld.error()));
    }
    unclean_end = unheld.has_value();
  }
  auto db = OpenChecked(data_dir, options, unclean_end);
  if (!db) return db;
  if (auto err = Schema(**db).Migrate(false); !err.ok()) {
    (void)(*db)->Close();
    return base::Fail(base::Errorf("open schema: %w", err));
  }
  if (auto err = (*db)->Exec(R"sql(UPDATE profiles SET status='stopped'
		 WHERE status IN ('running','error'))sql");
      !err.ok()) {
    (void)(*db)->Close();
    return base::Fail(base::Errorf("reset profile status: %w", err));
  }
  // Another opener's or closer's look for holders takes the marker alone
  // for a moment; the shared hold waits that out.
  auto held = base::FileLock::TryLock(marker, base::FileLock::Mode::kShared);
  for (int tries = 0; !held && held.error().Is(base::ErrLocked) && tries < 1000; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    held = base::FileLock::TryLock(marker, base::FileLock::Mode::kShared);
  }
  if (!held) {
    (void)(*db)->Close();
    return base::Fail(base::Errorf("mark database open: %w", held.error()));
  }
  (*db)->open_lock_ = std::make_unique<base::FileLock>(std::move(*held));
  return db;
}

// ---- settings ---------------------------------------------------------------------

base::Result<std::string> DB::GetSetting(std::string_view key) {
  auto value = WithConn([&](Conn& c) { return c.QueryText(R"sql(SELECT value FROM settings WHERE key=?)sql", key); });
  if (!value) return base::Fail(base::Errorf("get setting %q: %w", key, value.error()));
  return value->value_or("");
}

base::Error DB::SetSetting(std::string_view key, std::string_view value) {
  return Exec(
      R"sql(INSERT INTO settings (key, value) VALUES (?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value)sql",
      key, value);
}

}  // namespace wrenmoor::db
