/*
 * Tests the binding of a profile to its directory and user number against a real database and real
 * files in a temporary directory. The fixture opens the database and puts a BrowserService on the
 * same data directory; tests plant rows, markers, links or locks and then call the service.
 * Refusals are checked by their message and often also by comparing the settings rows or the
 * directory tree before and after, so an unwanted write shows up as a difference. The two
 * RuntimeRecordRules tests need no database and cover decoding and path comparison.
 */
#include "services/runtime_record.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "browser/cache.h"
#include "db/db.h"
#include "db/profiles.h"
#include "db/testing/testutil.h"
#include "services/browser_service.h"
#include "services/services_testutil.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;
using testing::SettingsRows;
using testing::TreeSnapshot;

// Each test gets a new data directory. dir_ is declared first and so destroyed last, after the
// service and the database that use it.
class RuntimeRecordTest : public ::testing::Test {
 protected:
  RuntimeRecordTest() {
    auto opened = db::DB::Open(dir_.path());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    service_ = std::make_unique<BrowserService>(*db_, dir_.path(), BrowserService::Options{.runtime = runtime_});
  }
  ~RuntimeRecordTest() override {
    // The service was built on a reference to the database, so it goes before the database is
    // closed.
    service_.reset();
    (void)db_->Close();
  }

  // CreateProfile fills in the id and the display number, which the tests read from the returned
  // copy.
  db::Profile Created() {
    db::Profile p;
    p.name = "p";
    p.kernel_family = "larkspire";
    EXPECT_TRUE(db::Profiles(*db_).CreateProfile(p).ok());
    return p;
  }
  std::string ProfileDir(const db::Profile& p) const { return LarkspireProfileDirectory(dir_.path(), p.id); }
  // The raw text of the row, so tests compare exact bytes and not just decoded fields.
  std::string Record(const db::Profile& p) {
    return db_->GetSetting(std::string(kLarkspireRuntimeKeyPrefix) + p.id).value();
  }
  // The settings row and the marker file use the same encoding, so one string serves as the
  // expected value for both.
  std::string Marker(const std::string& profile_dir, const std::string& user_id, const std::string& id,
                     bool ready = true) {
    return db::EncodeRuntimeMarker({.profile_id = id, .profile_dir = profile_dir, .user_id = user_id, .ready = ready});
  }
  // Replaces an existing file but does not create parent directories; those have to exist
  // beforehand.
  static void Write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  fs::path Profiles() const { return fs::path(dir_.path()) / "profiles"; }

  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<testing::FakeRuntime> runtime_ = std::make_shared<testing::FakeRuntime>();
  std::unique_ptr<BrowserService> service_;
};

TEST(RuntimeRecordRules, UserIDsAndDecoding) {
  // The last value is the largest signed 64-bit integer; the list below holds the number one above
  // it.
  for (const char* valid : {"1", "12", "9223372036854775807"}) EXPECT_TRUE(ValidLarkspireUserID(valid)) << valid;
  for (const char* invalid : {"", "0", "012", "+1", "-1", " 1", "1 ", "9223372036854775808", "1e3", "x"}) {
    EXPECT_FALSE(ValidLarkspireUserID(invalid)) << invalid;
  }

  LarkspireRuntimeRecord record;
  // The space after the closing brace is deliberate: trailing white space is allowed.
  ASSERT_TRUE(
      DecodeLarkspireRuntimeRecord(R"({"profile_dir":"/d","user_id":"3","profile_id":"p","ready":true} )", record)
          .ok());
  EXPECT_EQ(record.user_id, "3");
  EXPECT_TRUE(record.ready);
  // The keys come out in the encoder's fixed order, and the trailing space of the input is gone.
  EXPECT_EQ(db::EncodeRuntimeMarker(record), R"({"profile_dir":"/d","user_id":"3","profile_id":"p","ready":true})");
  EXPECT_EQ(db::EncodeRuntimeMarker({.profile_id = "<&>", .profile_dir = "/a", .user_id = "1"}),
            R"({"profile_dir":"/a","user_id":"1","profile_id":"\u003c\u0026\u003e","ready":false})");

  EXPECT_TRUE(DecodeLarkspireRuntimeRecord(R"({"profile_id":"p"} {"profile_id":"p"})", record) ==
              ErrLarkspireRecordExtraData);
  // The x is not a JSON value, so the error is the parser's and not the one for extra data.
  EXPECT_FALSE(DecodeLarkspireRuntimeRecord(R"({"profile_id":"p"} x)", record) == ErrLarkspireRecordExtraData);
  EXPECT_FALSE(DecodeLarkspireRuntimeRecord(R"({"profile_id":"p"} x)", record).ok());
  EXPECT_FALSE(DecodeLarkspireRuntimeRecord(R"({"profile_id":"p","extra":1})", record).ok());
  EXPECT_FALSE(DecodeLarkspireRuntimeRecord(R"({"ready":"yes"})", record).ok());
}

