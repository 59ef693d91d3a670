// A small RAII layer over the SQLite C API.
//
//   Conn   one open database connection (sqlite3*)
//   Stmt   one prepared statement, with bind / step / column helpers
//
// Every failure is a base::Error whose text is SQLite's own message and
// which carries a SqliteError detail with the result codes, so callers can
// recognise busy errors or constraint failures (see IsBusy, SqliteCode).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

struct sqlite3;
struct sqlite3_stmt;

namespace wrenmoor::db {

// The result codes of a failed SQLite call.
struct SqliteError : base::ErrorDetail {
  int code = 0;  // extended result code
  int primary() const { return code & 0xff; }
};

// The extended result code carried by err (0 when it carries none).
int SqliteCode(const base::Error& err);
// True when err carries SQLite's busy result (primary code 5, so the
// extended busy codes count too).
bool IsBusy(const base::Error& err);
// True for the passing failures of connections racing for a lock: busy, and
// SQLite's locking-protocol result, which a connection gets when several
// start up on a WAL database with no WAL file at the same moment.
bool IsLockRace(const base::Error& err);

// The error SQLite reports for a result code, with its text ("database is
// locked" for SQLITE_BUSY) and the code as detail.
base::Error SqliteResultError(int code);

// Told of the failures on a watched connection that say something about the
// file itself: a damaged file (the error wraps ErrDatabaseDamaged) and a full
// disk (it wraps base::ErrNoSpace). Called on the failing thread, with no
// lock of the store held; it must not use the connection.
class ConnWatcher {
 public:
  virtual ~ConnWatcher() = default;
  virtual void FileFailed(const base::Error& err) = 0;
  // A commit refused by the connection's commit hook: the watcher's error
  // for it (the refusal's cause), or none to keep SQLite's own.
  virtual base::Error CommitRefused() = 0;
};

class Conn;

class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1.
  base::Error Bind(int index, std::int64_t value);
  base::Error Bind(int index, int value) { return Bind(index, static_cast<std::int64_t>(value)); }
  base::Error Bind(int index, bool value) { return Bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  base::Error Bind(int index, double value);
  base::Error Bind(int index, std::string_view value);
  base::Error Bind(int index, const char* value) { return Bind(index, std::string_view(value)); }
  base::Error Bind(int index, const std::string& value) { return Bind(index, std::string_view(value)); }
  base::Error Bind(int index, std::nullopt_t);
  // A time point in the long text form ("2006-01-02 15:04:05.5 +0000 UTC").
  base::Error Bind(int index, const base::Time& value);
  base::Error BindBlob(int index, std::string_view bytes);
  template <class T>
  base::Error Bind(int index, const std::optional<T>& value) {
    return value ? Bind(index, *value) : Bind(index, std::nullopt);
  }
  // Binds the arguments to parameters 1, 2, ... in order.
  template <class... Args>
  base::Error BindAll(const Args&... args) {
    int index = 0;
    base::Error err;
    ((err.ok() ? (void)(err = Bind(++index, args)) : (void)0), ...);
    return err;
  }

  // One step: true when a row is available, false when the statement is done.
  base::Result<bool> Step();
  // Steps until done (for statements that return no rows of interest).
  base::Error Run();
  base::Error Reset();

  int ColumnCount() const;
  bool IsNull(int col) const;
  std::int64_t Int64(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  std::optional<std::string> OptText(int col) const;
  std::optional<std::int64_t> OptInt64(int col) const;
  // A DATE/DATETIME/TIMESTAMP value read into a time point; text in none of
  // the stored forms (and NULL) fails.
  base::Result<base::Time> TimeValue(int col) const;
  // The storage class name: "integer", "real", "text", "blob" or "null".
  std::string_view TypeName(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

class Conn {
 public:
  Conn() = default;
  Conn(Conn&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // sqlite3_open_v2 with the given SQLITE_OPEN_* flags; extended result
  // codes are switched on.
  static base::Result<Conn> Open(const std::string& filename, int flags);
  // Read-write, created when absent, no URI parsing.
  static base::Result<Conn> OpenFile(const std::string& path);

  base::Error Close();
  bool is_open() const { return db_ != nullptr; }

  // Reports this connection's file failures to `watcher` until it closes.
  // The watcher must outlive the connection.
  void Watch(ConnWatcher* watcher);

  // Runs one or more statements without parameters.
  base::Error ExecScript(std::string_view sql);

  // One statement; text with a further statement is refused (use
  // ExecScript for several).
  base::Result<Stmt> Prepare(std::string_view sql);

  // Prepares, binds and runs one statement.
  template <class... Args>
  base::Error Exec(std::string_view sql, const Args&... args) {
    auto st = Prepare(sql);
    if (!st) return st.error();
    WRENMOOR_RETURN_IF_ERROR(st->BindAll(args...));
    return st->Run();
  }
  // Prepares and binds a statement whose rows the caller steps through.
  template <class... Args>
  base::Result<Stmt> Query(std::string_view sql, const Args&... args) {
    auto st = Prepare(sql);
    if (!st) return st;
    if (auto err = st->BindAll(args...); !err.ok()) return base::Fail(err);
    return st;
  }
  // The first column of the first row, or nullopt when there is no row.
  template <class... Args>
  base::Result<std::optional<std::int64_t>> QueryInt64(std::string_view sql, const Args&... args) {
    WRENMOOR_ASSIGN_OR_RETURN(auto st, Query(sql, args...));
    return FirstInt64(st);
  }
  template <class... Args>
  base::Result<std::optional<std::string>> QueryText(std::string_view sql, const Args&... args) {
    WRENMOOR_ASSIGN_OR_RETURN(auto st, Query(sql, args...));
    return FirstText(st);
  }

  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  std::int64_t Changes() const;
  std::int64_t LastInsertRowID() const;
  // False while a transaction is open on this connection.
  bool Autocommit() const;

  // The error of the connection's last failed call.
  base::Error LastError() const;

  sqlite3* raw() const { return db_; }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  static base::Result<std::optional<std::int64_t>> FirstInt64(Stmt& st);
  static base::Result<std::optional<std::string>> FirstText(Stmt& st);
  sqlite3* db_ = nullptr;
};

// An error value for an SQLite result code on a connection (db may be null).
base::Error SqliteErrorFrom(sqlite3* db, int rc);

}  // namespace wrenmoor::db
