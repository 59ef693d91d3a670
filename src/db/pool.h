// The connection pool behind DB (internal to the store).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "db/db.h"

namespace wrenmoor::db {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // `factory` opens one ready-to-use connection.
  using Factory = std::function<base::Result<Conn>()>;
  Pool(Factory factory, int max_open, int max_idle)
      : factory_(std::move(factory)), max_open_(max_open), max_idle_(max_idle) {}

  // Waits while max_open connections are borrowed.
  base::Result<PooledConn> Acquire();
  void Return(std::unique_ptr<Conn> conn);

  PoolStats Stats() const;
  void SetMaxOpen(int n);
  void SetMaxIdle(int n);
  base::Error Close();

 private:
  Factory factory_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;  // idle + borrowed + being opened
  int max_open_;
  int max_idle_;
  std::int64_t wait_count_ = 0;
  bool closed_ = false;
};

inline const base::Error ErrPoolClosed = base::Error::New("sql: database is closed");

}  // namespace wrenmoor::db