TEST_F(RuntimeRecordTest, InvalidIDsAreRefusedBeforeAnyFileExists) {
  const auto before = SettingsRows(*db_);
  // The explicit length keeps the NUL byte in the last id; without it the string would end after
  // "a".
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "a:b", std::string("a\0b", 3)}) {
    db::Profile p{.id = id};
    auto result = service_->LocalLarkspireProfile(&p);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "无效的 Larkspire 环境 ID");
  }
  EXPECT_EQ(service_->LocalLarkspireProfile(nullptr).error().message(), "无效的 Larkspire 环境 ID");
  // The id check has to come before the profiles directory is made for its lock file; in the other
  // order the directory would be found here.
  EXPECT_FALSE(fs::exists(Profiles()));
  EXPECT_EQ(SettingsRows(*db_), before);
}

TEST_F(RuntimeRecordTest, FirstLaunchRecordsTheDisplayNumberThenOnlyValidates) {
  // With the counter at 11 the new profile gets 12, a number that could not come from a counter
  // starting at zero.
  ASSERT_TRUE(db_->SetSetting("larkspire_runtime_counter_v2", "11").ok());
  db::Profile p = Created();
  ASSERT_EQ(p.display_id, 12);
  auto first = service_->LocalLarkspireProfile(&p);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->user_id, "12");
  EXPECT_EQ(first->profile_dir, ProfileDir(p));
  // Stored as ready: the row was rewritten after the directory was in place.
  EXPECT_EQ(Record(p), Marker(ProfileDir(p), "12", p.id));
  const fs::path marker = fs::path(ProfileDir(p)) / ".wrenmoor-runtime.json";
  EXPECT_EQ(db::testing::ReadBytes(marker), Marker(ProfileDir(p), "12", p.id));
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(ProfileDir(p).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The staging directory was renamed, not copied, so no entry with its prefix may remain.
  for (const auto& entry : fs::directory_iterator(Profiles())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(kLarkspireSetupPrefix));
  }

  // A later launch only validates: a file the kernel left stays.
  Write(fs::path(ProfileDir(p)) / "Local State", "{}");
  // Taken after the first launch, so the comparison shows that the second one neither adds nor
  // changes anything under profiles.
  const auto tree = TreeSnapshot(dir_ / "profiles");
  auto again = service_->LocalLarkspireProfile(&p);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->user_id, "12");
  EXPECT_EQ(TreeSnapshot(dir_ / "profiles"), tree);

  // A ready record whose directory went away is not silently recreated.
  fs::remove_all(ProfileDir(p));
  // The row still says ready, so the call goes to validation, which fails on the missing directory
  // before anything is created.
  auto gone = service_->LocalLarkspireProfile(&p);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().message().starts_with("Larkspire 本地环境目录不可用，未重建空环境："))
      << gone.error().message();
  EXPECT_FALSE(fs::exists(ProfileDir(p)));
}

