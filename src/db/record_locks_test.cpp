// SQLite's record locks belong to the process and vanish when it closes any
// descriptor of a locked file. Nothing the store does beside an open handle
// may cost that handle its locks: another process would then take the
// database for unused, delete the live WAL and lose committed rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.h"
#include "db/migrate.h"
#include "db/repair.h"
#include "db/testing/testutil.h"

namespace wrenmoor::db {
namespace {

using testing::SqliteShell;
using testing::TempDir;

// Writes one settings row from another process (the sqlite3 shell), with a
// checkpoint that empties the WAL when `checkpoint` is set.
void WriteFromAnotherProcess(const std::string& db_path, const std::string& key, bool checkpoint) {
  std::string sql = "PRAGMA busy_timeout=5000; INSERT INTO settings (key, value) VALUES ('" + key + "', '1');";
  if (checkpoint) sql += " PRAGMA wal_checkpoint(TRUNCATE);";
  ASSERT_EQ(SqliteShell(db_path, sql), 0) << key;
}

TEST(RecordLocks, SurviveEveryFileFunctionBesideAnOpenHandle) {
  TempDir dir;
  const std::string db_path = dir / "wrenmoor.db";
  auto db = DB::Open(dir.path());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  ASSERT_TRUE((*db)->SetSetting("ours-1", "1").ok());

  // Every function that reads, copies or secures the database files.
  // The inspection reads a copy while the WAL holds frames and the file
  // itself once the WAL is empty: both ways.
  for (bool empty_wal : {false, true}) {
    if (empty_wal) {
      ASSERT_TRUE((*db)->Exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());
    }
    auto version = InspectSchema(dir.path());
    ASSERT_TRUE(version.has_value()) << version.error().message();
    EXPECT_EQ(*version, 27);
  }
  {
    auto second = DB::Open(dir.path());
    ASSERT_TRUE(second.has_value()) << second.error().message();
  }
  {
    auto connection = DB::OpenConnection(dir.path());
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
  }
  ASSERT_TRUE(Repair(dir.path()).ok());
  ASSERT_TRUE((*db)->SetSetting("ours-2", "1").ok());

  WriteFromAnotherProcess(db_path, "theirs-1", false);
  ASSERT_TRUE((*db)->SetSetting("ours-3", "1").ok());
  WriteFromAnotherProcess(db_path, "theirs-2", true);
  ASSERT_TRUE((*db)->SetSetting("ours-4", "1").ok());
  ASSERT_TRUE((*db)->Close().ok());
  db->reset();

  auto reopened = DB::Open(dir.path());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  std::vector<std::string> missing;
  for (const char* key : {"ours-1", "ours-2", "ours-3", "ours-4", "theirs-1", "theirs-2"}) {
    auto value = (*reopened)->GetSetting(key);
    ASSERT_TRUE(value.has_value()) << value.error().message();
    if (*value != "1") missing.push_back(key);
  }
  EXPECT_TRUE(missing.empty()) << "lost rows: " << ::testing::PrintToString(missing);
  auto integrity = (*reopened)->QueryText("PRAGMA integrity_check");
  ASSERT_TRUE(integrity.has_value());
  EXPECT_EQ(integrity->value_or(""), "ok");
}

}  // namespace
}  // namespace wrenmoor::db
