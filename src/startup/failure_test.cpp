/*
 * Checks the handling of failed starts inside the test process: the log writers, the texts of the
 * migration alert, the choices of HandleStartupFailure and the logs of MigrateData. Helpers build
 * a schema 26 store and the errors a refused or failed migration gives, and FakeOperations stands
 * in for the desktop while it records the order of calls. TMPDIR and the interface language are
 * state of the whole process, so tests that change them put them back.
 */
#include "startup/failure.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/files.h"
#include "base/sprintf.h"
#include "base/testing/temp_dir.h"
#include "db/errors.h"
#include "locales/current_locale.h"
#include "migrate/errors.h"
#include "migrate/guard.h"
#include "migrate/testing/schema26_testutil.h"
#include "re2/re2.h"
#include "startup/migration.h"
#include "startup/startup_log.h"
#include "startup/text_logger.h"

namespace wrenmoor::startup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file that cannot be opened reads as empty, so a missing log fails the text match that follows.
std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps only the permission bits. The zeroed struct makes a failed stat give mode 0, which matches
// none of the expected modes.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Points the system temporary directory at a folder of the test, so the
// fallback logs land there.
class ScopedTmpDir {
 public:
  // The member dir_ is constructed before this body runs and destroyed after the destructor's
  // body, so its lifetime covers the whole time TMPDIR points at it.
  ScopedTmpDir() {
    const char* old = std::getenv("TMPDIR");
    // getenv may return storage that setenv changes, so the old value is copied before it is
    // replaced.
    if (old != nullptr) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (old_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_.c_str(), 1);
    }
  }
  fs::path path() const { return dir_.path(); }

 private:
  base::testing::TempDir dir_;
  std::string old_;
};

TEST(TextLogger, WritesKeyValueLines) {
  TextLogger log(nullptr);
  // Each field tests one quoting rule: a blank, an empty value, "=", a quote, a backslash and a
  // line break call for quotes, while plain and Chinese text stays bare.
  log.Info("data migration stage", {{"stage", "guard"},
                                    {"path", "/a b"},
                                    {"empty", ""},
                                    {"eq", "a=b"},
                                    {"quote", "say \"hi\""},
                                    {"slash", "a\\b"},
                                    {"line", "a\nb"},
                                    {"han", "迁移已拒绝"}});
  // A number is written without quotes, as n=5.
  log.Error("x", {{"n", std::int64_t{5}}});
  const std::string text = log.Buffer();
  // FullMatch covers the whole buffer, so an extra line or field would fail. The doubled
  // backslashes are the pattern's own escapes: the log holds a\\b for the value a\b.
  EXPECT_TRUE(RE2::FullMatch(
      text,
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg="data migration stage" )"
      R"(stage=guard path="/a b" empty="" eq="a=b" quote="say \\"hi\\"" slash="a\\\\b" line="a\\nb" han=迁移已拒绝)"
      "\n"
      R"(time=\S+ level=ERROR msg=x n=5)"
      "\n"))
      << text;
}

TEST(StartupLog, EntriesAreAppendedPrivately) {
  ScopedTmpDir tmp;
  base::testing::TempDir dir;
  const fs::path log = fs::path(dir.path()) / "logs" / "startup.log";
  EXPECT_EQ(RecordStartupFailure(dir.path(), base::Error::New("first")), log.string());
  // The second call must return the same path and add to the file; the match below finds both
  // entries in order.
  EXPECT_EQ(RecordStartupFailure(dir.path(), base::Error::New("second\nline")), log.string());
  const std::string text = Bytes(log);
  // An entry is a heading line, the message with its own line breaks kept, and a blank line that
  // sets it off from the next.
  EXPECT_TRUE(RE2::FullMatch(text, R"(\S+ Wrenmoor startup failed \(linux/\w+\)\nfirst\n\n)"
                                   R"(\S+ Wrenmoor startup failed \(linux/\w+\)\nsecond\nline\n\n)"))
      << text;
  // Only the owner may enter the folder or read the log, because error texts can contain paths and
  // details of the user's data.
  EXPECT_EQ(Mode(log.parent_path()), 0700u);
  EXPECT_EQ(Mode(log), 0600u);
}