TEST_F(RuntimeRecordTest, ProfileWithoutDisplayNumberDrawsFromTheCounter) {
  db::Profile p = Created();
  // Without a display row and with no number passed, the reservation has to use the sequence.
  // Removing the counter as well shows that it is seeded: it starts at 0 and moves to 1.
  ASSERT_TRUE(db_->Exec("DELETE FROM profile_display_ids WHERE profile_id = ?", p.id).ok());
  ASSERT_TRUE(db_->Exec("DELETE FROM settings WHERE key = 'larkspire_runtime_counter_v2'").ok());
  auto record = service_->ReserveLarkspireRuntime(ProfileDir(p), "", p.id, false);
  ASSERT_TRUE(record.has_value()) << record.error().message();
  // The counter row starts over at "0"; with the display row gone, 1 is free.
  EXPECT_EQ(record->user_id, "1");
  EXPECT_EQ(db_->GetSetting("larkspire_runtime_counter_v2").value(), "1");
  EXPECT_EQ(Record(p), Marker(ProfileDir(p), "1", p.id, false));

  // A second reservation finds the row another instance made.
  auto twice = service_->ReserveLarkspireRuntime(ProfileDir(p), "", p.id, false);
  // The first reservation is not ready, yet its mere presence is enough to refuse the second.
  EXPECT_EQ(twice.error().message(), "Larkspire 环境正在由其他实例创建，请稍后重试");
}

TEST_F(RuntimeRecordTest, ReservationRefusalsWriteNothing) {
  db::Profile p = Created();  // display number 1
  Created();                  // display number 2
  // An empty plant_key means that no foreign row is planted; an empty user_id leaves the choice of
  // number to the reservation.
  struct Case {
    std::string name;
    std::string plant_key, plant_value;
    std::string user_id;
    std::string want;
  } cases[] = {
      {"number in another record", "larkspire_runtime:other", Marker("/x", "1", "other"), "",
       "Larkspire 用户序号与另一环境冲突，已停止创建以保护登录数据"},
      {"corrupt record elsewhere", "larkspire_runtime:other", R"({"user_id":"01"})", "",
       "已有 Larkspire 本地用户序号记录损坏"},
      {"undecodable record elsewhere", "larkspire_runtime:other", "not json", "",
       "已有 Larkspire 本地用户序号记录损坏"},
      {"caller's number differs", "", "", "7", "Larkspire 用户序号与环境真实序号不一致"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.plant_key.empty()) {
      // The values are put straight between single quotes, so a case must not contain one itself.
      ASSERT_EQ(db::testing::SqliteShell(db_->path(), "INSERT INTO settings (key, value) VALUES ('" + c.plant_key +
                                                          "', '" + c.plant_value + "')"),
                0);
    }
    const auto before = SettingsRows(*db_);
    auto record = service_->ReserveLarkspireRuntime(ProfileDir(p), c.user_id, p.id, false);
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().message(), c.want);
    // The comparison takes in all settings rows, so it would also show a counter that moved during
    // a refused reservation.
    EXPECT_EQ(SettingsRows(*db_), before);
    // Otherwise the planted row would make the next case fail for the wrong reason.
    ASSERT_TRUE(db_->Exec("DELETE FROM settings WHERE key = 'larkspire_runtime:other'").ok());
  }

  // Without a display number of its own, a given number that is another
  // profile's display number is refused.
  ASSERT_TRUE(db_->Exec("DELETE FROM profile_display_ids WHERE profile_id = ?", p.id).ok());
  const auto before = SettingsRows(*db_);
  // No runtime record holds 2, so the check against other records passes and the refusal comes
  // from the display number lookup.
  auto taken = service_->ReserveLarkspireRuntime(ProfileDir(p), "2", p.id, false);
  EXPECT_EQ(taken.error().message(), "Larkspire 用户序号已分配给另一环境");
  EXPECT_EQ(SettingsRows(*db_), before);
}

