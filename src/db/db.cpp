#include "db/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "db/pool.h"
#include "sqliteuri/uri.h"

namespace wrenmoor::db {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxConns = 4;

std::string JoinPath(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / fs::path(name)).string();
}

// Gives path mode 0600; creates it (empty, 0600) when `create` is set and it
// is missing. A missing file without `create` is left alone.
base::Error SecureFile(const std::string& path, bool create) {
  int flags = O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, base::kFileMode);
  if (fd < 0) {
    if (errno == ENOENT && !create) return {};
    return base::PathError("open", path, errno);
  }
  struct stat st {};
  base::Error err;
  if (::fstat(fd, &st) != 0) {
    err = base::PathError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = base::PathError("chmod", path, EINVAL);
  } else if ((st.st_mode & 07777) != base::kFileMode && ::fchmod(fd, base::kFileMode) != 0) {
    err = base::PathError("chmod", path, errno);
  }
  ::close(fd);
  return err;
}

// The database and SQLite's files beside it, all 0600. SQLite creates the
// -wal and -shm files with the mode of the database file, so securing the
// database before the first connection covers them from the start; existing
// ones are corrected here.
base::Error SecureDatabaseFiles(const std::string& dbPath) {
  WRENMOOR_RETURN_IF_ERROR(SecureFile(dbPath, true));
  WRENMOOR_RETURN_IF_ERROR(SecureFile(dbPath + "-wal", false));
  return SecureFile(dbPath + "-shm", false);
}

base::Result<Conn> OpenPooledConnection(const std::string& path, const Options& options) {
  auto conn = Conn::OpenFile(path);
  if (!conn) return conn;
  const std::string pragmas[] = {
      "PRAGMA busy_timeout = " + std::to_string(options.busy_timeout.count()),
      "PRAGMA journal_mode = WAL",
      "PRAGMA foreign_keys = ON",
      "PRAGMA synchronous = NORMAL",
      "PRAGMA temp_store = MEMORY",
      // Some distributions build SQLite with recursive triggers on; the
      // schema's triggers are written for SQLite's standard default.
      "PRAGMA recursive_triggers = OFF",
  };
  for (const auto& p : pragmas) {
    if (auto err = conn->ExecScript(p); !err.ok()) return base::Fail(err);
  }
  return conn;
}

// `format` (with one %w) wrapping "<op> <path>: <reason>".
base::Error Errno(std::string_view format, std::string_view op, const std::string& path, int e) {
  return base::Errorf(format, base::PathError(op, path, e));
}

}  // namespace

// ---- Tx -----------------------------------------------------------------------

Tx::~Tx() {
  if (!done_ && lease_) (void)Rollback();
}

base::Error Tx::Commit() {
  if (done_ || !lease_) return base::Error::New("sql: transaction has already been committed or rolled back");
  done_ = true;
  auto err = lease_.conn().ExecScript("COMMIT");
  if (!err.ok() && !lease_.conn().Autocommit()) (void)lease_.conn().ExecScript("ROLLBACK");
  lease_.Release();
  return err;
}

base::Error Tx::Rollback() {
  if (done_ || !lease_) return base::Error::New("sql: transaction has already been committed or rolled back");
  done_ = true;
  base::Error err;
  if (!lease_.conn().Autocommit()) err = lease_.conn().ExecScript("ROLLBACK");
  lease_.Release();
  return err;
}

// ---- DB -----------------------------------------------------------------------

DB::DB(std::string path, std::shared_ptr<Pool> pool) : path_(std::move(path)), pool_(std::move(pool)) {}

DB::~DB() { (void)Close(); }

base::Result<PooledConn> DB::Connection() { return pool_->Acquire(); }

base::Result<Tx> DB::Begin() {
  auto lease = Connection();
  if (!lease) return base::Fail(lease.error());
  if (auto err = lease->conn().ExecScript("BEGIN"); !err.ok()) return base::Fail(err);
  return Tx(std::move(*lease));
}

