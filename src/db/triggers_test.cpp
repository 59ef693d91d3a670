// What the schema's triggers and references refuse or cascade.
#include <gtest/gtest.h>

#include "db/db.h"
#include "db/schema.h"
#include "db/testing/store_fixture.h"
#include "db/testing/testutil.h"

namespace wrenmoor::db {
namespace {

using testing::TempDir;

class Schema : public testing::StoreTest {
 protected:
  base::Error Exec(const std::string& sql) { return db_->Exec(sql); }

  // Inserts proxy `id` with the given upstream (empty: none) and test data.
  void AddProxy(const std::string& id, const std::string& upstream = "", int missing = 0) {
    auto err = db_->Exec(
        "INSERT INTO proxies (id, name, protocol, host, port, upstream_proxy_id, subscription_missing,"
        " last_status, latency_ms, download_mbps, geo_ip, geo_city, geo_latitude)"
        " VALUES (?, ?, 'socks5', 'h', 1080, ?, ?, 'ok', 42, 1.5, '1.2.3.4', 'Paris', 48.8)",
        id, id, upstream.empty() ? std::optional<std::string>() : std::optional<std::string>(upstream), missing);
    ASSERT_TRUE(err.ok()) << id << ": " << err.message();
  }

  // "id:status:latency" for every proxy, by id.
  std::string TestColumns() {
    auto text = db_->WithConn([](Conn& c) {
      return c.QueryText(
          "SELECT group_concat(id || ':' || last_status || ':' || latency_ms || ':' || geo_ip || ':' || geo_latitude, ' ')"
          " FROM (SELECT * FROM proxies ORDER BY id)");
    });
    return text ? text->value_or("") : text.error().message();
  }

