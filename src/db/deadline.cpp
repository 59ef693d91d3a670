#include "db/deadline.h"

#include <sqlite3.h>

#include <utility>

namespace wrenmoor::db {

namespace {
constexpr int kProgressSteps = 1000;
}  // namespace

ConnDeadline::ConnDeadline(Conn& conn, base::Context::Ptr ctx) : conn_(conn), ctx_(std::move(ctx)) {
  if (conn_.raw() != nullptr && ctx_ != nullptr) sqlite3_progress_handler(conn_.raw(), kProgressSteps, &Progress, this);
}

ConnDeadline::~ConnDeadline() {
  if (conn_.raw() != nullptr && ctx_ != nullptr) sqlite3_progress_handler(conn_.raw(), 0, nullptr, nullptr);
}

int ConnDeadline::Progress(void* self) { return static_cast<ConnDeadline*>(self)->ctx_->Done() ? 1 : 0; }

base::Error ConnDeadline::Check(const base::Error& err) const {
  if (err.ok() || ctx_ == nullptr || (SqliteCode(err) & 0xff) != SQLITE_INTERRUPT) return err;
  if (auto done = ctx_->Err()) return done;
  return err;
}

}  // namespace wrenmoor::db
