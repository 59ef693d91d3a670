// Outcomes of opening new, foreign, old and tampered database files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/files.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/testing/testutil.h"

namespace wrenmoor::db {
namespace {

using testing::FileSet;
using testing::SqliteShell;
using testing::TempDir;

const std::string kUnsupported = ErrUnsupportedSchema.message();

std::string DbPath(const TempDir& dir) { return dir / "wrenmoor.db"; }

// A database in dir built by Open and closed again.
void Fresh(const TempDir& dir) {
  auto db = DB::Open(dir.path());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  ASSERT_TRUE((*db)->Close().ok());
}

// Fresh, then changed with the sqlite3 shell.
std::function<void(const TempDir&)> Tampered(std::string sql) {
  return [sql](const TempDir& dir) {
    Fresh(dir);
    ASSERT_EQ(SqliteShell(DbPath(dir), sql), 0) << sql;
  };
}

// A file written by hand with the given statements (no WAL).
std::function<void(const TempDir&)> Built(std::string sql) {
  return [sql](const TempDir& dir) {
    auto conn = Conn::OpenFile(DbPath(dir));
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->ExecScript(sql).ok()) << sql;
  };
}

constexpr const char* kSchema26 =
    "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at DATETIME);"
    "INSERT INTO schema_migrations (version) VALUES (25), (26);"
    "CREATE TABLE profiles (id TEXT PRIMARY KEY, name TEXT NOT NULL);"
    "INSERT INTO profiles VALUES ('p1', 'one');";

struct OpenCase {
  std::string name;
  std::function<void(const TempDir&)> setup;
  std::string want_error;                // empty: Open succeeds
  std::vector<base::Error> sentinels{};  // the error wraps each of these
  bool untouched = false;                // refused before anything is written
};

class OpenOutcome : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenOutcome, MatchesStoreRules) {
  const auto& c = GetParam();
  TempDir dir;
  if (c.setup) c.setup(dir);
  FileSet before = FileSet::Of(DbPath(dir));

  auto db = DB::Open(dir.path());
  if (c.want_error.empty()) {
    ASSERT_TRUE(db.has_value()) << db.error().message();
    auto version =
        (*db)->WithConn([](Conn& conn) { return conn.QueryInt64("SELECT MAX(version) FROM schema_migrations"); });
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->value_or(0), 27);
    return;
  }
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message(), c.want_error);
  for (const auto& s : c.sentinels) EXPECT_TRUE(db.error().Is(s)) << s.message();
  if (c.untouched) {
    EXPECT_TRUE(FileSet::Of(DbPath(dir)) == before) << "a refused file was changed";
  }
}

const std::string kRepairNeeded = "open schema: database repair is required: " + kUnsupported +
                                  ": 2 profiles lack valid display IDs: missing profile display IDs";

