#include "db/repair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "db/errors.h"
#include "db/profiles.h"
#include "db/runtime_marker.h"
#include "db/testing/testutil.h"

namespace wrenmoor::db {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string SchemaError(const std::string& detail) { return ErrUnsupportedSchema.message() + ": " + detail; }

// A database whose profiles (created a second apart, in this order) lack
// their display numbers; `keep` of them, from the front, keep theirs.
std::vector<std::string> BuildMissing(const std::string& dir, int profiles, int keep = 0) {
  std::vector<std::string> ids;
  auto db = DB::Open(dir);
  EXPECT_TRUE(db.has_value()) << db.error().message();
  for (int i = 0; i < profiles; ++i) {
    Profile p;
    p.name = "p" + std::to_string(i);
    p.kernel_family = "larkspire";
    EXPECT_TRUE(Profiles(*(*db)).CreateProfile(p).ok());
    std::string second = std::to_string(10 + i);
    EXPECT_TRUE((*db)->Exec("UPDATE profiles SET created_at='2024-01-01 10:00:" + second + "' WHERE id=?", p.id).ok());
    if (i >= keep) {
      EXPECT_TRUE((*db)->Exec("DELETE FROM profile_display_ids WHERE profile_id=?", p.id).ok());
    }
    ids.push_back(p.id);
  }
  EXPECT_TRUE((*db)->Close().ok());
  return ids;
}

struct Opened {
  std::unique_ptr<DB> db;
  std::int64_t Count(const std::string& sql) {
    auto n = db->WithConn([&](Conn& c) { return c.QueryInt64(sql); });
    return n && *n ? **n : -1;
  }
  std::string Text(const std::string& sql) {
    auto s = db->WithConn([&](Conn& c) { return c.QueryText(sql); });
    return s && *s ? **s : "<none>";
  }
};

// The raw handle, for a database that Open refuses.
Opened Raw(const std::string& dir) {
  auto db = DB::OpenConnection(dir);
  EXPECT_TRUE(db.has_value()) << db.error().message();
  return {std::move(*db)};
}

std::vector<fs::path> Backups(const std::string& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(dir) / "backups", ec)) out.push_back(e.path());
  return out;
}

std::string Marker(const std::string& dir, const std::string& id, const std::string& user, bool ready = true) {
  return R"({"profile_dir":")" + (fs::path(dir) / "profiles" / id).string() + R"(","user_id":")" + user +
         R"(","profile_id":")" + id + R"(","ready":)" + (ready ? "true" : "false") + "}";
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  testing::WriteBytes(path.string(), text);
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Repair, OpenRefusesMissingNumbersUntilRepaired) {
  TempDir dir;
  auto ids = BuildMissing(dir.path(), 3, 1);

  auto refused = DB::Open(dir.path());
  ASSERT_FALSE(refused.has_value());
  const base::Error& err = refused.error();
  EXPECT_TRUE(err.Is(ErrDatabaseRepairRequired));
  EXPECT_TRUE(err.Is(ErrUnsupportedSchema));
  EXPECT_TRUE(err.Is(ErrMissingProfileDisplayIDs));
  EXPECT_NE(err.message().find("2 profiles lack valid display IDs"), std::string::npos) << err.message();
  EXPECT_TRUE(Backups(dir.path()).empty());

  ::testing::internal::CaptureStderr();
  base::Error repaired = Repair(dir.path());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(repaired.ok()) << repaired.message();

  auto backups = Backups(dir.path());
  ASSERT_EQ(backups.size(), 1u);
  const std::string name = backups[0].filename().string();
  EXPECT_TRUE(name.starts_with("wrenmoor-before-display-repair-") && name.ends_with(".db")) << name;
  std::string digits = name.substr(31, name.size() - 34);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
  EXPECT_EQ(Mode(backups[0]), 0600u);
  EXPECT_EQ(Mode(backups[0].parent_path()), 0700u);
  EXPECT_NE(log.find("Recovered 2 missing profile display IDs and 0 runtime identities; database snapshot: " +
                     backups[0].string() + "\n"),
            std::string::npos)
      << log;

  // The backup is the database as it was before.
  {
    TempDir copy;
    fs::copy_file(backups[0], fs::path(copy.path()) / "wrenmoor.db");
    Opened before = Raw(copy.path());
    EXPECT_EQ(before.Count("SELECT COUNT(*) FROM profile_display_ids"), 1);
  }

  auto db = DB::Open(dir.path());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  Opened after{std::move(*db)};
  // The profile that kept its number keeps 1; the others get new numbers
  // above the counter (3), the older profile the lower one.
  const std::int64_t want[] = {1, 4, 5};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(after.Count("SELECT display_id FROM profile_display_ids WHERE profile_id='" + ids[i] + "'"), want[i]);
  }
}