TEST_F(RuntimeRecordTest, CorruptRecordsAtLoad) {
  db::Profile p = Created();
  const std::string dir = ProfileDir(p);
  const std::string good = Marker(dir, "1", p.id);
  fs::create_directories(Profiles());
  // Created in advance so that taking the lock adds no file and the tree snapshots below can be
  // compared as they are.
  Write(Profiles() / ("." + p.id + ".setup.lock"), "");
  // The cases fail at different checks: an unknown key, content after the object, three badly
  // written user numbers, a foreign profile id, a foreign directory and a value that is not an
  // object.
  const std::string cases[] = {
      R"({"profile_dir":")" + dir + R"(","user_id":"1","profile_id":")" + p.id + R"(","ready":true,"extra":1})",
      good + " " + good,
      good + "x",
      Marker(dir, "0", p.id),
      Marker(dir, "012", p.id),
      Marker(dir, "+1", p.id),
      Marker(dir, "1", "other"),
      Marker(dir + "-other", "1", p.id),
      "[]",
  };
  for (const auto& value : cases) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(db_->SetSetting(std::string(kLarkspireRuntimeKeyPrefix) + p.id, value).ok());
    auto loaded = service_->LoadLarkspireRuntime(p.id, dir);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), "Larkspire 本地环境记录损坏，请恢复环境记录后重试");
    const auto tree = TreeSnapshot(Profiles());
    // The full call must fail too, and not treat a corrupt row as absent and set up a new
    // directory.
    EXPECT_FALSE(service_->LocalLarkspireProfile(&p).has_value());
    EXPECT_EQ(TreeSnapshot(Profiles()), tree);
  }
  ASSERT_TRUE(db_->SetSetting(std::string(kLarkspireRuntimeKeyPrefix) + p.id, good).ok());
  // The added "/." disappears in cleaning. The directory need not exist, since loading compares
  // the cleaned paths first and does not read the marker.
  EXPECT_TRUE(service_->LoadLarkspireRuntime(p.id, dir + "/.").value().has_value());
  ASSERT_TRUE(db_->Exec("DELETE FROM settings WHERE key = ?", std::string(kLarkspireRuntimeKeyPrefix) + p.id).ok());
  EXPECT_FALSE(service_->LoadLarkspireRuntime(p.id, dir).value().has_value());
}

