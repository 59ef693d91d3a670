#include "db/deadline.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/testing/temp_dir.h"
#include "db/db.h"

namespace wrenmoor::db {
namespace {

// Never ends on its own.
constexpr std::string_view kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";

TEST(ConnDeadline, InterruptsAStatementOnlyWhileInPlace) {
  base::testing::TempDir dir;
  auto database = DB::Open(dir.path());
  ASSERT_TRUE(database.has_value()) << database.error().message();
  auto lease = (*database)->Connection();
  ASSERT_TRUE(lease.has_value());
  Conn& conn = lease->conn();

  auto cancelled = base::Context::WithCancel(base::Context::Background());
  struct Case {
    std::string name;
    base::Context::Ptr ctx;
    base::Error want;
  } cases[] = {
      {"deadline", base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50)),
       base::ErrDeadlineExceeded},
      {"cancelled", cancelled, base::ErrCanceled},
  };
  cancelled->Cancel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnDeadline deadline(conn, c.ctx);
    auto got = conn.QueryInt64(kEndless);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(deadline.Check(got.error()) == c.want) << got.error().message();
  }
  // Without one the connection is as before, and other errors pass unchanged.
  EXPECT_EQ(conn.QueryInt64("SELECT 7").value_or(std::nullopt), 7);
  ConnDeadline deadline(conn, cancelled);
  const base::Error other = base::Error::New("other");
  EXPECT_TRUE(deadline.Check(other) == other);
}

}  // namespace
}  // namespace wrenmoor::db