TEST(Repair, NothingToRepairWritesNothing) {
  TempDir dir;
  BuildMissing(dir.path(), 2, 2);
  ASSERT_TRUE(Repair(dir.path()).ok());
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "backups"));
}

TEST(Repair, NeedsAnExistingDatabase) {
  TempDir dir;
  base::Error missing = Repair(dir.path());
  EXPECT_TRUE(missing.message().starts_with("locate database for repair: lstat ")) << missing.message();
  testing::WriteBytes(dir / "wrenmoor.db", "");
  EXPECT_EQ(Repair(dir.path()).message(), SchemaError("repair requires an existing database"));
}

TEST(Repair, RestoresNumbersFromRuntimeIdentities) {
  TempDir dir;
  auto ids = BuildMissing(dir.path(), 2);
  {
    Opened raw = Raw(dir.path());
    ASSERT_TRUE(raw.db->SetSetting("larkspire_runtime:" + ids[1], Marker(dir.path(), ids[1], "5")).ok());
    ASSERT_TRUE(raw.db->Close().ok());
  }
  ::testing::internal::CaptureStderr();
  base::Error err = Repair(dir.path());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.ok()) << err.message();
  Opened after = Raw(dir.path());
  EXPECT_EQ(after.Count("SELECT display_id FROM profile_display_ids WHERE profile_id='" + ids[1] + "'"), 5);
  EXPECT_EQ(after.Count("SELECT display_id FROM profile_display_ids WHERE profile_id='" + ids[0] + "'"), 3)
      << "drawn above the counter (2) while 5 stays reserved";
}

// A number taken over from a marker file was never drawn: the counter
// passes it, so once its profile and runtime identity are gone no new
// profile gets it again.
TEST(Repair, RestoredNumbersAreNeverHandedOutAgain) {
  TempDir dir;
  auto ids = BuildMissing(dir.path(), 1);
  WriteFile(fs::path(dir.path()) / "profiles" / ids[0] / std::string(kRuntimeMarkerFileName),
            Marker(dir.path(), ids[0], "4"));
  ::testing::internal::CaptureStderr();
  base::Error err = Repair(dir.path());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.ok()) << err.message();

  auto db = DB::Open(dir.path());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto repaired = Profiles(*(*db)).GetProfile(ids[0]);
  ASSERT_TRUE(repaired.has_value() && repaired->has_value());
  EXPECT_EQ((*repaired)->display_id, 4);
  ASSERT_TRUE(Profiles(*(*db)).DeleteProfile(ids[0]).ok());
  ASSERT_TRUE((*db)->Exec("DELETE FROM settings WHERE key=?", "larkspire_runtime:" + ids[0]).ok());

  std::vector<std::int64_t> drawn;
  for (int i = 0; i < 4; ++i) {
    Profile p;
    p.name = "new " + std::to_string(i);
    p.kernel_family = "larkspire";
    ASSERT_TRUE(Profiles(*(*db)).CreateProfile(p).ok());
    drawn.push_back(p.display_id);
  }
  EXPECT_EQ(drawn, (std::vector<std::int64_t>{5, 6, 7, 8}));
}

