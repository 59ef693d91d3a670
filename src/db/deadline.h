// Bounds the statements of one connection by a context: while a
// ConnDeadline is in place, a statement still running when the context is
// cancelled or its deadline passes is interrupted (SQLite checks every few
// thousand virtual-machine steps). Waits for another connection's lock stay
// bounded by the busy timeout.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "db/sqlite.h"

namespace wrenmoor::db {

class ConnDeadline {
 public:
  ConnDeadline(Conn& conn, base::Context::Ptr ctx);
  ~ConnDeadline();
  ConnDeadline(const ConnDeadline&) = delete;
  ConnDeadline& operator=(const ConnDeadline&) = delete;

  // The context's error in place of SQLite's interruption when the context
  // is what stopped the statement; `err` unchanged otherwise.
  base::Error Check(const base::Error& err) const;

 private:
  static int Progress(void* self);
  Conn& conn_;
  base::Context::Ptr ctx_;
};

}  // namespace wrenmoor::db