INSTANTIATE_TEST_SUITE_P(
    Files, OpenOutcome,
    ::testing::Values(
        OpenCase{"NoFile", nullptr, ""},
        OpenCase{"EmptyFile", [](const TempDir& d) { testing::WriteBytes(DbPath(d), ""); }, ""},
        OpenCase{"ReopenOwnFile", Fresh, ""},
        OpenCase{"NotSqlite",
                 [](const TempDir& d) { testing::WriteBytes(DbPath(d), std::string(8192, 'x')); },
                 "inspect existing database tables: file is not a database",
                 {},
                 true},
        OpenCase{"OtherApplication",
                 Built("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"),
                 kUnsupported + ": missing schema marker",
                 {ErrUnsupportedSchema},
                 true},
        OpenCase{"Schema26",
                 Built(kSchema26),
                 kUnsupported + ": 数据库版本过旧（schema 26），V2 数据库层不会升级旧库",
                 {ErrUnsupportedSchema},
                 true},
        OpenCase{"FutureVersion",
                 Tampered("DELETE FROM schema_migrations; INSERT INTO schema_migrations (version) VALUES (28);"),
                 kUnsupported + ": version 28",
                 {ErrUnsupportedSchema},
                 true},
        OpenCase{"NoVersionRow",
                 Tampered("DELETE FROM schema_migrations;"),
                 kUnsupported + ": missing schema version",
                 {ErrUnsupportedSchema},
                 true},
        OpenCase{"Versions26And27", Tampered("INSERT INTO schema_migrations (version) VALUES (26);"), ""},
        OpenCase{"MissingUpstreamIndex",
                 Tampered("DROP INDEX idx_proxies_upstream;"),
                 "open schema: " + kUnsupported + ": proxy upstream schema object idx_proxies_upstream is missing",
                 {ErrUnsupportedSchema},
                 true},
        OpenCase{"MissingTrafficIndex",
                 Tampered("DROP INDEX idx_traffic_sessions_profile_proxy;"),
                 "open schema: " + kUnsupported + ": traffic identity index missing",
                 {ErrUnsupportedSchema},
                 true},
        OpenCase{
            "MissingTrigger",
            Tampered("DROP TRIGGER restrict_proxy_upstream_delete;"),
            "open schema: " + kUnsupported + ": proxy upstream schema object restrict_proxy_upstream_delete is missing",
            {ErrUnsupportedSchema},
            true},
        OpenCase{
            "RenamedTrigger",
            Tampered("DROP TRIGGER validate_proxy_upstream_update;"
                     "CREATE TRIGGER validate_upstream BEFORE UPDATE ON proxies BEGIN SELECT 1; END;"),
            "open schema: " + kUnsupported + ": proxy upstream schema object validate_proxy_upstream_update is missing",
            {ErrUnsupportedSchema},
            true},
        // Triggers are recognised by name; a body rewritten under the same
        // name is not detected.
        OpenCase{
            "ChangedTriggerBody",
            Tampered("DROP TRIGGER validate_proxy_upstream_insert;"
                     "CREATE TRIGGER validate_proxy_upstream_insert BEFORE INSERT ON proxies BEGIN SELECT 1; END;"),
            ""},
        OpenCase{"LegacyDisplayTrigger",
                 Tampered("CREATE TRIGGER assign_profile_display_id AFTER INSERT ON profiles BEGIN SELECT 1; END;"),
                 "open schema: " + kUnsupported + ": legacy profile display ID trigger remains",
                 {ErrUnsupportedSchema},
                 true},
        OpenCase{"DroppedColor",
                 Tampered("ALTER TABLE groups DROP COLUMN color;"),
                 "open schema: " + kUnsupported + ": groups.color missing",
                 {ErrUnsupportedSchema},
                 true},
        OpenCase{"DroppedIcon",
                 Tampered("ALTER TABLE groups DROP COLUMN icon;"),
                 "open schema: " + kUnsupported + ": inspect group icon column: no such column: icon",
                 {ErrUnsupportedSchema},
                 true},
        OpenCase{"DroppedRequestLog",
                 Tampered("DROP TABLE api_request_logs;"),
                 "open schema: " + kUnsupported + ": inspect API request log columns: no such table: api_request_logs",
                 {ErrUnsupportedSchema},
                 true},
        OpenCase{"DroppedNodes",
                 Tampered("DROP TABLE subscription_nodes;"),
                 "open schema: " + kUnsupported + ": proxy subscription tables are missing",
                 {ErrUnsupportedSchema},
                 true},
        OpenCase{"ExtraColumn", Tampered("ALTER TABLE profiles ADD COLUMN nickname TEXT NOT NULL DEFAULT '';"), ""},
        OpenCase{"UpstreamSetNull",
                 Tampered("PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql=replace(sql, "
                          "'upstream_proxy_id TEXT REFERENCES proxies(id) ON DELETE RESTRICT', "
                          "'upstream_proxy_id TEXT REFERENCES proxies(id) ON DELETE SET NULL') WHERE name='proxies';"),
                 "open schema: " + kUnsupported + ": proxy upstream foreign key is missing",
                 {ErrUnsupportedSchema}},
        OpenCase{"ProfilesWithoutDisplayIDs",
                 Tampered("INSERT INTO profiles (id, name, kernel_family) VALUES ('a', 'A', 'larkspire'), ('b', 'B', "
                          "'larkspire');"),
                 kRepairNeeded,
                 {ErrDatabaseRepairRequired, ErrUnsupportedSchema, ErrMissingProfileDisplayIDs},
                 true}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return info.param.name; });