TEST_F(RuntimeRecordTest, ExistingDirectoriesWithoutAMatchingMarkerStayUntouched) {
  db::Profile p = Created();
  const std::string dir = ProfileDir(p);
  // In all cases the directory also holds a Cookies file, so it is not empty and the path that
  // replaces empty directories is not taken. The profile's own number is 1.
  struct Case {
    std::string name;
    std::optional<std::string> marker;  // none: a directory with another file only
  } cases[] = {
      {"no marker", std::nullopt},
      {"foreign profile", Marker(dir, "1", "other")},
      {"not ready", Marker(dir, "1", p.id, false)},
      {"other user number", Marker(dir, "2", p.id)},
      {"other directory", Marker(dir + "-x", "1", p.id)},
      {"corrupt", "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Profiles());
    // Each case starts without a row, so the call reserves number 1 again and reaches the
    // directory with a record that is not ready.
    ASSERT_TRUE(db_->Exec("DELETE FROM settings WHERE key LIKE 'larkspire_runtime:%'").ok());
    fs::create_directories(dir);
    Write(fs::path(dir) / "Cookies", "login data");
    if (c.marker) Write(fs::path(dir) / ".wrenmoor-runtime.json", *c.marker);
    const auto tree = TreeSnapshot(Profiles());
    auto result = service_->LocalLarkspireProfile(&p);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Larkspire 目标目录不属于当前环境，已停止创建以免覆盖已有数据");
    auto tree_after = TreeSnapshot(Profiles());
    // Taking the lock may create this file, so it is left out on both sides of the comparison.
    tree_after.erase("." + p.id + ".setup.lock");
    auto tree_before = tree;
    tree_before.erase("." + p.id + ".setup.lock");
    EXPECT_EQ(tree_after, tree_before);
    // The reservation stays, not yet ready.
    EXPECT_EQ(Record(p), Marker(dir, "1", p.id, false));
  }

  // An empty directory without a record is replaced by a marked one.
  fs::remove_all(Profiles());
  // Removes the reservation left by the last case, so the call starts with neither a row nor a
  // marker.
  ASSERT_TRUE(db_->Exec("DELETE FROM settings WHERE key LIKE 'larkspire_runtime:%'").ok());
  fs::create_directories(dir);
  auto made = service_->LocalLarkspireProfile(&p);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(db::testing::ReadBytes(dir + "/.wrenmoor-runtime.json"), Marker(dir, "1", p.id));

  // A link in place of the profile directory is never followed.
  fs::remove_all(Profiles());
  ASSERT_TRUE(db_->Exec("DELETE FROM settings WHERE key LIKE 'larkspire_runtime:%'").ok());
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(Profiles());
  fs::create_directory_symlink(dir_ / "elsewhere", dir);
  auto linked = service_->LocalLarkspireProfile(&p);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "环境路径必须是实际目录");
  // Still empty: no marker was written through the link.
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(RuntimeRecordTest, ADirectoryPlantedBeforeTheRenameIsKept) {
  db::Profile p = Created();
  const LarkspireRuntimeRecord record{.profile_id = p.id, .profile_dir = ProfileDir(p), .user_id = "1"};
  // The hook fires when the staging directory and its marker are complete. The planted directory
  // is then found by the second lstat, before the rename is tried.
  auto err = PrepareLarkspireRuntimeDirectory(record, {.before_rename = [&] {
                                                fs::create_directories(record.profile_dir);
                                                Write(fs::path(record.profile_dir) / "planted", "x");
                                              }});
  EXPECT_EQ(err.message(), "Larkspire 目标目录已存在，未覆盖已有数据");
  EXPECT_EQ(TreeSnapshot(Profiles()).size(), 2u);  // the directory and its file, no staging left
  EXPECT_EQ(db::testing::ReadBytes(record.profile_dir + "/planted"), "x");
}

TEST_F(RuntimeRecordTest, ADirectoryLeftByAKilledSetupIsAdopted) {
  db::Profile p = Created();
  // Reserved in the parent, because a SQLite connection must not be used in a forked child; the
  // child touches only the file system.
  auto reserved = service_->ReserveLarkspireRuntime(ProfileDir(p), "", p.id, false);
  ASSERT_TRUE(reserved.has_value()) << reserved.error().message();
  const pid_t child = ::fork();
  if (child == 0) {
    // Killed after the rename, before the ready record is stored.
    if (PrepareLarkspireRuntimeDirectory(*reserved)) ::_exit(3);
    ::raise(SIGKILL);
    ::_exit(4);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An exit with 3 would mean that the preparation failed and 4 that the signal did not end the
  // child; death by SIGKILL is the one result that leaves the state wanted here.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(Record(p), Marker(ProfileDir(p), "1", p.id, false));

  // The directory now holds a ready marker while the row is not ready. The call loads that row,
  // accepts the directory by its marker and stores the row as ready, with the same number.
  auto adopted = service_->LocalLarkspireProfile(&p);
  ASSERT_TRUE(adopted.has_value()) << adopted.error().message();
  EXPECT_EQ(adopted->user_id, "1");
  EXPECT_EQ(Record(p), Marker(ProfileDir(p), "1", p.id, true));
}

TEST_F(RuntimeRecordTest, ASetupLockHeldByAnotherProcessFailsAtOnce) {
  db::Profile p = Created();
  fs::create_directories(Profiles());
  // The lock is held by a separate process, so the refusal comes from the lock file and not from
  // the mutex inside this process.
  testing::LockHolder holder;
  ASSERT_TRUE(holder.Start((Profiles() / ("." + p.id + ".setup.lock")).string()));
  const auto settings = SettingsRows(*db_);
  auto result = service_->LocalLarkspireProfile(&p);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Larkspire 环境正在创建：该环境正在由另一进程初始化");
  // The lock is taken before the row is loaded or reserved, so a refused call leaves no
  // reservation behind.
  EXPECT_EQ(SettingsRows(*db_), settings);
  EXPECT_FALSE(fs::exists(ProfileDir(p)));
}

TEST(RuntimeRecordRules, SameDirectory) {
  base::testing::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directory_symlink(dir / "a", dir / "link");
  // There is no "x" in the directory, so this match comes from cleaning the text; examining the
  // path on disk would fail.
  EXPECT_TRUE(SameLarkspireRuntimeDirectory(dir / "a", dir.path() + "/x/../a/"));
  // The texts differ here, and the match comes from device and inode after the link is followed.
  EXPECT_TRUE(SameLarkspireRuntimeDirectory(dir / "a", dir / "link"));
  EXPECT_FALSE(SameLarkspireRuntimeDirectory(dir / "a", dir / "missing"));
  // The same link that counts as equal above is refused here, because this check does not follow
  // it.
  EXPECT_EQ(CheckLarkspireDirectory(dir / "link").message(), "环境路径必须是实际目录");
  EXPECT_TRUE(CheckLarkspireDirectory(dir / "missing").Is(base::ErrNotExist));
}

}  // namespace
}  // namespace wrenmoor::services
