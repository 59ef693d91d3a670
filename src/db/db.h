// The one database handle of the application.
//
// DB owns a pool of at most 4 SQLite connections to wrenmoor.db in the data
// directory; every connection has the store's pragmas before first use. The
// handle offers the pool's own operations, transactions and the settings
// store. The schema step lives in migrate.h; each repository is a small type
// of its own over the handle (profiles.h, extensions.h, groups.h,
// proxies.h, subscriptions.h, traffic_sessions.h) that runs its statements
// on a pooled connection (WithConn) or inside a transaction (InTx /
// InImmediateTx).
//
// Threads:
//   - DB is made once per process and shared by every thread: all its
//     methods may be called from any thread at the same time, except Close,
//     which runs once no other call is in progress. Connections, turns and
//     the pool's counters are guarded inside (pool.h).
//   - A repository value (Profiles, Groups, ...) holds only a reference to
//     the handle; it is as shareable as the handle itself and cheap to make
//     where it is needed. It must not outlive the handle.
//   - PooledConn, Tx, WriteTurn, Conn and Stmt belong to one thread at a
//     time: one thread uses a borrowed connection or an open transaction
//     until it gives it back; it may hand it to another thread in between,
//     never use it from two at once.
//   - The records (Profile, Proxy, ...) are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "db/errors.h"
#include "db/sqlite.h"

namespace wrenmoor::base {
class FileLock;
}  // namespace wrenmoor::base

namespace wrenmoor::db {

// File name of the database inside the data directory.
inline constexpr std::string_view kDatabaseFileName = "wrenmoor.db";
// Beside the database from an Open until the last handle's clean Close,
// locked (shared) by every open handle: found by an Open with no holder, it
// tells that the program before ended without closing the store (a crash, a
// kill, a power cut, or damage met while it ran), and the file is checked
// before it is used.
inline constexpr std::string_view kOpenMarkerFileName = "wrenmoor.db-open";

// Waiting rules of the handle. The defaults are the store's; tests shorten
// them.
struct Options {
  // How long a connection waits for a lock held by another connection.
  std::chrono::milliseconds busy_timeout{5000};
  // How long Open waits for the database to report WAL mode while it is busy.
  std::chrono::milliseconds wal_wait{5000};
};

class Pool;
class StoreHealth;

// A connection borrowed from the pool; it goes back when this is destroyed
// (an open transaction left on it is rolled back first).
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(PooledConn&&) noexcept;
  PooledConn& operator=(PooledConn&&) noexcept;
  ~PooledConn();

  explicit operator bool() const { return conn_ != nullptr; }
  Conn& conn() { return *conn_; }
  Conn* operator->() { return conn_.get(); }
  Conn& operator*() { return *conn_; }
  void Release();

 private:
  friend class Pool;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

class WriteGate;

// A handle's turn at taking the database write lock with BEGIN IMMEDIATE:
// one caller at a time holds it, so callers waiting for the write lock wait
// here without holding a pooled connection. Released when destroyed.
class WriteTurn {
 public:
  WriteTurn() = default;
  WriteTurn(WriteTurn&& other) noexcept : gate_(std::move(other.gate_)) {}
  WriteTurn& operator=(WriteTurn&& other) noexcept;
  ~WriteTurn() { Release(); }
  void Release();

 private:
  friend class DB;
  explicit WriteTurn(std::shared_ptr<WriteGate> gate) : gate_(std::move(gate)) {}
  std::shared_ptr<WriteGate> gate_;
};

// A transaction on one pooled connection; rolled back when destroyed
// without Commit.
class Tx {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept = default;
  ~Tx();

  Conn& conn() { return lease_.conn(); }
  Conn* operator->() { return &lease_.conn(); }

  base::Error Commit();
  base::Error Rollback();

 private:
  friend class DB;
  explicit Tx(PooledConn lease, WriteTurn turn = {}) : turn_(std::move(turn)), lease_(std::move(lease)) {}
  WriteTurn turn_;  // destroyed after the connection went back
  PooledConn lease_;
  bool done_ = false;
};

struct PoolStats {
  int max_open = 0;
  int open = 0;
  int in_use = 0;
  int idle = 0;
  std::int64_t wait_count = 0;
};

class DB {
 public:
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Opens or creates wrenmoor.db in data_dir at schema version 27, verifies
  // it and resets stale profile states. An existing non-empty file that is
  // not a complete schema 27 is refused untouched, and so is one that fails
  // SQLite's quick check after an unclean end (see kOpenMarkerFileName).
  //
  // Once SQLite reports the file damaged, on any connection at any time,
  // the handle writes nothing more: every later call fails with an error
  // wrapping ErrDatabaseDamaged, and no write still under way commits.
  static base::Result<std::unique_ptr<DB>> Open(const std::string& data_dir, const Options& options = {});

  // Everything of Open up to the configured pool: schema guard, data
  // directory, file modes, pool, WAL. For Open and the repair.
  static base::Result<std::unique_ptr<DB>> OpenConnection(const std::string& data_dir, const Options& options = {});

