#include "db/db.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/migrate.h"
#include "db/testing/store_fixture.h"
#include "db/testing/testutil.h"

namespace wrenmoor::db {
namespace {

using DBTest = testing::StoreTest;
using testing::TempDir;

TEST(Open, CreatesSchema27) {
  TempDir dir;
  auto db = DB::Open(dir.path());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto counts = (*db)->WithConn([](Conn& c) -> base::Result<std::array<std::int64_t, 4>> {
    std::array<std::int64_t, 4> out{};
    const char* queries[] = {
        "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'",
        "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND sql IS NOT NULL",
        "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger'",
        "SELECT COUNT(*) FROM schema_migrations WHERE version=27",
    };
    for (int i = 0; i < 4; ++i) {
      auto n = c.QueryInt64(queries[i]);
      if (!n) return base::Fail(n.error());
      out[i] = n->value_or(-1);
    }
    return out;
  });
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  EXPECT_EQ((*counts)[0], 14);
  EXPECT_EQ((*counts)[1], 15);
  EXPECT_EQ((*counts)[2], 5);
  EXPECT_EQ((*counts)[3], 1);
  ASSERT_TRUE((*db)->Close().ok());

  auto again = DB::Open(dir.path());
  ASSERT_TRUE(again.has_value()) << again.error().message();
}

// The data version stays while the store is only read and moves with every
// commit: a transaction, a single write through the handle, and a write by
// another connection to the file; a transaction that rolls back leaves it.
TEST_F(DBTest, DataVersionMovesWithEveryCommitAndOnlyThen) {
  auto version = [&] {
    auto v = db_->DataVersion();
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return v.value_or(-1);
  };
  const std::int64_t start = version();
  ASSERT_TRUE(db_->QueryInt64("SELECT COUNT(*) FROM profiles").has_value());
  ASSERT_TRUE(db_->InTx([](Tx& tx) -> base::Error {
                   auto n = tx->QueryInt64("SELECT COUNT(*) FROM settings");
                   return n ? base::Error() : n.error();
                 })
                  .ok());
  EXPECT_EQ(version(), start);

  ASSERT_TRUE(db_->SetSetting("k", "1").ok());
  const std::int64_t after_write = version();
  EXPECT_NE(after_write, start);
  EXPECT_EQ(version(), after_write);

  ASSERT_TRUE(db_->InTx([](Tx& tx) { return tx->Exec("INSERT INTO settings (key, value) VALUES ('a','b')"); }).ok());
  const std::int64_t after_tx = version();
  EXPECT_NE(after_tx, after_write);

  EXPECT_FALSE(db_->InTx([](Tx& tx) -> base::Error {
                    WRENMOOR_RETURN_IF_ERROR(tx->Exec("INSERT INTO settings (key, value) VALUES ('c','d')"));
                    return base::Error::New("undo");
                  })
                   .ok());
  EXPECT_EQ(version(), after_tx);

  auto other = Conn::OpenFile(db_->path());
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->ExecScript("UPDATE settings SET value='2' WHERE key='k'").ok());
  EXPECT_NE(version(), after_tx);
  ASSERT_TRUE(other->Close().ok());
}

TEST_F(DBTest, SettingsAbsentThenReplaced) {
  auto v = db_->GetSetting("api_port");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "");
  ASSERT_TRUE(db_->SetSetting("api_port", "1").ok());
  ASSERT_TRUE(db_->SetSetting("api_port", "2").ok());
  EXPECT_EQ(db_->GetSetting("api_port").value_or("?"), "2");
  auto rows = db_->WithConn([](Conn& c) { return c.QueryInt64("SELECT COUNT(*) FROM settings"); });
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->value_or(0), 1);
}