TEST(StartupLog, UnusableLogsFallBackToATemporaryFolder) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& data_dir)> make;
    // The error expected from a direct write to the log. The case that has none is the one run
    // without a data directory.
    std::string reason;
  };
  const Case cases[] = {
      {"logs is a link",
       [](const fs::path& d) {
         fs::create_directories(d / "elsewhere");
         fs::create_directory_symlink(d / "elsewhere", d / "logs");
       },
       "启动日志目录必须是普通目录"},
      {"startup.log is a folder", [](const fs::path& d) { fs::create_directories(d / "logs" / "startup.log"); },
       "启动日志必须是普通文件"},
      {"no data directory", [](const fs::path&) {}, ""},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so the fallback path found belongs to this case.
    ScopedTmpDir tmp;
    base::testing::TempDir dir;
    c.make(dir.path());
    const std::string data_dir = c.reason.empty() ? "" : dir.path();
    const std::string path = RecordStartupFailure(data_dir, base::Error::New("boom"));
    // The folder's name has a part that differs from run to run, so it is matched by pattern; the
    // temporary path is quoted because it may hold characters special to a pattern.
    EXPECT_TRUE(RE2::FullMatch(path, RE2::QuoteMeta(tmp.path().string()) + R"(/Wrenmoor-startup-\w+/startup\.log)"))
        << c.name << ": " << path;
    EXPECT_THAT(Bytes(path), HasSubstr("\nboom\n\n")) << c.name;
    // The link's target is an ordinary folder, so a log there would mean that the link had been
    // followed.
    EXPECT_FALSE(fs::exists(dir.path() / fs::path("elsewhere/startup.log"))) << c.name;
    if (!c.reason.empty()) {
      // RecordStartupFailure gives only the fallback path and not why the first place was turned
      // down, so the reason is read from the writer itself.
      EXPECT_EQ(WriteStartupFailureLog((fs::path(dir.path()) / "logs" / "startup.log").string(), "x").message(),
                c.reason);
    }
  }
}

// A schema 26 data directory whose profiles are named and numbered.
void Schema26(const fs::path& dir, const std::vector<std::tuple<std::string, std::int64_t, std::string>>& profiles) {
  // Each profile is an id, a display number and a name. A number of 0 or less leaves the display
  // number unset.
  migrate::testing::Schema26Store store((dir / "wrenmoor.db").string());
  for (const auto& [id, number, name] : profiles) {
    auto row = migrate::testing::Schema26Store::Row(id, name, "{}");
    if (number > 0) row.display_id = number;
    store.AddProfile(row);
  }
  store.Close();
  ASSERT_TRUE(store.error().ok()) << store.error().message();
}

// Builds the error through the same collector type as the guard, so that it carries the profile
// ids the labels are later looked up by.
base::Error Refusal(const std::vector<std::string>& ids) {
  migrate::BrowsersRunning found;
  for (const auto& id : ids) found.Add(id, "running " + id);
  return found.ToError();
}

// Held by shared_ptr because MakeMigrationError takes it in that form to wrap it into an error.
std::shared_ptr<MigrationFailure> Failure(base::Error err, std::string backup = "", std::string log = "") {
  auto f = std::make_shared<MigrationFailure>();
  f->err = std::move(err);
  f->result.backup_path = std::move(backup);
  f->log_path = std::move(log);
  return f;
}