  // An existing database file opened read-only on a single connection, for
  // reading a database that is not the data directory's (nothing is
  // verified or written; the repositories' reads work on it).
  static base::Result<std::unique_ptr<DB>> OpenReadOnly(const std::string& db_path, const Options& options = {});

  // ---- the pool's own operations -------------------------------------------

  // One dedicated connection until the returned value is destroyed.
  base::Result<PooledConn> Connection();
  // "BEGIN" on a pooled connection.
  base::Result<Tx> Begin();
  // "BEGIN IMMEDIATE" on a dedicated connection: the write lock is held from
  // the start. Callers of one handle take turns before they borrow the
  // connection; a turn not given within the busy timeout fails with
  // SQLite's busy error.
  base::Result<Tx> BeginImmediate();

  // Runs fn(Conn&) on a pooled connection. fn returns base::Error or
  // base::Result<T>; so does WithConn.
  template <class F>
  auto WithConn(F&& fn) -> std::invoke_result_t<F, Conn&> {
    using R = std::invoke_result_t<F, Conn&>;
    auto lease = Connection();
    if (!lease) return base::FailAs<R>(lease.error());
    return fn(lease->conn());
  }

  // Runs fn(Tx&) inside a transaction that commits when fn succeeds and
  // rolls back otherwise. A commit failure is returned unchanged.
  template <class F>
  auto InTx(F&& fn) -> std::invoke_result_t<F, Tx&> {
    return RunTx(Begin(), std::forward<F>(fn));
  }
  template <class F>
  auto InImmediateTx(F&& fn) -> std::invoke_result_t<F, Tx&> {
    return RunTx(BeginImmediate(), std::forward<F>(fn));
  }

  // Executes one statement on a pooled connection.
  template <class... Args>
  base::Error Exec(std::string_view sql, const Args&... args) {
    return WithConn([&](Conn& c) { return c.Exec(sql, args...); });
  }

  // The first column of the first row (nullopt for no row or NULL).
  template <class... Args>
  base::Result<std::optional<std::int64_t>> QueryInt64(std::string_view sql, const Args&... args) {
    return WithConn([&](Conn& c) { return c.QueryInt64(sql, args...); });
  }
  template <class... Args>
  base::Result<std::optional<std::string>> QueryText(std::string_view sql, const Args&... args) {
    return WithConn([&](Conn& c) { return c.QueryText(sql, args...); });
  }

  base::Error Ping();
  PoolStats Stats() const;
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  // Closes idle connections now and the borrowed ones when they come back.
  base::Error Close();

  // The database file path.
  const std::string& path() const { return path_; }

  // Called once, on the thread that met it, when SQLite first reports the
  // file damaged; with the file's path. Replaces an earlier handler.
  void OnDamaged(std::function<void(const std::string& path)> handler);

  // A number that moves whenever a write to the database is committed,
  // through this handle or by another program. Taken before a read: while
  // it stays the same, nothing was committed since, and the read saw the
  // database as it still is. A commit under way when it is taken moves it
  // once it ends.
  base::Result<std::int64_t> DataVersion();

  // The turn BeginImmediate takes, for callers that begin their write
  // transaction on a connection of their own; busy after the busy timeout.
  base::Result<WriteTurn> TakeWriteTurn();

  // ---- settings store --------------------------------------------------------

  // The stored value; an absent key gives "" and no error.
  base::Result<std::string> GetSetting(std::string_view key);
  // Inserts the key or replaces its value.
  base::Error SetSetting(std::string_view key, std::string_view value);

 private:
  DB(std::string path, std::shared_ptr<Pool> pool, const Options& options, std::shared_ptr<StoreHealth> health);
  // OpenConnection, with SQLite's quick check of an existing file first
  // when asked.
  static base::Result<std::unique_ptr<DB>> OpenChecked(const std::string& data_dir, const Options& options,
                                                       bool quick_check);

  template <class F>
  auto RunTx(base::Result<Tx> tx, F&& fn) -> std::invoke_result_t<F, Tx&> {
    using R = std::invoke_result_t<F, Tx&>;
    if (!tx) return base::FailAs<R>(tx.error());
    R result = fn(*tx);
    if (base::Failed(result)) return result;  // ~Tx rolls back
    if (auto err = tx->Commit(); !err.ok()) return base::FailAs<R>(err);
    return result;
  }

  std::string path_;
  std::shared_ptr<Pool> pool_;
  Options options_;
  std::shared_ptr<WriteGate> write_gate_;
  // Null for a read-only handle.
  std::shared_ptr<StoreHealth> health_;
  // Held by every handle that Open made, shared, from the open until Close:
  // a marker nobody holds was left by a handle that never closed.
  std::unique_ptr<base::FileLock> open_lock_;

  // A connection of its own that reads nothing but the data version, so
  // that every commit is another connection's to it.
  struct VersionWatch;
  std::unique_ptr<VersionWatch> version_watch_;
};

}  // namespace wrenmoor::db