// One profile without a number whose directory is laid out by `setup`.
struct MarkerCase {
  std::string name;
  std::function<void(const std::string& dir, const std::string& id)> setup;
  std::string error;            // empty: the repair succeeds
  std::int64_t display_id = 0;  // on success (the counter stands at 1)
  bool restores_identity = false;
};

class RepairMarkers : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(RepairMarkers, Outcome) {
  const MarkerCase& c = GetParam();
  TempDir dir;
  auto ids = BuildMissing(dir.path(), 1);
  const std::string id = ids[0];
  c.setup(dir.path(), id);
  const std::int64_t identities =
      Raw(dir.path()).Count("SELECT COUNT(*) FROM settings WHERE key GLOB 'larkspire_runtime:*'");

  ::testing::internal::CaptureStderr();
  base::Error err = Repair(dir.path());
  ::testing::internal::GetCapturedStderr();

  Opened after = Raw(dir.path());
  if (!c.error.empty()) {
    EXPECT_EQ(err.message(), SchemaError(c.error));
    EXPECT_TRUE(err.Is(ErrUnsupportedSchema));
    EXPECT_EQ(after.Count("SELECT COUNT(*) FROM profile_display_ids"), 0) << "nothing changed";
    EXPECT_EQ(after.Count("SELECT COUNT(*) FROM settings WHERE key GLOB 'larkspire_runtime:*'"), identities);
    EXPECT_EQ(Backups(dir.path()).size(), 1u) << "only the backup was written";
    return;
  }
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(after.Count("SELECT display_id FROM profile_display_ids WHERE profile_id='" + id + "'"), c.display_id);
  std::string runtime = after.Text("SELECT value FROM settings WHERE key='larkspire_runtime:" + id + "'");
  if (c.restores_identity) {
    EXPECT_EQ(runtime, *testing::ReadBytes((fs::path(dir.path()) / "profiles" / id / kRuntimeMarkerFileName).string()));
  } else {
    EXPECT_EQ(runtime, "<none>");
  }
}

fs::path MarkerPath(const std::string& dir, const std::string& id) {
  return fs::path(dir) / "profiles" / id / kRuntimeMarkerFileName;
}

