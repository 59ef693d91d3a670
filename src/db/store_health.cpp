#include "db/store_health.h"

#include <sqlite3.h>

#include "base/files.h"
#include "base/log.h"
#include "base/sprintf.h"
#include "db/errors.h"

namespace wrenmoor::db {

namespace {

// SQLite's own threshold for checkpointing after a commit; a WAL hook of
// ours replaces the built-in one, so it checkpoints as that one would.
constexpr int kAutoCheckpointPages = 1000;

int RefuseCommitWhenDamaged(void* health) { return static_cast<StoreHealth*>(health)->damaged() ? 1 : 0; }

int NoteCommit(void* health, sqlite3* db, const char* name, int pages) {
  static_cast<StoreHealth*>(health)->Committed();
  if (pages >= kAutoCheckpointPages)
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

}  // namespace

void StoreHealth::FileFailed(const base::Error& err) {
  if (err.Is(base::ErrNoSpace)) {
    if (!disk_full_.exchange(true)) base::log::Error(base::Sprintf("数据目录所在磁盘已满: %v", err));
    return;
  }
  if (!err.Is(ErrDatabaseDamaged) || damaged_.exchange(true)) return;
  base::log::Error(base::Sprintf("数据库文件已损坏，已停止写入：%s", path_), {{"error", err.message()}});
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(handler_mu_);
    handler = on_damaged_;
  }
  if (handler) handler(path_);
}

base::Error StoreHealth::CommitRefused() { return damaged() ? DamageError() : base::Error(); }

void StoreHealth::Committed() {
  if (disk_full_.exchange(false)) base::log::Info("数据目录所在磁盘恢复可写");
}

base::Error StoreHealth::DamageError() const {
  return base::Error::Wrapping(ErrDatabaseDamaged.message() + "：" + path_, {ErrDatabaseDamaged});
}

void StoreHealth::OnDamaged(std::function<void(const std::string& path)> handler) {
  std::lock_guard lock(handler_mu_);
  on_damaged_ = std::move(handler);
}

void StoreHealth::Watch(Conn& conn) {
  conn.Watch(this);
  sqlite3_commit_hook(conn.raw(), RefuseCommitWhenDamaged, this);
  sqlite3_wal_hook(conn.raw(), NoteCommit, this);
}

}  // namespace wrenmoor::db