TEST(MigrationAlert, NamesUpToThreeRunningProfilesInNumberOrder) {
  base::testing::TempDir dir;
  Schema26(dir.path(), {{"a", 4, "Delta"}, {"b", 2, "Two\n  lines"}, {"c", 3, " Gamma "}, {"d", 1, "Alpha"}});
  TextLogger log(nullptr);
  // Five browsers run, but the store knows four of them. Sorted by number they are d, b, c and a,
  // and the first three get labels.
  auto failure = Failure(Refusal({"a", "b", "c", "d", "e"}));
  failure->ReadProfileLabels(dir.path(), log);
  // Line breaks and runs of blanks in a name become one blank and the ends are trimmed: "Two\n
  // lines" gives "Two lines" and " Gamma " gives "Gamma".
  EXPECT_EQ(failure->profile_labels, (std::vector<std::string>{"#1 Alpha", "#2 Two lines", "#3 Gamma"}));
  // The count takes in the profile left out of the list and the one not in the store, so the
  // message can say how many browsers are open.
  EXPECT_EQ(failure->profile_count, 5);
  EXPECT_EQ(MigrationFailureMessage(*failure, "en"),
            "Environment browsers opened by the previous version are still running: #1 Alpha, #2 Two lines, #3 "
            "Gamma (5 browsers in total). Close them and reopen Wrenmoor; your data will remain unchanged.");
  // Reading the labels went without a warning, even with an id that the store does not have.
  EXPECT_EQ(log.Buffer(), "");
  // Read once: a second read changes nothing.
  fs::remove(fs::path(dir.path()) / "wrenmoor.db");
  // The database is gone now, so the labels can only still be there because the second call did
  // not read again.
  failure->ReadProfileLabels(dir.path(), log);
  EXPECT_EQ(failure->profile_labels.size(), 3u);

  // A failure whose labels were not read yet does go to the missing database. It ends in a warning
  // and no labels, and the message falls back to the text without names.
  auto missing = Failure(Refusal({"x", "y"}));
  missing->ReadProfileLabels(dir.path(), log);
  EXPECT_TRUE(missing->profile_labels.empty());
  EXPECT_THAT(log.Buffer(), HasSubstr("level=WARN msg=\"read running profile labels for migration refusal\" error="));
  EXPECT_EQ(MigrationFailureMessage(*missing, "en"),
            "Environment browsers opened by the previous version are still running. Close them and reopen Wrenmoor; "
            "your data will remain unchanged.");
}