INSTANTIATE_TEST_SUITE_P(
    Files, RepairMarkers,
    ::testing::Values(
        MarkerCase{"NoProfileDirectory", [](auto&, auto&) {}, "", 2},
        MarkerCase{"EmptyProfileDirectory",
                   [](auto& dir, auto& id) { fs::create_directories(fs::path(dir) / "profiles" / id); }, "", 2},
        MarkerCase{"ValidMarker",
                   [](auto& dir, auto& id) { WriteFile(MarkerPath(dir, id), Marker(dir, id, "9") + "\n"); }, "", 9,
                   true},
        MarkerCase{"DataWithoutMarker",
                   [](auto& dir, auto& id) { WriteFile(fs::path(dir) / "profiles" / id / "Default" / "Prefs", "{}"); },
                   "existing profile data has no verified runtime identity"},
        MarkerCase{"MarkerNamesAnotherDirectory",
                   [](auto& dir, auto& id) {
                     fs::create_directories(fs::path(dir) / "elsewhere");
                     std::string m = Marker(dir, id, "9");
                     std::string own = (fs::path(dir) / "profiles" / id).string();
                     m.replace(m.find(own), own.size(), (fs::path(dir) / "elsewhere").string());
                     WriteFile(MarkerPath(dir, id), m);
                   },
                   "conflicting profile runtime marker identity"},
        MarkerCase{"MarkerWithRelativeDirectory",
                   [](auto& dir, auto& id) {
                     std::string m = Marker(dir, id, "9");
                     std::string own = (fs::path(dir) / "profiles" / id).string();
                     m.replace(m.find(own), own.size(), "profiles/" + id);
                     WriteFile(MarkerPath(dir, id), m);
                   },
                   "conflicting profile runtime marker identity"},
        MarkerCase{"MarkerNotReady",
                   [](auto& dir, auto& id) { WriteFile(MarkerPath(dir, id), Marker(dir, id, "9", false)); },
                   "conflicting profile runtime marker identity"},
        MarkerCase{"MarkerForAnotherProfile",
                   [](auto& dir, auto& id) {
                     std::string m = Marker(dir, id, "9");
                     m.replace(m.rfind(id), id.size(), "other");
                     WriteFile(MarkerPath(dir, id), m);
                   },
                   "conflicting profile runtime marker identity"},
        MarkerCase{"MarkerWithLeadingZero",
                   [](auto& dir, auto& id) { WriteFile(MarkerPath(dir, id), Marker(dir, id, "09")); },
                   "conflicting profile runtime marker identity"},
        MarkerCase{"MarkerWithExtraMember",
                   [](auto& dir, auto& id) {
                     std::string m = Marker(dir, id, "9");
                     m.insert(1, R"("pid":1,)");
                     WriteFile(MarkerPath(dir, id), m);
                   },
                   "invalid profile runtime marker"},
        MarkerCase{"MarkerWithTrailingData",
                   [](auto& dir, auto& id) { WriteFile(MarkerPath(dir, id), Marker(dir, id, "9") + " {}"); },
                   "extra profile runtime marker data"},
        MarkerCase{
            "MarkerTooLarge",
            [](auto& dir, auto& id) { WriteFile(MarkerPath(dir, id), Marker(dir, id, "9") + std::string(65536, ' ')); },
            "invalid profile runtime marker"},
        MarkerCase{"MarkerIsASymlink",
                   [](auto& dir, auto& id) {
                     WriteFile(fs::path(dir) / "outside.json", Marker(dir, id, "9"));
                     fs::create_directories(fs::path(dir) / "profiles" / id);
                     fs::create_symlink(fs::path(dir) / "outside.json", MarkerPath(dir, id));
                   },
                   "invalid profile runtime marker"},
        MarkerCase{"MarkerIsADirectory", [](auto& dir, auto& id) { fs::create_directories(MarkerPath(dir, id)); },
                   "invalid profile runtime marker"},
        MarkerCase{"ProfileDirectoryIsASymlink",
                   [](auto& dir, auto& id) {
                     WriteFile(fs::path(dir) / "real" / kRuntimeMarkerFileName, Marker(dir, id, "9"));
                     fs::create_directories(fs::path(dir) / "profiles");
                     fs::create_directory_symlink(fs::path(dir) / "real", fs::path(dir) / "profiles" / id);
                   },
                   "profile recovery directory is unavailable"},
        MarkerCase{"ProfilesFolderIsASymlink",
                   [](auto& dir, auto& id) {
                     WriteFile(fs::path(dir) / "real" / id / kRuntimeMarkerFileName, Marker(dir, id, "9"));
                     fs::create_directory_symlink(fs::path(dir) / "real", fs::path(dir) / "profiles");
                   },
                   "profile recovery directory is unavailable"},
        MarkerCase{"ProfilePathIsAFile", [](auto& dir, auto& id) { WriteFile(fs::path(dir) / "profiles" / id, "x"); },
                   "profile recovery directory is unavailable"},
        MarkerCase{"MarkerDisagreesWithRuntimeIdentity",
                   [](auto& dir, auto& id) {
                     WriteFile(MarkerPath(dir, id), Marker(dir, id, "9"));
                     auto db = DB::OpenConnection(dir);
                     ASSERT_TRUE(db.has_value());
                     ASSERT_TRUE((*db)->SetSetting("larkspire_runtime:" + id, Marker(dir, id, "4")).ok());
                   },
                   "conflicting profile runtime marker identity"}),
    [](const auto& info) { return info.param.name; });

TEST(Repair, RuntimeIdentityConflictsAreRefused) {
  TempDir dir;
  auto ids = BuildMissing(dir.path(), 2, 1);  // ids[0] keeps number 1
  {
    Opened raw = Raw(dir.path());
    // The missing profile's runtime identity claims the number of the other.
    ASSERT_TRUE(raw.db->SetSetting("larkspire_runtime:" + ids[1], Marker(dir.path(), ids[1], "1")).ok());
    ASSERT_TRUE(raw.db->Close().ok());
  }
  EXPECT_EQ(Repair(dir.path()).message(), SchemaError("conflicting existing profile identity"));
}

