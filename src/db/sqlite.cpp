#include "db/sqlite.h"

#include <sqlite3.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "base/files.h"
#include "db/errors.h"

namespace wrenmoor::db {

namespace {

// The watched connections. Looked up only for the failures a watcher is
// told of, which are rare.
std::mutex watched_mu;
std::unordered_map<sqlite3*, ConnWatcher*>& Watched() {
  static auto* watched = new std::unordered_map<sqlite3*, ConnWatcher*>();
  return *watched;
}

ConnWatcher* WatcherOf(sqlite3* db) {
  if (db == nullptr) return nullptr;
  std::lock_guard lock(watched_mu);
  auto it = Watched().find(db);
  return it == Watched().end() ? nullptr : it->second;
}

base::Error FileError(sqlite3* db, base::Error err) {
  if (ConnWatcher* watcher = WatcherOf(db)) watcher->FileFailed(err);
  return err;
}

}  // namespace

base::Error SqliteErrorFrom(sqlite3* db, int rc) {
  auto detail = std::make_shared<SqliteError>();
  detail->code = rc;
  std::string text;
  bool same = db != nullptr && sqlite3_extended_errcode(db) == rc;
  if (same) {
    text = sqlite3_errmsg(db);
  } else {
    text = sqlite3_errstr(rc);
  }
  // A full disk shows as SQLITE_FULL, or as an I/O error whose system
  // error is ENOSPC.
  const int system_errno = same ? sqlite3_system_errno(db) : 0;
  if ((rc & 0xff) == SQLITE_FULL ||
      ((rc & 0xff) == SQLITE_IOERR && (system_errno == ENOSPC || system_errno == EDQUOT))) {
    return FileError(db, base::Error::Wrapping(std::move(text), {base::ErrNoSpace}, std::move(detail)));
  }
  if ((rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB) {
    return FileError(db, base::Error::Wrapping(std::move(text), {ErrDatabaseDamaged}, std::move(detail)));
  }
  if (rc == SQLITE_CONSTRAINT_COMMITHOOK) {
    if (ConnWatcher* watcher = WatcherOf(db)) {
      if (base::Error refused = watcher->CommitRefused()) return refused;
    }
  }
  return base::Error::WithDetail(std::move(text), std::move(detail));
}

base::Error SqliteResultError(int code) { return SqliteErrorFrom(nullptr, code); }

int SqliteCode(const base::Error& err) {
  const auto* d = err.As<SqliteError>();
  return d ? d->code : 0;
}

bool IsBusy(const base::Error& err) { return (SqliteCode(err) & 0xff) == SQLITE_BUSY; }

bool IsLockRace(const base::Error& err) { return IsBusy(err) || (SqliteCode(err) & 0xff) == SQLITE_PROTOCOL; }

// ---- Stmt -------------------------------------------------------------------

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

namespace {
base::Error Check(sqlite3* db, int rc) { return rc == SQLITE_OK ? base::Error() : SqliteErrorFrom(db, rc); }
}  // namespace

base::Error Stmt::Bind(int index, std::int64_t value) { return Check(db_, sqlite3_bind_int64(stmt_, index, value)); }

base::Error Stmt::Bind(int index, double value) { return Check(db_, sqlite3_bind_double(stmt_, index, value)); }

base::Error Stmt::Bind(int index, std::string_view value) {
  return Check(db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

base::Error Stmt::Bind(int index, std::nullopt_t) { return Check(db_, sqlite3_bind_null(stmt_, index)); }

base::Error Stmt::Bind(int index, const base::Time& value) { return Bind(index, base::FormatSQLite(value)); }

base::Error Stmt::BindBlob(int index, std::string_view bytes) {
  return Check(db_, sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

base::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(SqliteErrorFrom(db_, rc));
}

base::Error Stmt::Run() {
  for (;;) {
    auto more = Step();
    if (!more) return more.error();
    if (!*more) return {};
  }
}

base::Error Stmt::Reset() {
  sqlite3_clear_bindings(stmt_);
  return Check(db_, sqlite3_reset(stmt_));
}

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }
bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Stmt::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::optional<std::int64_t> Stmt::OptInt64(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int64(col);
}

base::Result<base::Time> Stmt::TimeValue(int col) const { return base::ParseSQLite(Text(col)); }

std::string_view Stmt::TypeName(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

// ---- Conn -------------------------------------------------------------------

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    (void)Close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Conn::~Conn() { (void)Close(); }

base::Result<Conn> Conn::Open(const std::string& filename, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    auto err = SqliteErrorFrom(raw, raw ? sqlite3_extended_errcode(raw) : rc);
    sqlite3_close_v2(raw);
    return base::Fail(err);
  }
  sqlite3_extended_result_codes(raw, 1);
  return Conn(raw);
}

base::Result<Conn> Conn::OpenFile(const std::string& path) {
  // SQLite may be built to read any name beginning with "file:" as a URI;
  // a plain relative path of that shape must still name the file.
  std::string name = path.starts_with("file:") ? "./" + path : path;
  return Open(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

void Conn::Watch(ConnWatcher* watcher) {
  std::lock_guard lock(watched_mu);
  Watched()[db_] = watcher;
}

base::Error Conn::Close() {
  if (!db_) return {};
  sqlite3* db = std::exchange(db_, nullptr);
  {
    std::lock_guard lock(watched_mu);
    Watched().erase(db);
  }
  // Statements still alive are finalized by their owners; close_v2 defers
  // the real close until then.
  int rc = sqlite3_close_v2(db);
  return rc == SQLITE_OK ? base::Error() : SqliteErrorFrom(nullptr, rc);
}

base::Error Conn::ExecScript(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  sqlite3_free(msg);
  return Check(db_, rc == SQLITE_OK ? rc : sqlite3_extended_errcode(db_));
}

base::Result<Stmt> Conn::Prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) return base::Fail(SqliteErrorFrom(db_, sqlite3_extended_errcode(db_)));
  Stmt stmt(st, db_);
  // One statement only: text after it would silently never run.
  for (const char* end = sql.data() + sql.size(); tail && tail < end; ++tail) {
    if (*tail != ';' && !std::isspace(static_cast<unsigned char>(*tail))) {
      return base::Fail(base::Error::New("sql: more than one statement in a prepared statement"));
    }
  }
  return stmt;
}

base::Result<std::optional<std::int64_t>> Conn::FirstInt64(Stmt& st) {
  auto row = st.Step();
  if (!row) return base::Fail(row.error());
  if (!*row) return std::optional<std::int64_t>();
  return st.OptInt64(0);
}

base::Result<std::optional<std::string>> Conn::FirstText(Stmt& st) {
  auto row = st.Step();
  if (!row) return base::Fail(row.error());
  if (!*row) return std::optional<std::string>();
  return st.OptText(0);
}

std::int64_t Conn::Changes() const { return sqlite3_changes64(db_); }
std::int64_t Conn::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }
bool Conn::Autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

base::Error Conn::LastError() const { return SqliteErrorFrom(db_, sqlite3_extended_errcode(db_)); }

}  // namespace wrenmoor::db