TEST_F(DBTest, TransactionsCommitOnSuccessRollbackOnError) {
  auto failure = base::Error::New("stop");
  auto err = db_->InTx([&](Tx& tx) -> base::Error {
    WRENMOOR_RETURN_IF_ERROR(tx->Exec("INSERT INTO settings (key, value) VALUES ('a','1')"));
    return failure;
  });
  EXPECT_TRUE(err.Is(failure));
  EXPECT_EQ(db_->GetSetting("a").value_or("?"), "");

  auto n = db_->InImmediateTx([&](Tx& tx) -> base::Result<std::int64_t> {
    if (auto e = tx->Exec("INSERT INTO settings (key, value) VALUES ('a','2')"); !e.ok()) return base::Fail(e);
    return tx->Changes();
  });
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(db_->GetSetting("a").value_or("?"), "2");
}

// Time points go in as the long text form and come back from DATETIME
// columns, the column defaults included.
TEST_F(DBTest, StatementsTimeColumns) {
  const auto started = base::Time::Date(2024, 5, 6, 7, 8, 9, 120000000);
  const auto stopped = base::Time::Date(2024, 5, 6, 9, 8, 9, 0, 8 * 3600, "CST");
  auto err = db_->InTx([&](Tx& tx) -> base::Error {
    WRENMOOR_RETURN_IF_ERROR(tx->Exec("INSERT INTO profiles (id, name, kernel_family) VALUES ('p', 'P', 'k')"));
    return tx->Exec("INSERT INTO traffic_sessions (id, profile_id, started_at, stopped_at) VALUES ('t', 'p', ?, ?)",
                    started, stopped);
  });
  ASSERT_TRUE(err.ok()) << err.message();

  auto got = db_->WithConn([](Conn& c) -> base::Result<std::array<base::Time, 3>> {
    auto st = c.Query(
        "SELECT s.started_at, s.stopped_at, p.created_at FROM traffic_sessions s JOIN profiles p ON p.id = s.profile_id");
    if (!st) return base::Fail(st.error());
    auto row = st->Step();
    if (!row) return base::Fail(row.error());
    std::array<base::Time, 3> out;
    for (int i = 0; i < 3; ++i) {
      auto t = st->TimeValue(i);
      if (!t) return base::Fail(t.error());
      out[static_cast<std::size_t>(i)] = *t;
    }
    return out;
  });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)[0], started);
  EXPECT_EQ((*got)[1], stopped);
  EXPECT_FALSE((*got)[2].IsZero());
  EXPECT_LE(((*got)[2].Sub(base::Time::Now())).count(), 0) << "created_at lies in the future";
}

// A data directory whose relative name looks like a URI is still a plain path.
TEST(Open, RelativeDirectoryNamedLikeURI) {
  testing::TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    auto db = DB::Open("file:data");
    ASSERT_TRUE(db.has_value()) << db.error().message();
    EXPECT_TRUE((*db)->SetSetting("k", "v").ok());
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "file:data/wrenmoor.db"));
  EXPECT_EQ(InspectSchema("file:data").value_or(-1), 27);
  std::filesystem::current_path(old);
}

// Every pooled connection has the store's settings, not only the first.
TEST_F(DBTest, OpenConnectionSettingsOnEveryConnection) {
  std::vector<PooledConn> conns;
  for (int i = 0; i < 4; ++i) {
    auto c = db_->Connection();
    ASSERT_TRUE(c.has_value()) << c.error().message();
    conns.push_back(std::move(*c));
  }
  struct Case {
    std::string pragma, want;
  } cases[] = {
      {"busy_timeout", "5000"}, {"journal_mode", "wal"}, {"foreign_keys", "1"},
      {"synchronous", "1"},     {"temp_store", "2"},     {"recursive_triggers", "0"},
  };
  for (auto& conn : conns) {
    for (const auto& c : cases) {
      auto v = conn->QueryText("PRAGMA " + c.pragma);
      ASSERT_TRUE(v.has_value()) << c.pragma;
      EXPECT_EQ(v->value_or(""), c.want) << c.pragma;
    }
  }
}

}  // namespace
}  // namespace wrenmoor::db
