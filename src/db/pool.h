// The connection pool behind DB (internal to the store). All its methods
// may be called from any thread; its state is guarded by one mutex.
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
  // Set at construction and never changed; called without mu_ held, so
  // several connections may be opening at once.
  const Factory factory_;

  // Guards every member below it. Held only to look at or change them,
  // never while a connection is opened, used or closed.
  mutable std::mutex mu_;
  // Notified under mu_ whenever a connection comes back, a slot frees or
  // the limits change; Acquire waits on it while max_open_ are out.
  std::condition_variable cv_;
  // Guarded by mu_: connections ready for the next Acquire.
  std::vector<std::unique_ptr<Conn>> idle_;
  // Guarded by mu_: idle + borrowed + being opened.
  int open_ = 0;
  // Guarded by mu_: the limits (0 or less: no limit on open connections).
  int max_open_;
  int max_idle_;
  // Guarded by mu_: how many Acquire calls had to wait.
  std::int64_t wait_count_ = 0;
  // Guarded by mu_: set once by Close; afterwards Acquire fails.
  bool closed_ = false;
};

inline const base::Error ErrPoolClosed = base::Error::New("sql: database is closed");

}  // namespace wrenmoor::db