base::Result<Tx> DB::BeginImmediate() {
  auto lease = Connection();
  if (!lease) return base::Fail(lease.error());
  if (auto err = lease->conn().ExecScript("BEGIN IMMEDIATE"); !err.ok()) return base::Fail(err);
  return Tx(std::move(*lease));
}

base::Error DB::Ping() {
  return WithConn([](Conn& c) { return c.ExecScript("SELECT 1"); });
}

PoolStats DB::Stats() const { return pool_->Stats(); }
void DB::SetMaxOpenConns(int n) { pool_->SetMaxOpen(n); }
void DB::SetMaxIdleConns(int n) { pool_->SetMaxIdle(n); }
base::Error DB::Close() { return pool_ ? pool_->Close() : base::Error(); }

namespace {

// Refuses an existing file whose schema is not 27 before anything is written.
base::Error InspectExistingSchema(const std::string& dbPath) {
  auto version = InspectSchema(fs::path(dbPath).parent_path().string());
  if (!version) return version.error();
  if (*version == 0) return {};
  return ValidateSchemaVersion(*version, true);
}

}  // namespace

base::Result<std::unique_ptr<DB>> DB::OpenConnection(const std::string& dataDir, const Options& options) {
  const std::string path = JoinPath(dataDir, kDatabaseFileName);
  if (auto err = InspectExistingSchema(path); !err.ok()) return base::Fail(err);
  if (auto err = base::MakeDirs(dataDir); !err.ok()) return base::Fail(base::Errorf("create data dir: %w", err));
  if (auto err = SecureDatabaseFiles(path); !err.ok()) {
    return base::Fail(base::Errorf("secure database file: %w", err));
  }

  auto pool =
      std::make_shared<Pool>([path, options] { return OpenPooledConnection(path, options); }, kMaxConns, kMaxConns);
  std::unique_ptr<DB> db(new DB(path, pool));

  const auto deadline = std::chrono::steady_clock::now() + options.wal_wait;
  for (;;) {
    auto mode = db->WithConn([](Conn& c) { return c.QueryText("PRAGMA journal_mode"); });
    if (mode && mode->value_or("") == "wal") break;
    if (!mode && IsLockRace(mode.error()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      continue;
    }
    std::string got = mode ? mode->value_or("") : "";
    std::string errText = mode ? "<nil>" : mode.error().message();
    (void)db->Close();
    return base::Fail(base::Errorf("expected WAL journal mode, got %q (err=%v)", got, errText));
  }

  if (auto err = SecureFile(path, false); !err.ok()) {
    (void)db->Close();
    return base::Fail(base::Errorf("secure database file: %w", err));
  }
  db->SetMaxOpenConns(kMaxConns);
  db->SetMaxIdleConns(kMaxConns);
  return db;
}

base::Result<std::unique_ptr<DB>> DB::Open(const std::string& dataDir, const Options& options) {
  auto db = OpenConnection(dataDir, options);
  if (!db) return db;
  if (auto err = (*db)->Migrate(false); !err.ok()) {
    (void)(*db)->Close();
    return base::Fail(base::Errorf("open schema: %w", err));
  }
  if (auto err = (*db)->Exec("UPDATE profiles SET status='stopped'\n\t\t WHERE status IN ('running','error')");
      !err.ok()) {
    (void)(*db)->Close();
    return base::Fail(base::Errorf("reset profile status: %w", err));
  }
  return db;
}

// ---- settings ---------------------------------------------------------------------

base::Result<std::string> DB::GetSetting(std::string_view key) {
  auto value = WithConn([&](Conn& c) { return c.QueryText("SELECT value FROM settings WHERE key=?", key); });
  if (!value) return base::Fail(base::Errorf("get setting %q: %w", key, value.error()));
  return value->value_or("");
}

base::Error DB::SetSetting(std::string_view key, std::string_view value) {
  return Exec("INSERT INTO settings (key, value) VALUES (?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value", key,
              value);
}

// ---- inspection ---------------------------------------------------------------------

namespace {

// Copies source to a new file destination (exclusive, 0600).
base::Error CopySchemaInspectionFile(const std::string& source, const std::string& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno("read schema inspection source: %w", "open", source, errno);
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::kFileMode);
  if (out < 0) {
    auto err = Errno("create schema inspection copy: %w", "open", destination, errno);
    ::close(in);
    return err;
  }
  base::Error copyErr;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      copyErr = base::PathError("read", source, errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        copyErr = base::PathError("write", destination, errno);
        break;
      }
      off += w;
    }
    if (!copyErr.ok()) break;
  }
  base::Error closeOut = ::close(out) == 0 ? base::Error() : base::PathError("close", destination, errno);
  base::Error closeIn = ::close(in) == 0 ? base::Error() : base::PathError("close", source, errno);
  return base::Join({copyErr, closeOut, closeIn});
}