TEST(InspectSchema, Versions) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> setup;
    std::int64_t want;
    std::string want_error;
  } cases[] = {
      {"missing", nullptr, 0, ""},
      {"empty", [](const TempDir& d) { testing::WriteBytes(DbPath(d), ""); }, 0, ""},
      {"no tables", Built("PRAGMA user_version=3;"), 0, ""},
      {"schema 26", Built(kSchema26), 26, ""},
      {"schema 27", Fresh, 27, ""},
      {"no marker", Built("CREATE TABLE t (x);"), 0, kUnsupported + ": missing schema marker"},
      {"zero version",
       Built("CREATE TABLE schema_migrations (version INTEGER); INSERT INTO schema_migrations VALUES (0);"), 0,
       kUnsupported + ": 数据库版本过旧（schema 0），V2 数据库层不会升级旧库"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.setup) c.setup(dir);
    auto got = InspectSchema(dir.path());
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.want_error) << c.name;
      EXPECT_TRUE(got.error().Is(ErrUnsupportedSchema)) << c.name;
    }
  }
}

TEST(Open, ResetsStaleProfileStates) {
  TempDir dir;
  {
    auto db = DB::Open(dir.path());
    ASSERT_TRUE(db.has_value()) << db.error().message();
    ASSERT_TRUE((*db)
                    ->Exec("INSERT INTO profiles (id, name, kernel_family, status, updated_at) VALUES "
                           "('a','A','k','running','2020-01-01 00:00:00'), ('b','B','k','error','2020-01-01 00:00:00'),"
                           "('c','C','k','stopped','2020-01-01 00:00:00');"
                           "")
                    .ok());
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO profile_display_ids (display_id, profile_id) VALUES (1,'a'),(2,'b'),(3,'c')").ok());
  }
  auto db = DB::Open(dir.path());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto rows = (*db)->WithConn([](Conn& c) -> base::Result<std::string> {
    auto st =
        c.Query("SELECT group_concat(status || '@' || updated_at, ',') FROM (SELECT * FROM profiles ORDER BY id)");
    if (!st) return base::Fail(st.error());
    auto row = st->Step();
    if (!row) return base::Fail(row.error());
    return st->Text(0);
  });
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(*rows, "stopped@2020-01-01 00:00:00,stopped@2020-01-01 00:00:00,stopped@2020-01-01 00:00:00");
}

// Processes that create the same database at the same moment all open it:
// the losers of the WAL set-up race wait instead of failing.
// A user who moved the data directory may leave a link in its place; a link
// to a directory that is not the user's is still refused.
TEST(Open, ThroughALinkedDataDirectory) {
  TempDir root;
  const std::filesystem::path moved = root / "moved";
  std::filesystem::create_directory(moved);
  std::filesystem::create_directory_symlink(moved, root / "data");
  {
    auto db = DB::Open(root / "data");
    ASSERT_TRUE(db.has_value()) << db.error().message();
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(moved / "wrenmoor.db"));

  std::filesystem::path foreign = "/";
  if (::geteuid() == 0) {
    foreign = root / "foreign";
    std::filesystem::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  std::filesystem::create_directory_symlink(foreign, root / "elsewhere");
  std::filesystem::create_directory_symlink(root / "absent", root / "dangling");
  for (const char* link : {"elsewhere", "dangling"}) {
    auto db = DB::Open(root / link);
    ASSERT_FALSE(db.has_value()) << link;
    EXPECT_TRUE(db.error().Is(base::ErrSymlink)) << link << ": " << db.error().message();
  }
}

TEST(Open, ProcessesCreatingOneFileTogetherAllSucceed) {
  constexpr int kRounds = 6;
  constexpr int kProcesses = 12;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    auto statuses = testing::RunTogether(kProcesses, [&](int i) {
      auto db = DB::Open(dir.path());
      if (!db) std::fprintf(stderr, "round %d, process %d: %s\n", round, i, db.error().message().c_str());
      return db.has_value();
    });
    EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0)) << "round " << round;
    auto db = DB::Open(dir.path());
    ASSERT_TRUE(db.has_value()) << db.error().message();
    auto version = (*db)->WithConn([](Conn& c) { return c.QueryInt64("SELECT MAX(version) FROM schema_migrations"); });
    ASSERT_TRUE(version.has_value()) << version.error().message();
    EXPECT_EQ(version->value_or(0), 27);
  }
}

}  // namespace
}  // namespace wrenmoor::db
