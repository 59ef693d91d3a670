#include "db/pool.h"

namespace wrenmoor::db {

PooledConn::PooledConn(PooledConn&& other) noexcept : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)) {}

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConn::~PooledConn() { Release(); }

void PooledConn::Release() {
  if (conn_ && pool_) pool_->Return(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

base::Result<PooledConn> Pool::Acquire() {
  std::unique_lock lock(mu_);
  bool counted = false;
  for (;;) {
    if (closed_) return base::Fail(ErrPoolClosed);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return PooledConn(shared_from_this(), std::move(conn));
    }
    if (max_open_ <= 0 || open_ < max_open_) break;
    if (!counted) {
      ++wait_count_;
      counted = true;
    }
    cv_.wait(lock);
  }
  ++open_;  // reserve the slot while opening without the lock
  lock.unlock();
  auto conn = factory_();
  if (!conn) {
    lock.lock();
    --open_;
    cv_.notify_one();
    return base::Fail(conn.error());
  }
  return PooledConn(shared_from_this(), std::make_unique<Conn>(std::move(*conn)));
}

void Pool::Return(std::unique_ptr<Conn> conn) {
  if (!conn->Autocommit()) (void)conn->ExecScript("ROLLBACK");
  std::unique_lock lock(mu_);
  bool keep = !closed_ && conn->Autocommit() && static_cast<int>(idle_.size()) < max_idle_ &&
              (max_open_ <= 0 || open_ <= max_open_);
  if (keep) {
    idle_.push_back(std::move(conn));
    cv_.notify_one();
    return;
  }
  --open_;
  cv_.notify_one();
  lock.unlock();
  (void)conn->Close();
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats s;
  s.max_open = max_open_;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.in_use = open_ - s.idle;
  s.wait_count = wait_count_;
  return s;
}

void Pool::SetMaxOpen(int n) {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lock(mu_);
    max_open_ = n;
    if (n > 0 && max_idle_ > n) max_idle_ = n;
    while (!idle_.empty() && n > 0 && open_ > n) {
      drop.push_back(std::move(idle_.back()));
      idle_.pop_back();
      --open_;
    }
    cv_.notify_all();
  }
  for (auto& c : drop) (void)c->Close();
}

void Pool::SetMaxIdle(int n) {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lock(mu_);
    max_idle_ = n < 0 ? 0 : n;
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    while (static_cast<int>(idle_.size()) > max_idle_) {
      drop.push_back(std::move(idle_.back()));
      idle_.pop_back();
      --open_;
    }
  }
  for (auto& c : drop) (void)c->Close();
}

base::Error Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    drop.swap(idle_);
    open_ -= static_cast<int>(drop.size());
    cv_.notify_all();
  }
  std::vector<base::Error> errs;
  for (auto& c : drop) errs.push_back(c->Close());
  return base::Join(std::move(errs));
}

}  // namespace wrenmoor::db
