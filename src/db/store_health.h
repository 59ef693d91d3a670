// What the store's connections have learnt about the database file (internal
// to the store): whether SQLite found it damaged, and whether its disk is
// full. Shared by every connection of one handle; all methods may be called
// from any thread.
//
// Once the file is found damaged the handle lends no connection and no
// connection commits another write, so nothing more is written into it; the
// damage is logged and announced once. A full disk is logged once when it
// fills and once when a write goes through again.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "db/sqlite.h"

namespace wrenmoor::db {

class StoreHealth final : public ConnWatcher {
 public:
  explicit StoreHealth(std::string path) : path_(std::move(path)) {}

  void FileFailed(const base::Error& err) override;
  base::Error CommitRefused() override;

  // A write transaction reached the file.
  void Committed();

  bool damaged() const { return damaged_.load(); }
  // The refusal of every use of a damaged store: ErrDatabaseDamaged with the
  // file's path.
  base::Error DamageError() const;

  // Called once, on the thread that met the damage, with the file's path.
  // Replaces an earlier handler.
  void OnDamaged(std::function<void(const std::string& path)> handler);

  // Installs the commit and WAL hooks on a connection of this store and
  // watches its failures.
  void Watch(Conn& conn);

 private:
  const std::string path_;
  std::atomic<bool> damaged_{false};
  std::atomic<bool> disk_full_{false};
  std::mutex handler_mu_;
  std::function<void(const std::string& path)> on_damaged_;
};

}  // namespace wrenmoor::db
