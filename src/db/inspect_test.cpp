// InspectSchema reads without writing: the database, its WAL and its
// shared-memory file keep every byte.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "db/db.h"
#include "db/migrate.h"
#include "db/testing/testutil.h"

namespace wrenmoor::db {
namespace {

using testing::FileSet;
using testing::TempDir;

// Entries of dir whose name starts with the inspection copy's prefix.
int InspectionDirs(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("wrenmoor-schema-check-")) ++n;
  }
  return n;
}

class InspectWithWAL : public ::testing::Test {
 protected:
  void SetUp() override {
    // The inspection copy goes to TMPDIR; a private one lets the test see
    // that it is removed again.
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  std::string path() const { return dir_ / "wrenmoor.db"; }

  // A writer that keeps everything in the WAL: no checkpoint runs while it
  // is open, so the database file alone does not hold the schema `version`.
  std::optional<Conn> WriterKeepingTheWAL(int version) const {
    auto writer = Conn::OpenFile(path());
    if (!writer.has_value() || !writer->ExecScript("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;").ok() ||
        !writer
             ->ExecScript("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at DATETIME);"
                          "INSERT INTO schema_migrations (version) VALUES (" +
                          std::to_string(version) + ");")
             .ok()) {
      return std::nullopt;
    }
    return std::move(*writer);
  }

  TempDir dir_;
  TempDir tmp_;
};

TEST_F(InspectWithWAL, ReadsCommittedWALWithoutTouchingFiles) {
  auto writer = WriterKeepingTheWAL(26);
  ASSERT_TRUE(writer.has_value());
  FileSet before = FileSet::Of(path());
  ASSERT_TRUE(before.wal.has_value() && !before.wal->empty());
  ASSERT_TRUE(before.shm.has_value());

  auto version = InspectSchema(dir_.path());
  ASSERT_TRUE(version.has_value()) << version.error().message();
  EXPECT_EQ(*version, 26);
  EXPECT_TRUE(FileSet::Of(path()) == before);
  EXPECT_EQ(InspectionDirs(tmp_.path()), 0);

  // A later commit is seen too, and the files still stay as they are.
  ASSERT_TRUE(writer->ExecScript("INSERT INTO schema_migrations (version) VALUES (27);").ok());
  before = FileSet::Of(path());
  version = InspectSchema(dir_.path());
  ASSERT_TRUE(version.has_value()) << version.error().message();
  EXPECT_EQ(*version, 27);
  EXPECT_TRUE(FileSet::Of(path()) == before);
  EXPECT_EQ(InspectionDirs(tmp_.path()), 0);
}

// The data directory named through a link, itself or one of its parents:
// SQLite follows the link and the copy is read from the file it reaches.
TEST_F(InspectWithWAL, ReadsThroughALinkedDirectory) {
  auto writer = WriterKeepingTheWAL(27);
  ASSERT_TRUE(writer.has_value());
  const std::filesystem::path links = tmp_ / "links";
  std::filesystem::create_directories(links / "home");
  std::filesystem::create_directory_symlink(dir_.path(), links / "data");
  std::filesystem::create_directory_symlink(std::filesystem::path(dir_.path()).parent_path(), links / "home" / "up");
  for (const std::filesystem::path& named :
       {links / "data", links / "home" / "up" / std::filesystem::path(dir_.path()).filename()}) {
    auto version = InspectSchema(named.string());
    ASSERT_TRUE(version.has_value()) << named << ": " << version.error().message();
    EXPECT_EQ(*version, 27);
  }
}

TEST_F(InspectWithWAL, RefusalRemovesTheCopy) {
  auto writer = Conn::OpenFile(path());
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer
                  ->ExecScript("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                               "CREATE TABLE notes (x);")
                  .ok());
  FileSet before = FileSet::Of(path());
  auto version = InspectSchema(dir_.path());
  ASSERT_FALSE(version.has_value());
  EXPECT_TRUE(version.error().Is(ErrUnsupportedSchema));
  EXPECT_TRUE(FileSet::Of(path()) == before);
  EXPECT_EQ(InspectionDirs(tmp_.path()), 0);
}

// A TMPDIR that names no directory fails the inspection with its cause; the
// copy of the database (secrets and all) is never made anywhere else, the
// current directory least of all.
TEST_F(InspectWithWAL, AMissingTemporaryDirectoryFailsAndCopiesNothing) {
  auto writer = WriterKeepingTheWAL(27);
  ASSERT_TRUE(writer.has_value());
  TempDir cwd;
  const std::string missing = tmp_ / "gone";
  ::setenv("TMPDIR", missing.c_str(), 1);
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  auto version = InspectSchema(dir_.path());
  std::filesystem::current_path(was);
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().message(), "create schema inspection directory: mkdirtemp " + missing +
                                           "/wrenmoor-schema-check-XXXXXX: no such file or directory");
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Without a WAL the file is read in place, marked immutable.
TEST(InspectSchema, CheckpointedFileStaysIdentical) {
  TempDir dir;
  {
    auto db = DB::Open(dir.path());
    ASSERT_TRUE(db.has_value()) << db.error().message();
  }
  const std::string path = dir / "wrenmoor.db";
  FileSet before = FileSet::Of(path);
  ASSERT_FALSE(before.wal.has_value());
  auto version = InspectSchema(dir.path());
  ASSERT_TRUE(version.has_value()) << version.error().message();
  EXPECT_EQ(*version, 27);
  EXPECT_TRUE(FileSet::Of(path) == before);
}

// Beside a handle of this process (its pool holds a WAL) the inspection
// changes no byte; that the handle keeps its locks is record_locks_test's.
TEST(InspectSchema, BesideAnOpenHandle) {
  TempDir dir;
  auto db = DB::Open(dir.path());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  ASSERT_TRUE((*db)->SetSetting("k", "v").ok());
  const std::string path = dir / "wrenmoor.db";
  FileSet before = FileSet::Of(path);
  auto version = InspectSchema(dir.path());
  ASSERT_TRUE(version.has_value()) << version.error().message();
  EXPECT_EQ(*version, 27);
  EXPECT_TRUE(FileSet::Of(path) == before);
}

}  // namespace
}  // namespace wrenmoor::db