  std::int64_t Count(const std::string& sql) {
    auto n = db_->WithConn([&](Conn& c) { return c.QueryInt64(sql); });
    return n ? n->value_or(-1) : -1;
  }
};

constexpr const char* kInsert = "INSERT INTO proxies (id, name, protocol, host, port, upstream_proxy_id) VALUES ";

TEST_F(Schema, UpstreamRefusals) {
  AddProxy("a");
  AddProxy("b", "a");
  AddProxy("c", "b");
  AddProxy("m");
  AddProxy("n", "m");
  ASSERT_TRUE(Exec("UPDATE proxies SET subscription_missing=1 WHERE id='m'").ok());

  struct Case {
    std::string sql, want;
  } cases[] = {
      {std::string(kInsert) + "('x','x','http','h',1,'x')", "proxy_upstream_cycle"},
      {"UPDATE proxies SET upstream_proxy_id='a' WHERE id='a'", "proxy_upstream_cycle"},
      {"UPDATE proxies SET upstream_proxy_id='c' WHERE id='a'", "proxy_upstream_cycle"},
      {"UPDATE proxies SET upstream_proxy_id='b' WHERE id='a'", "proxy_upstream_cycle"},
      {std::string(kInsert) + "('x','x','http','h',1,'nope')", "proxy_upstream_unavailable"},
      {"UPDATE proxies SET upstream_proxy_id='nope' WHERE id='c'", "proxy_upstream_unavailable"},
      {std::string(kInsert) + "('x','x','http','h',1,'m')", "proxy_upstream_unavailable"},
      {std::string(kInsert) + "('x','x','http','h',1,'n')", "proxy_upstream_unavailable"},
      {"UPDATE proxies SET upstream_proxy_id='n' WHERE id='a'", "proxy_upstream_unavailable"},
      {"DELETE FROM proxies WHERE id='a'", "proxy_upstream_in_use"},
      {"DELETE FROM proxies WHERE id='m'", "proxy_upstream_in_use"},
      {"UPDATE proxies SET protocol='ftp' WHERE id='a'",
       "CHECK constraint failed: protocol IN ('http','https','socks4','socks5','socks5h','hysteria2','vless','vmess','trojan','shadowsocks','anytls','snell','shadowtls','ssh')"},
  };
  for (const auto& c : cases) {
    auto err = Exec(c.sql);
    EXPECT_EQ(err.message(), c.want) << c.sql;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM proxies"), 5);

  // Allowed: an unchanged upstream, a new upstream outside the chain, a leaf.
  for (const std::string& sql :
       std::vector<std::string>{"UPDATE proxies SET upstream_proxy_id='b' WHERE id='c'",
                                "UPDATE proxies SET upstream_proxy_id='a' WHERE id='c'",
                                std::string(kInsert) + "('x','x','http','h',1,'c')", "DELETE FROM proxies WHERE id='x'",
                                "DELETE FROM proxies WHERE id='n'", "DELETE FROM proxies WHERE id='m'"}) {
    auto err = Exec(sql);
    EXPECT_TRUE(err.ok()) << sql << ": " << err.message();
  }
}

TEST_F(Schema, TestResultsInvalidation) {
  const std::string fresh = "a:ok:42:1.2.3.4:48.8 b:ok:42:1.2.3.4:48.8 c:ok:42:1.2.3.4:48.8 d:ok:42:1.2.3.4:48.8";
  struct Case {
    std::string name, sql, want;
  } cases[] = {
      {"name only", "UPDATE proxies SET name='renamed' WHERE id='a'", fresh},
      {"same host", "UPDATE proxies SET host=host WHERE id='a'", fresh},
      {"host of the head", "UPDATE proxies SET host='other' WHERE id='a'",
       "a:ok:42:1.2.3.4:48.8 b::0::0.0 c::0::0.0 d:ok:42:1.2.3.4:48.8"},
      {"password in the middle", "UPDATE proxies SET password='p' WHERE id='b'",
       "a:ok:42:1.2.3.4:48.8 b:ok:42:1.2.3.4:48.8 c::0::0.0 d:ok:42:1.2.3.4:48.8"},
      {"upstream of the middle", "UPDATE proxies SET upstream_proxy_id='d' WHERE id='b'",
       "a:ok:42:1.2.3.4:48.8 b::0::0.0 c::0::0.0 d:ok:42:1.2.3.4:48.8"},
      {"upstream removed", "UPDATE proxies SET upstream_proxy_id=NULL WHERE id='c'",
       "a:ok:42:1.2.3.4:48.8 b:ok:42:1.2.3.4:48.8 c::0::0.0 d:ok:42:1.2.3.4:48.8"},
      {"subscription gone", "UPDATE proxies SET subscription_missing=1 WHERE id='a'",
       "a::0::0.0 b::0::0.0 c::0::0.0 d:ok:42:1.2.3.4:48.8"},
  };
  for (const auto& c : cases) {
    // A fresh chain a <- b <- c and a lone d for each case.
    ASSERT_TRUE(db_->InTx([](Tx& tx) -> base::Error {
                     return tx->ExecScript("UPDATE proxies SET upstream_proxy_id=NULL; DELETE FROM proxies;");
                   })
                    .ok());
    AddProxy("a");
    AddProxy("b", "a");
    AddProxy("c", "b");
    AddProxy("d");
    ASSERT_EQ(TestColumns(), fresh);
    auto err = Exec(c.sql);
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
    EXPECT_EQ(TestColumns(), c.want) << c.name;
  }
}

TEST_F(Schema, DeletesCascadeOrClearReferences) {
  ASSERT_TRUE(db_->InTx([](Tx& tx) {
                   return tx->ExecScript(
                       "INSERT INTO groups (id, name) VALUES ('g', 'G');"
                       "INSERT INTO extension_groups (id, name) VALUES ('eg', 'EG');"
                       "INSERT INTO extensions (id, name, path) VALUES ('e', 'E', '/e');"
                       "INSERT INTO proxies (id, name, protocol, host, port) VALUES ('px', 'P', 'http', 'h', 1);"
                       "INSERT INTO profiles (id, name, kernel_family, group_id, proxy_id, extension_group_id)"
                       " VALUES ('p', 'P', 'larkspire', 'g', 'px', 'eg'), ('q', 'Q', 'larkspire', NULL, NULL, NULL);"
                       "INSERT INTO profile_extensions VALUES ('p', 'e'), ('q', 'e');"
                       "INSERT INTO profile_display_ids VALUES (1, 'p'), (2, 'q');"
                       "INSERT INTO traffic_sessions (id, profile_id, proxy_id, started_at, stopped_at)"
                       " VALUES ('t1', 'p', 'px', '2024-01-01 00:00:00', '2024-01-01 00:01:00'),"
                       " ('t2', 'q', 'px', '2024-01-01 00:00:00', '2024-01-01 00:01:00');");
                 })
                  .ok());
  for (std::string table : {"groups", "extension_groups", "proxies"}) {
    ASSERT_TRUE(Exec("DELETE FROM " + table).ok()) << table;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM profiles WHERE group_id IS NULL AND proxy_id IS NULL AND "
                  "extension_group_id IS NULL"),
            2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM traffic_sessions WHERE proxy_id IS NULL"), 2);

  ASSERT_TRUE(Exec("DELETE FROM profiles WHERE id='p'").ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM profile_extensions"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM profile_display_ids"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM traffic_sessions"), 1);

  // Values the table constraints refuse.
  struct Case {
    std::string sql, want;
  } cases[] = {
      {"INSERT INTO profiles (id, name, kernel_family) VALUES ('x', 'X', '  ')",
       "CHECK constraint failed: length(trim(kernel_family)) > 0"},
      {"UPDATE profiles SET status='paused'", "CHECK constraint failed: status IN ('running','stopped','error')"},
      {"INSERT INTO profile_display_ids VALUES (0, 'q')", "CHECK constraint failed: display_id > 0"},
      {"INSERT INTO profile_display_ids VALUES (5, 'q')", "UNIQUE constraint failed: profile_display_ids.profile_id"},
      {"INSERT INTO profiles (id, name, kernel_family, group_id) VALUES ('x', 'X', 'k', 'nope')",
       "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(Exec(c.sql).message(), c.want) << c.sql;
}

TEST(SchemaScript, BuildsTheSameSchema) {
  TempDir a, b;
  {
    auto db = DB::Open(a.path());
    ASSERT_TRUE(db.has_value()) << db.error().message();
  }
  {
    auto conn = Conn::OpenFile(b / "wrenmoor.db");
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->ExecScript(schema::Script()).ok());
    ASSERT_TRUE(conn->Exec("INSERT INTO schema_migrations (version) VALUES (27)").ok());
  }
  auto objects = [](const std::string& path) {
    auto conn = Conn::OpenFile(path);
    auto text = conn->QueryText(
        "SELECT group_concat(type || ' ' || name || ' ' || COALESCE(sql, ''), '\n')"
        " FROM (SELECT * FROM sqlite_master ORDER BY rowid)");
    return text ? text->value_or("") : text.error().message();
  };
  EXPECT_EQ(objects(a / "wrenmoor.db"), objects(b / "wrenmoor.db"));
  auto db = DB::Open(b.path());
  EXPECT_TRUE(db.has_value()) << db.error().message();
}

}  // namespace
}  // namespace wrenmoor::db