base::Result<std::int64_t> ReadInspectedVersion(Conn& conn) {
  auto st = conn.Prepare(
      "SELECT COUNT(*), COALESCE(SUM(name='schema_migrations'),0)\n        FROM sqlite_master WHERE type='table' AND "
      "name NOT LIKE 'sqlite_%'");
  base::Result<bool> row = st ? st->Step() : base::Result<bool>(base::Fail(st.error()));
  if (!row) return base::Fail(base::Errorf("inspect existing database tables: %w", row.error()));
  std::int64_t tables = *row ? st->Int64(0) : 0;
  bool marker = *row && st->Int64(1) > 0;
  if (tables == 0) return 0;
  if (!marker) return base::Fail(base::Errorf("%w: missing schema marker", ErrUnsupportedSchema));
  auto version = conn.QueryInt64("SELECT MAX(version) FROM schema_migrations");
  if (!version) return base::Fail(base::Errorf("read existing schema version: %w", version.error()));
  if (version->has_value() && **version > 0) return **version;
  return base::Fail(ValidateSchemaVersion(version->value_or(0), version->has_value()));
}

}  // namespace

base::Result<std::int64_t> InspectSchema(const std::string& dataDir) {
  const std::string path = JoinPath(dataDir, kDatabaseFileName);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return base::Fail(Errno("inspect existing database: %w", "stat", path, errno));
  }
  if (st.st_size == 0) return 0;

  const std::string wal = path + "-wal";
  struct stat wst {};
  bool walPresent = false;
  if (::stat(wal.c_str(), &wst) == 0) {
    walPresent = wst.st_size > 0;
  } else if (errno != ENOENT) {
    return base::Fail(Errno("inspect existing database WAL: %w", "stat", wal, errno));
  }

  std::string tmpDir;
  auto removeTmp = [&]() -> base::Error {
    if (tmpDir.empty()) return {};
    std::error_code ec;
    fs::remove_all(tmpDir, ec);
    if (ec) return base::Error::New("unlinkat " + tmpDir + ": " + ec.message());
    return {};
  };

  std::string uri;
  if (walPresent) {
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "wrenmoor-schema-check-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return base::Fail(Errno("create schema inspection directory: %w", "mkdirtemp", tmpl, errno));
    }
    tmpDir = tmpl;
    const std::string copy = JoinPath(tmpDir, kDatabaseFileName);
    base::Error err = CopySchemaInspectionFile(path, copy);
    if (err.ok()) err = CopySchemaInspectionFile(wal, copy + "-wal");
    if (!err.ok()) return base::Fail(base::Join({err, removeTmp()}));
    uri = sqliteuri::FromPath(copy) + "?mode=ro";
  } else {
    uri = sqliteuri::FromPath(path) + "?mode=ro&immutable=1";
  }

  auto conn = Conn::Open(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) {
    return base::Fail(base::Join({base::Errorf("open schema inspection: %w", conn.error()), removeTmp()}));
  }
  auto version = ReadInspectedVersion(*conn);
  base::Error closeErr = conn->Close();
  base::Error rmErr = removeTmp();
  if (!version) return base::Fail(base::Join({version.error(), closeErr, rmErr}));
  if (!closeErr.ok() || !rmErr.ok()) return base::Fail(base::Join({closeErr, rmErr}));
  return version;
}

}  // namespace wrenmoor::db