TEST(MigrationAlert, MessagesByKindAndLanguage) {
  struct Case {
    base::Error err;
    std::string backup, log, locale, want;
  };
  const base::Error failed = base::Error::New("boom");
  // The joined error holds both, and the recovery text has to win over the general failure text.
  const base::Error recovery = base::Join({failed, migrate::ErrRecoveryRequired});
  const Case cases[] = {
      {failed, "", "", "en", "The data upgrade failed. Your original data is unchanged."},
      {failed, "/d/b.bak", "/t/startup.log", "en",
       "The data upgrade failed. Your original data is unchanged.\n\nThe original data is backed up at "
       "/d/b.bak\n\nSee the log for details: /t/startup.log"},
      {recovery, "/d/b.bak", "", "en",
       "The original data could not be restored automatically. Keep the backup and contact support. The backup is "
       "at /d/b.bak"},
      {Refusal({"x"}), "", "", "zh-Hans", ""},
  };
  for (const Case& c : cases) {
    auto f = Failure(c.err, c.backup, c.log);
    f->profiles_read = true;
    const std::string got = MigrationFailureMessage(*f, c.locale);
    // For the case without a full text only the beginning is compared, which is enough to show the
    // language.
    if (c.want.empty()) {
      EXPECT_THAT(got, StartsWith("上一版本打开的环境浏览器")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(MigrationAlert, LocaleFromThePreferences) {
  base::testing::TempDir dir;
  // Sets the language for the whole process, and the last line of the test puts it back for the
  // tests after it.
  locales::SetLocale("zh-Hans");
  EXPECT_EQ(MigrationLocale(dir.path()), "zh-Hans");
  // The temporary stream closes at the end of the statement, so the file is complete when the next
  // line reads it.
  std::ofstream(fs::path(dir.path()) / "ui-settings.json") << R"({"locale":"en","theme":"dark"})";
  EXPECT_EQ(MigrationLocale(dir.path()), "en");
  // JSON that breaks off must count as no setting at all, which gives the interface language
  // again.
  std::ofstream(fs::path(dir.path()) / "ui-settings.json") << R"({"locale":)";
  EXPECT_EQ(MigrationLocale(dir.path()), "zh-Hans");
  locales::SetLocale("");
}

// Operations that record what was asked of them.
struct FakeOperations {
  // The operations in the order they were called, so a test can check both which ones ran and
  // their sequence.
  std::vector<std::string> calls;
  base::Error show_err;
  // By default the user declines, while the default errors below stand for success, so a case sets
  // only what differs.
  base::Result<bool> answer = false;
  base::Error repair_err, restart_err;
  std::string shown_title, shown_message, prompt;
  std::vector<std::string> reported;

  StartupOperations Make() {
    StartupOperations ops;
    // The functions hold a pointer to this object, so it must stay in place for as long as the
    // returned operations are used.
    ops.show = [this](const std::string& title, const std::string& message, const std::string& button) {
      calls.push_back("show");
      shown_title = title;
      shown_message = message;
      (void)button;
      return show_err;
    };
    ops.prompt_repair = [this](const std::string& message) {
      calls.push_back("prompt");
      prompt = message;
      return answer;
    };
    ops.repair = [this](const std::string&) {
      calls.push_back("repair");
      return repair_err;
    };
    ops.restart = [this] {
      calls.push_back("restart");
      return restart_err;
    };
    // Keeps only the message and writes no log, so a log found by a test was written by the code
    // under test.
    ops.report = [this](const std::string&, const base::Error& err) {
      calls.push_back("report");
      reported.push_back(err.message());
    };
    return ops;
  }
};

TEST(HandleStartupFailure, ExitCodesAndWhatIsShown) {
  ScopedTmpDir tmp;
  // Wrapped the way an opening error arrives, so the repair has to be recognised inside another
  // error.
  const base::Error repair_required = base::Errorf("open database: %w", db::ErrDatabaseRepairRequired);
  struct Case {
    std::string name;
    base::Error err;
    std::function<void(FakeOperations&)> setup;
    int code;
    // The exact sequence expected. Besides the right calls it shows what must not follow: no
    // restart after a failed repair, no report after a decline.
    std::vector<std::string> calls;
    std::string reported;
  };
  const Case cases[] = {
      {"refusal", MakeMigrationError(Failure(Refusal({"p"}))), [](FakeOperations&) {}, 0, {"show"}, ""},
      {"refusal, alert fails",
       MakeMigrationError(Failure(Refusal({"p"}))),
       [](FakeOperations& f) { f.show_err = base::Error::New("no display"); },
       0,
       {"show"},
       ""},
      {"migration failure",
       MakeMigrationError(Failure(base::Error::New("boom"))),
       [](FakeOperations&) {},
       1,
       {"show"},
       ""},
      {"prompt fails",
       repair_required,
       [](FakeOperations& f) { f.answer = base::Fail(base::Error::New("no display")); },
       1,
       {"prompt", "report"},
       "无法显示数据库修复提示：no display"},
      {"declined", repair_required, [](FakeOperations&) {}, 1, {"prompt"}, ""},
      {"repair fails",
       repair_required,
       [](FakeOperations& f) {
         // The user agrees, but the repair fails, so the restart must not be reached.
         f.answer = true;
         f.repair_err = base::Error::New("disk full");
       },
       1,
       {"prompt", "repair", "report"},
       "数据库修复失败，已保留原数据：disk full"},
      {"restart fails",
       repair_required,
       [](FakeOperations& f) {
         // The repair succeeds by default, so this case gets as far as the restart.
         f.answer = true;
         f.restart_err = base::Error::New("cannot find executable path");
       },
       1,
       {"prompt", "repair", "restart", "report"},
       "数据库已修复，但自动重启失败，请手动打开 Wrenmoor：cannot find executable path"},
      {"repaired and restarted",
       repair_required,
       [](FakeOperations& f) { f.answer = true; },
       0,
       {"prompt", "repair", "restart"},
       ""},
      {"other", base::Error::New("something else"), [](FakeOperations&) {}, 1, {"report"}, "something else"},
  };
  for (const Case& c : cases) {
    base::testing::TempDir dir;
    FakeOperations fake;
    c.setup(fake);
    EXPECT_EQ(HandleStartupFailure(dir.path(), c.err, fake.Make()), c.code) << c.name;
    // Compares the whole list, so an additional call or a different order fails as well.
    EXPECT_EQ(fake.calls, c.calls) << c.name;
    if (!c.reported.empty()) {
      // Asserted before the access, so that an empty list ends the test instead of being read out
      // of range.
      ASSERT_EQ(fake.reported.size(), 1u) << c.name;
      EXPECT_EQ(fake.reported[0], c.reported) << c.name;
    }
    if (c.err.Is(db::ErrDatabaseRepairRequired)) {
      const std::string log = (fs::path(dir.path()) / "logs" / "startup.log").string();
      EXPECT_THAT(fake.prompt, StartsWith("本地数据库的环境编号记录不完整，暂时无法启动。\n\n点击“修复并重启”后"));
      EXPECT_THAT(fake.prompt, HasSubstr("详细错误：\nopen database: database repair is required\n\n错误日志：" + log))
          << c.name;
      // The entry must exist in every repair case, also when the user declines, since it is
      // written before the prompt.
      EXPECT_THAT(Bytes(log), HasSubstr("open database: database repair is required")) << c.name;
    }
  }
}

TEST(HandleStartupFailure, TheGenericAlertNamesTheLog) {
  ScopedTmpDir tmp;
  base::testing::TempDir dir;
  // The title and the button follow this language, while the body is expected in Chinese whatever
  // the setting.
  locales::SetLocale("en");
  std::string title, message, button;
  ReportStartupFailure(dir.path(), base::Error::New("it broke"),
                       [&](const std::string& t, const std::string& m, const std::string& b) {
                         title = t;
                         message = m;
                         button = b;
                         return base::Error();
                       });
  // Put back before the checks, so a failed check cannot leave the language changed.
  locales::SetLocale("");
  EXPECT_EQ(title, "Wrenmoor could not start");
  EXPECT_EQ(button, "Got it");
  EXPECT_EQ(message, "Wrenmoor 无法启动。\n\nit broke\n\n错误日志：" +
                         (fs::path(dir.path()) / "logs" / "startup.log").string() + "\n请将错误日志提供给开发者。");
}

TEST(MigrateData, KeepsTheLogOfACompletedMigration) {
  ScopedTmpDir tmp;
  base::testing::TempDir dir;
  Schema26(dir.path(), {{"a", 1, "Alpha"}});
  migrate::Result result;
  ASSERT_TRUE(MigrateData(dir.path(), result).ok());
  // Tells a migration that took place apart from a call that found nothing to do, as both return
  // no error.
  EXPECT_TRUE(result.migrated);
  const std::string log = Bytes(fs::path(dir.path()) / "logs" / "startup.log");
  EXPECT_THAT(log, HasSubstr("level=INFO msg=\"data migration completed\" from=26 to=27 profiles=1 backup="));
  // Nothing to do: nothing is written.
  ASSERT_TRUE(MigrateData(dir.path(), result).ok());
  // The store is already current, so the second call must leave the log byte for byte as it was.
  EXPECT_EQ(Bytes(fs::path(dir.path()) / "logs" / "startup.log"), log);
}

TEST(MigrateData, AFailedMigrationSavesItsLogApart) {
  ScopedTmpDir tmp;
  base::testing::TempDir dir;
  Schema26(dir.path(), {{"a", 1, "Alpha"}, {"b", 2, "Beta"}});
  char host[256] = {};
  ::gethostname(host, sizeof(host));
  // Only profile b gets a lock, so the label expected below shows that the failure names the
  // running profile and not all of them.
  fs::create_directories(fs::path(dir.path()) / "profiles" / "b");
  // The lock names this host and the test's own process, which is alive, so the guard takes it for
  // a running browser.
  fs::create_symlink(std::string(host) + "-" + std::to_string(::getpid()),
                     fs::path(dir.path()) / "profiles" / "b" / "SingletonLock");
  migrate::Result result;
  auto err = MigrateData(dir.path(), result);
  ASSERT_TRUE(err.Is(migrate::ErrBrowsersRunning));
  EXPECT_THAT(err.message(), StartsWith("upgrade database: 迁移已拒绝: 旧版本的环境浏览器仍在运行: "));
  const auto* failure = err.As<MigrationFailure>();
  ASSERT_NE(failure, nullptr);
  // MigrateData has read the labels before it returns, so the alert can be built later without
  // opening the store again.
  EXPECT_TRUE(failure->profiles_read);
  EXPECT_EQ(failure->profile_labels, (std::vector<std::string>{"#2 Beta"}));
  // The log of a failed migration is saved under the temporary folder.
  EXPECT_TRUE(
      RE2::FullMatch(failure->log_path, RE2::QuoteMeta(tmp.path().string()) + R"(/Wrenmoor-startup-\w+/startup\.log)"));
  EXPECT_THAT(Bytes(failure->log_path), HasSubstr("level=ERROR msg=\"database upgrade failed\" error="));
  // The refused migration must not add a logs folder to the older version's data.
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "logs"));
}

}  // namespace
}  // namespace wrenmoor::startup