TEST(Repair, ExistingNumberMustAgreeWithItsMarker) {
  TempDir dir;
  auto ids = BuildMissing(dir.path(), 2, 1);
  WriteFile(MarkerPath(dir.path(), ids[0]), Marker(dir.path(), ids[0], "7"));
  EXPECT_EQ(Repair(dir.path()).message(), SchemaError("existing display ID conflicts with the profile runtime marker"));

  // A marker that agrees is restored as the profile's runtime identity.
  WriteFile(MarkerPath(dir.path(), ids[0]), Marker(dir.path(), ids[0], "1"));
  ::testing::internal::CaptureStderr();
  base::Error err = Repair(dir.path());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_NE(log.find("Recovered 1 missing profile display IDs and 1 runtime identities"), std::string::npos) << log;
}

TEST(RepairMarkerFile, InvalidProfileIDs) {
  TempDir dir;
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "c:d"}) {
    auto got = internal::RecoverProfileMarkerIdentity(dir.path(), id, 0);
    ASSERT_FALSE(got.has_value()) << id;
    EXPECT_EQ(got.error().message(), SchemaError("invalid recovery profile ID"));
  }
}

TEST(RepairMarkerFile, KnownNumberWithoutMarkerIsKept) {
  TempDir dir;
  fs::create_directories(fs::path(dir.path()) / "profiles" / "p" / "Default");
  auto got = internal::RecoverProfileMarkerIdentity(dir.path(), "p", 4);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (MarkerIdentity{4, ""}));
}

// A marker replaced between the look at it and the read is refused.
TEST(RepairMarkerFile, SwappedMarkerIsDetected) {
  TempDir dir;
  fs::path profile = fs::path(dir.path()) / "profiles" / "p";
  WriteFile(profile / kRuntimeMarkerFileName, Marker(dir.path(), "p", "3"));
  struct stat seen {};
  ASSERT_EQ(::lstat((profile / kRuntimeMarkerFileName).c_str(), &seen), 0);
  WriteFile(profile / "replacement", Marker(dir.path(), "p", "4"));
  fs::rename(profile / "replacement", profile / kRuntimeMarkerFileName);

  int root = ::open(profile.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  auto text = internal::ReadRuntimeMarker(root, seen);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), SchemaError("profile runtime marker changed during recovery"));

  ASSERT_EQ(::lstat((profile / kRuntimeMarkerFileName).c_str(), &seen), 0);
  auto fresh = internal::ReadRuntimeMarker(root, seen);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(*fresh, Marker(dir.path(), "p", "4"));
  ::close(root);
}

TEST(RepairBackup, RefusesABackupPathThatIsNotADirectory) {
  TempDir dir;
  BuildMissing(dir.path(), 1);
  WriteFile(fs::path(dir.path()) / "elsewhere" / "x", "");
  fs::create_directory_symlink(fs::path(dir.path()) / "elsewhere", fs::path(dir.path()) / "backups");
  EXPECT_EQ(Repair(dir.path()).message(), "profile recovery backup path is not a regular directory");
  fs::remove(fs::path(dir.path()) / "backups");
  WriteFile(fs::path(dir.path()) / "backups", "");
  EXPECT_EQ(Repair(dir.path()).message(), "profile recovery backup path is not a regular directory");
}

TEST(RepairRecovery, RefusesToChangeAnythingWithoutABackup) {
  TempDir dir;
  BuildMissing(dir.path(), 1);
  Opened raw = Raw(dir.path());
  EXPECT_EQ(Profiles(*raw.db).RecoverProfileDisplayIDs("").message(),
            "profile display recovery requires a verified database backup");
  EXPECT_EQ(raw.Count("SELECT COUNT(*) FROM profile_display_ids"), 0);
}

}  // namespace
}  // namespace wrenmoor::db
