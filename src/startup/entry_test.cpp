// The built program started on prepared data directories, headless: the
// exit codes, the start-up log and the standard-log lines of each outcome.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/profiles.h"
#include "desktop/testing/local_endpoints.h"
#include "jsonutil/json.h"
#include "migrate/testing/schema26_testutil.h"

// Starts the built program as a child process on data directories that each test prepares, then
// checks its exit code, its captured output and the files it left. EntryTest::Start builds the
// environment and arguments, spawns the program, waits for it through WaitFor and returns both
// results as an Exit. DialogTest goes through the same Start, but adds an X server shared by its
// whole suite and a preloaded clicker, whose log of JSON lines Records reads back. A test has to
// put its store, links or lock files in place before the start, and close its own handles unless
// an open database is the point of the test.
extern char** environ;

namespace wrenmoor::startup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed text
// match and not as an exception.
std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Exit {
  // Real exit statuses are 0 to 255, so -1 cannot be mistaken for one: it means a failed spawn, a
  // death by signal or a timeout.
  int code = -1;
  std::string output;  // standard error and output
};

// Waits for `pid` up to 60 s; a process that does not end is killed and
// counts as code -1.
int WaitFor(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    // WNOHANG makes the call return 0 while the child still runs, which turns the loop into a poll
    // every 5 ms that can watch the deadline.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A child ended by a signal has no exit status and is reported as -1, the same as a timeout.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The blocking wait after the SIGKILL has already reaped the child, so no zombie stays
      // behind for later waits to find.
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class EntryTest : public ::testing::Test {
 protected:
  // SetUp leaves this folder uncreated, so a test can tell from its absence that the program did
  // not touch it.
  fs::path D() const { return fs::path(root_.path()) / "data"; }
  // The child gets this folder as TMPDIR, which is why fallback logs and the logs of failed
  // migrations are looked for here.
  fs::path Tmp() const { return fs::path(root_.path()) / "tmp"; }

  void SetUp() override { fs::create_directories(Tmp()); }

  // Runs the program with `args` and the environment: HOME, TMPDIR and
  // XDG_DATA_HOME inside the test's folder, no display, the endpoints on
  // loopback, plus `env`.
  Exit Start(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
             const fs::path& cwd = {}) {
    // Created at the first start and kept for the following ones, so several starts within a test
    // talk to the same endpoints.
    if (!endpoints_) endpoints_ = std::make_unique<desktop::testing::LocalEndpoints>(root_.path());
    // try_emplace keeps a value the test passed in, here and for the data directory, XDG_DATA_HOME
    // and LANG. HOME, TMPDIR and PATH are assigned outright and cannot be overridden.
    for (const auto& [name, value] : endpoints_->Environment()) env.try_emplace(name, value);
    env.try_emplace("WRENMOOR_DATA_DIR", D().string());
    env["HOME"] = root_.path();
    env["TMPDIR"] = Tmp().string();
    env.try_emplace("XDG_DATA_HOME", (fs::path(root_.path()) / "xdg").string());
    env["PATH"] = "/usr/bin:/bin";
    env.try_emplace("LANG", "C");
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    // The pointers refer into the strings of env_text, so that vector must be complete first: a
    // later push_back could move the strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    // posix_spawn finds the end of the environment by this null pointer, and the end of the
    // arguments by the one in argv.
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {WRENMOOR_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The counter gives each start of a test its own file (out0, out1, ...), so the output of one
    // run cannot be taken for that of another.
    const fs::path out = fs::path(root_.path()) / ("out" + std::to_string(runs_++));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added, so descriptor 1 is already the output file.
    // Sharing its file offset lets both streams append in turn without overwriting each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The change of directory happens in the child only; the test process keeps its own working
    // directory.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    // posix_spawn returns the error number itself and does not search PATH for the program.
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return {};
    Exit e;
    e.code = WaitFor(pid);
    // Read after the child has ended, so everything the child itself wrote is in the file.
    e.output = Bytes(out);
    return e;
  }

  std::string StartupLog() const { return Bytes(D() / "logs" / "startup.log"); }

  // Version 26 is the one that migrates; a test passes another, such as 25, to get a store that
  // the migration turns down.
  void Schema26(std::int64_t version = 26) {
    fs::create_directories(D());
    migrate::testing::Schema26Store store((D() / "wrenmoor.db").string(), version);
    auto row = migrate::testing::Schema26Store::Row("p1", "Alpha", "{}");
    // Alerts name the profile by this number and its name: "#1 Alpha".
    row.display_id = 1;
    store.AddProfile(row);
    store.Close();
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with the
    // store as it is.
    ASSERT_TRUE(store.error().ok()) << store.error().message();
  }

  // A store whose only profile has lost its display number.
  void NeedsRepair() {
    // Opening through the current database code creates a store of the current schema, so the
    // start meets the repair and not a migration.
    auto store = db::DB::Open(D().string());
    ASSERT_TRUE(store.has_value());
    db::Profile p;
    p.name = "p";
    p.kernel_family = "larkspire";
    ASSERT_TRUE(db::Profiles(**store).CreateProfile(p).ok());
    ASSERT_TRUE((*store)->Exec("DELETE FROM profile_display_ids").ok());
    // The store is closed before the program starts, so that no handle of the test is open on the
    // file during the start.
    ASSERT_TRUE((*store)->Close().ok());
  }

  // Declared before endpoints_ and therefore destroyed after it, so the folder object outlives the
  // endpoints that were given its path.
  base::testing::TempDir root_;
  std::unique_ptr<desktop::testing::LocalEndpoints> endpoints_;
  int runs_ = 0;
};

// The failure a headless start ends with once it has passed the store. Tests use it as proof that
// the start got that far, because exit code 1 alone would fit earlier failures too.
constexpr std::string_view kNoDisplay = "运行 Wrenmoor: no graphical display is available";

TEST_F(EntryTest, RelayModeOnlyWithTheSwitchAlone) {
  auto relay = Start({"--larkspire-proxy-relay="});
  EXPECT_EQ(relay.code, 1);
  EXPECT_THAT(relay.output, HasSubstr("Larkspire 代理转发进程退出: "));
  // The relay must leave the user's data alone, so not even the data directory may appear.
  EXPECT_FALSE(fs::exists(D()));

  // With a further argument the desktop application starts.
  auto desktop = Start({"--larkspire-proxy-relay=", "more"});
  EXPECT_EQ(desktop.code, 1);
  EXPECT_THAT(desktop.output, Not(HasSubstr("Larkspire 代理转发进程退出")));
  // Both runs exit with 1; what tells them apart is the relay's message in the first and the
  // database in the second.
  EXPECT_TRUE(fs::exists(D() / "wrenmoor.db"));
  EXPECT_THAT(StartupLog(), HasSubstr(kNoDisplay));
}

TEST_F(EntryTest, DataDirectoryFromTheEnvironment) {
  // Blanks only: the per-user folder.
  EXPECT_EQ(Start({}, {{"WRENMOOR_DATA_DIR", " \t "}}).code, 1);
  // Start sets XDG_DATA_HOME to the "xdg" folder of the test, so the per-user folder becomes
  // xdg/Wrenmoor.
  EXPECT_TRUE(fs::exists(fs::path(root_.path()) / "xdg" / "Wrenmoor" / "wrenmoor.db"));
  // Surrounding blanks are dropped; a relative path is used as it is.
  const fs::path cwd = fs::path(root_.path()) / "cwd";
  // The folder has to exist before the start, since the child changes into it before it runs the
  // program.
  fs::create_directories(cwd);
  EXPECT_EQ(Start({}, {{"WRENMOOR_DATA_DIR", "  rel/dir  "}}, cwd).code, 1);
  // "  rel/dir  " loses its blanks and is then resolved against the child's working directory,
  // giving cwd/rel/dir.
  EXPECT_TRUE(fs::exists(cwd / "rel" / "dir" / "wrenmoor.db"));
  EXPECT_THAT(Bytes(cwd / "rel" / "dir" / "logs" / "startup.log"), HasSubstr(kNoDisplay));
}

// A data directory reached through a link (given as one, or below a linked
// home) opens on every start, also once its store holds data.
TEST_F(EntryTest, ADataDirectoryReachedThroughALinkOpensOnEveryStart) {
  const fs::path root = fs::canonical(root_.path());
  struct Case {
    std::string name;
    fs::path link;  // made to point at `target`
    fs::path target;
    fs::path given;  // the data directory as the start is told it
    fs::path real;   // where its files are
  };
  const Case cases[] = {
      {"the directory a link", root / "data-link", root / "real-data", root / "data-link", root / "real-data"},
      {"a parent a link", root / "home-link", root / "real-home", root / "home-link" / "Wrenmoor",
       root / "real-home" / "Wrenmoor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.target);
    fs::create_directory_symlink(c.target, c.link);
    for (int start = 0; start < 2; ++start) {
      auto e = Start({}, {{"WRENMOOR_DATA_DIR", c.given.string()}});
      EXPECT_EQ(e.code, 1) << e.output;
      EXPECT_THAT(e.output, Not(HasSubstr("schema inspection"))) << start;
    }
    {
      // A profile edited while the store is open, its write still in the
      // WAL when the program starts.
      auto store = db::DB::Open(c.given.string());
      ASSERT_TRUE(store.has_value());
      db::Profile p;
      p.name = "edited";
      p.kernel_family = "larkspire";
      ASSERT_TRUE(db::Profiles(**store).CreateProfile(p).ok());
      ASSERT_GT(fs::file_size(c.real / "wrenmoor.db-wal"), 0u);
      auto e = Start({}, {{"WRENMOOR_DATA_DIR", c.given.string()}});
      EXPECT_EQ(e.code, 1) << e.output;
      EXPECT_THAT(e.output, Not(HasSubstr("schema inspection")));
      ASSERT_TRUE((*store)->Close().ok());
    }
    const std::string log = Bytes(c.real / "logs" / "startup.log");
    std::size_t starts = 0;
    for (auto at = log.find(kNoDisplay); at != std::string::npos; at = log.find(kNoDisplay, at + 1)) ++starts;
    EXPECT_EQ(starts, 3u) << log;
    EXPECT_FALSE(fs::is_symlink(c.real));
  }
}

TEST_F(EntryTest, AHeadlessStartStillMigrates) {
  Schema26();
  auto e = Start({});
  EXPECT_EQ(e.code, 1);
  EXPECT_TRUE(fs::exists(D() / "wrenmoor.db.schema26.bak"));
  const std::string log = StartupLog();
  const auto completed = log.find("msg=\"data migration completed\" from=26 to=27 profiles=1");
  ASSERT_NE(completed, std::string::npos) << log;
  // The search begins at the migration's own line, so the display failure has to come after it:
  // the migration ran to its end first.
  EXPECT_NE(log.find(kNoDisplay, completed), std::string::npos) << log;
  // The stage lines also reach the standard log, not just the file in the data directory.
  EXPECT_THAT(e.output, HasSubstr("level=INFO msg=\"data migration stage\" stage=replace"));
}

TEST_F(EntryTest, MigrationFailuresByKind) {
  struct Case {
    std::string name;
    std::function<void()> make;
    // 0 for the refusal over running browsers, which the user can settle by closing them, and 1
    // for a migration that failed.
    int code;
  };
  char host[256] = {};
  ::gethostname(host, sizeof(host));
  // The browser's lock is a link whose target reads host-pid, for example "myhost-4321". The pid
  // of this test belongs to a live process, so the lock looks like that of a running browser.
  const std::string lock_target = std::string(host) + "-" + std::to_string(::getpid());
  const Case cases[] = {
      {"browsers still run",
       [&] {
         Schema26();
         fs::create_directories(D() / "profiles" / "p1");
         // The target is text and not an existing file; create_symlink accepts such a dangling
         // link.
         fs::create_symlink(lock_target, D() / "profiles" / "p1" / "SingletonLock");
       },
       0},
      {"unsupported version", [&] { Schema26(25); }, 1},
  };
  for (const Case& c : cases) {
    // Both folders are emptied so that nothing from the previous case can satisfy or break the
    // checks. Tmp is made again because the child's TMPDIR points there.
    fs::remove_all(D());
    fs::remove_all(Tmp());
    fs::create_directories(Tmp());
    c.make();
    auto e = Start({});
    EXPECT_EQ(e.code, c.code) << c.name << "\n" << e.output;
    // Without a display the alert itself fails. That is only logged, and the exit code stays the
    // one of the migration's outcome.
    EXPECT_THAT(e.output, HasSubstr("显示迁移提示失败: no graphical display is available")) << c.name;
    EXPECT_THAT(e.output, HasSubstr("迁移日志: " + (Tmp() / "Wrenmoor-startup-").string())) << c.name;
    // The log of a failed migration goes to the temporary folder, which leaves the data directory
    // as the older version knew it.
    EXPECT_FALSE(fs::exists(D() / "logs")) << c.name;
    // Both cases are turned down before the backup stage, so no backup file may exist.
    EXPECT_FALSE(fs::exists(D() / "wrenmoor.db.schema26.bak")) << c.name;
  }
}

TEST_F(EntryTest, ARepairThatCannotBeAskedForEndsTheStart) {
  NeedsRepair();
  auto e = Start({});
  EXPECT_EQ(e.code, 1);
  EXPECT_THAT(e.output, HasSubstr("无法显示数据库修复提示：no graphical display is available"));
  const std::string log = StartupLog();
  // This entry is written before the prompt is attempted, so the cause is on disk even though the
  // prompt then fails.
  EXPECT_THAT(log, HasSubstr("database repair is required"));
  // The second entry comes from the report of the failed prompt. The leading line break checks
  // that it begins a line of its own.
  EXPECT_THAT(log, HasSubstr("\n无法显示数据库修复提示：no graphical display is available"));
  // No backup folder means the repair did not begin without the user's consent.
  EXPECT_FALSE(fs::exists(D() / "backups"));
}

TEST_F(EntryTest, AnUnusableLogFolderFallsBack) {
  // The link leads to a usable folder, so the fallback is caused by the link and not by a failed
  // write.
  fs::create_directories(D() / "elsewhere");
  fs::create_directory_symlink(D() / "elsewhere", D() / "logs");
  auto e = Start({});
  EXPECT_EQ(e.code, 1);
  EXPECT_THAT(e.output, HasSubstr("启动错误日志: " + (Tmp() / "Wrenmoor-startup-").string()));
  // Nothing may be written through the link into the folder behind it.
  EXPECT_FALSE(fs::exists(D() / "elsewhere" / "startup.log"));
}

// The sqlite3 command line holds the live database open in WAL mode: the
// guard cannot lock its shared-memory file and the migration is refused.
TEST_F(EntryTest, AnotherProcessHoldingTheDatabaseRefusesTheMigration) {
  Schema26();
  int to_child[2], from_child[2];
  // Close-on-exec keeps the test's own pipe ends out of sqlite3. If the child inherited the write
  // end of its input, it would never see the end of that input and would not exit.
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made on descriptors 0 and 1 do not carry the close-on-exec flag and so stay open in
  // sqlite3.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  const std::string db_path = (D() / "wrenmoor.db").string();
  char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>(db_path.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/usr/bin/sqlite3", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The query makes sqlite3 use the database in WAL mode, and its answer "ready|1" (the one
  // profile of Schema26) tells the test when that has happened.
  const std::string script = "PRAGMA journal_mode=WAL;\nSELECT 'ready', count(*) FROM profiles;\n";
  ASSERT_EQ(::write(to_child[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  std::string seen;
  char buf[256];
  // A read may return part of a line, so the pieces are collected until the whole answer is there.
  while (seen.find("ready|1") == std::string::npos) {
    const ssize_t n = ::read(from_child[0], buf, sizeof(buf));
    // End of output or an error ends the loop; the assertion below then fails and shows what had
    // arrived.
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_THAT(seen, HasSubstr("ready|1"));

  // At this point sqlite3 is idle, waiting for more input with the database still open, which is
  // the state the program has to detect.
  auto e = Start({});
  ::close(to_child[1]);
  ::close(from_child[0]);
  // Closing the write end gave sqlite3 its end of input, on which it leaves with 0.
  EXPECT_EQ(WaitFor(pid), 0);
  EXPECT_EQ(e.code, 1) << e.output;
  EXPECT_THAT(e.output, HasSubstr("迁移已拒绝: 数据库锁无法独占: " + db_path));
  EXPECT_FALSE(fs::exists(D() / "wrenmoor.db.schema26.bak"));
}

// Xvfb on a display of its own, for the tests of the program's dialogs.
class Xvfb {
 public:
  // Returns an empty string once the display is known, else the reason for the failure, which
  // DialogTest::SetUp then reports.
  std::string Start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Xvfb picks a free display itself and writes its number to descriptor 3, so parallel test
    // runs do not compete for a fixed number.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    const char* argv[] = {"Xvfb",      "-displayfd", "3",          "-screen", "0",    "1024x768x24",
                          "-nolisten", "tcp",        "-extension", "GLX",     nullptr};
    const int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return "Xvfb cannot be started: " + std::string(std::strerror(rc));
    }
    char buf[32];
    ssize_t n = 0;
    // The parent has closed its copy of the write end, so if Xvfb dies the read returns 0 instead
    // of blocking for good.
    while (display_.find('\n') == std::string::npos && (n = ::read(fds[0], buf, sizeof(buf))) > 0) {
      display_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (display_.find('\n') == std::string::npos) return "Xvfb ended before it named its display";
    // Turns the number and its line break into a display name: "99\n" becomes ":99".
    display_ = ":" + display_.substr(0, display_.find('\n'));
    return {};
  }

  void Stop() {
    // Makes the call harmless after a failed start or a second time, where a kill with pid -1
    // would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The built program on a display, its message boxes read and answered by
// the clicker preloaded into it (see gui/testing/dialog_clicker.cpp).
class DialogTest : public EntryTest {
 protected:
  // Starting the server once saves a start for each test. The error is kept because the result is
  // asserted later, in SetUp.
  static void SetUpTestSuite() { xvfb_error_ = new std::string(xvfb_.Start()); }
  static void TearDownTestSuite() {
    xvfb_.Stop();
    delete xvfb_error_;
  }

  void SetUp() override {
    EntryTest::SetUp();
    // A failed assertion in SetUp keeps the test body from running, so without a server each test
    // fails with the reason.
    ASSERT_EQ(*xvfb_error_, "");
    fs::create_directories(Run());
    // The XDG rules require a runtime directory that only its owner can access.
    fs::permissions(Run(), fs::perms::owner_all);
  }

  fs::path Run() const { return fs::path(root_.path()) / "run"; }
  // The program's processes within a test add to the same file, so a test that starts it
  // repeatedly and counts records removes the file in between.
  fs::path ClickerLog() const { return fs::path(root_.path()) / "clicker.log"; }

  // Runs the program on the display; its message boxes are answered with
  // `answers` in turn (button texts), then with their escape buttons.
  Exit StartShown(const std::vector<std::string>& answers, std::map<std::string, std::string> env = {},
                  const std::vector<std::string>& args = {}) {
    std::ofstream answer_file(fs::path(root_.path()) / "answers", std::ios::trunc);
    for (const std::string& a : answers) answer_file << a << "\n";
    // The file has to be complete on disk before the program starts and the clicker reads it.
    answer_file.close();
    // Only a default, so that a test can name a display that does not exist.
    env.try_emplace("DISPLAY", xvfb_.display());
    env["QT_QPA_PLATFORM"] = "xcb";
    env["XDG_RUNTIME_DIR"] = Run().string();
    env["LD_PRELOAD"] = WRENMOOR_DIALOG_CLICKER;
    env["WRENMOOR_CLICKER_LOG"] = ClickerLog().string();
    env["WRENMOOR_CLICKER_ANSWERS"] = (fs::path(root_.path()) / "answers").string();
    return Start(args, std::move(env));
  }

  // Gives the records of one event in the order they were logged, so index 0 is the earliest. A
  // log that does not exist gives none, and a line that is not JSON fails the test and is skipped.
  std::vector<jsonutil::Json> Records(std::string_view event) const {
    std::vector<jsonutil::Json> out;
    std::istringstream lines(Bytes(ClickerLog()));
    for (std::string line; std::getline(lines, line);) {
      auto record = jsonutil::Parse(line);
      EXPECT_TRUE(record.has_value()) << line;
      if (record && (*record)["event"] == event) out.push_back(*record);
    }
    return out;
  }

  // This process's children other than Xvfb.
  static std::vector<pid_t> OtherChildren() {
    std::vector<pid_t> out;
    // Linux lists children separately for each thread that created them, so all threads of the
    // test are visited.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream children(task.path() / "children");
      for (pid_t pid = 0; children >> pid;) {
        if (pid != xvfb_.pid()) out.push_back(pid);
      }
    }
    return out;
  }

  static Xvfb xvfb_;
  static std::string* xvfb_error_;
};

Xvfb DialogTest::xvfb_;
std::string* DialogTest::xvfb_error_ = nullptr;

constexpr int kCriticalIcon = 3;  // QMessageBox::Critical
constexpr int kWarningIcon = 2;   // QMessageBox::Warning

TEST_F(DialogTest, AlertsInBothLanguages) {
  char host[256] = {};
  ::gethostname(host, sizeof(host));
  const std::string lock_target = std::string(host) + "-" + std::to_string(::getpid());
  // These cases run with LANG=C, so the language of the alert can come only from the settings file
  // written here.
  const auto refusal = [&](const std::string& locale) {
    Schema26();
    fs::create_directories(D() / "profiles" / "p1");
    fs::create_symlink(lock_target, D() / "profiles" / "p1" / "SingletonLock");
    std::ofstream(D() / "ui-settings.json") << R"({"locale":")" << locale << R"("})";
  };
  // A current store that lost a table: no migration, the open fails.
  const auto foreign = [&] {
    auto store = db::DB::Open(D().string());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->Exec("DROP TABLE settings").ok());
    ASSERT_TRUE((*store)->Close().ok());
  };
  struct Case {
    std::string name;
    std::function<void()> make;
    // With no settings file in the failure cases, this decides the title and the button. The body
    // of that alert is Chinese in both.
    std::string lang;
    int code;
    // Only the start of the text is compared, because it goes on with a log path or error details.
    std::string title, text_start, button;
  };
  const Case cases[] = {
      {"refusal in English", [&] { refusal("en"); }, "C", 0, "Close the environment browsers first",
       "Environment browsers opened by the previous version are still running: #1 Alpha. Close them and reopen "
       "Wrenmoor; your data will remain unchanged.\n\nSee the log for details: ",
       "Got it"},
      {"refusal in Chinese", [&] { refusal("zh-Hans"); }, "C", 0, "请先关闭环境浏览器",
       "上一版本打开的环境浏览器仍在运行：#1 Alpha。", "知道了"},
      {"failure in English", foreign, "en_US.UTF-8", 1, "Wrenmoor could not start",
       "Wrenmoor 无法启动。\n\nopen database: open schema: ", "Got it"},
      {"failure in Chinese", foreign, "zh_CN.UTF-8", 1, "Wrenmoor 无法启动",
       "Wrenmoor 无法启动。\n\nopen database: open schema: ", "知道了"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(D());
    // Without this the records of the previous case would be counted as dialogs of this one.
    fs::remove(ClickerLog());
    c.make();
    auto e = StartShown({c.button}, {{"LANG", c.lang}});
    EXPECT_EQ(e.code, c.code) << e.output;
    const auto dialogs = Records("dialog");
    ASSERT_EQ(dialogs.size(), 1u) << e.output;
    const auto& d = dialogs[0];
    EXPECT_EQ(d["title"], c.title);
    EXPECT_THAT(d["text"].get<std::string>(), ::testing::StartsWith(c.text_start));
    EXPECT_EQ(d["icon"], kCriticalIcon);
    EXPECT_EQ(d["plain"], true);
    EXPECT_EQ(d["buttons"], jsonutil::Json::array({c.button}));
    EXPECT_EQ(d["pressed"], c.button);
    // "提示失败" is common to the log lines of both alerts when they cannot be shown, so one check
    // covers all four cases.
    EXPECT_THAT(e.output, Not(HasSubstr("提示失败")));
  }
}

TEST_F(DialogTest, DecliningTheRepairEndsTheStart) {
  NeedsRepair();
  // Taken after the store is closed, as the reference for the check that a declined repair changes
  // nothing.
  const std::string before = Bytes(D() / "wrenmoor.db");
  auto e = StartShown({"取消"});
  EXPECT_EQ(e.code, 1) << e.output;
  const auto dialogs = Records("dialog");
  ASSERT_EQ(dialogs.size(), 1u) << e.output;
  EXPECT_EQ(dialogs[0]["title"], "Wrenmoor 无法启动");
  EXPECT_THAT(dialogs[0]["text"].get<std::string>(),
              ::testing::StartsWith("本地数据库的环境编号记录不完整，暂时无法启动。\n\n点击“修复并重启”后"));
  EXPECT_THAT(dialogs[0]["text"].get<std::string>(),
              HasSubstr("\n\n详细错误：\nopen database: open schema: database repair is required: "));
  EXPECT_THAT(dialogs[0]["text"].get<std::string>(),
              ::testing::EndsWith("\n\n错误日志：" + (D() / "logs" / "startup.log").string()));
  EXPECT_EQ(dialogs[0]["icon"], kWarningIcon);
  EXPECT_EQ(dialogs[0]["buttons"], jsonutil::Json::array({"修复并重启", "取消"}));
  // Repairing is the default button, so declining needs the explicit answer given above.
  EXPECT_EQ(dialogs[0]["default"], "修复并重启");
  // A single start record shows that the program did not restart itself.
  EXPECT_EQ(Records("start").size(), 1u);
  EXPECT_EQ(Bytes(D() / "wrenmoor.db"), before);
  EXPECT_THAT(StartupLog(), HasSubstr("database repair is required"));
}

// The repaired program starts again once, with the same arguments and its
// standard streams on /dev/null; the new process finds nothing to repair.
TEST_F(DialogTest, ARepairThatSucceedsRestartsOnce) {
  // Orphans of the program (the restarted process) become ours to wait for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  NeedsRepair();
  // One answer is given, for the repair prompt; later dialogs get their escape button. The
  // argument with a blank would arrive as two if the restart joined and split its arguments.
  auto e = StartShown({"修复并重启"}, {}, {"first", "second arg"});
  // This is the first process, which ends with 0 once the restart has been set going; the new
  // process may still be running.
  EXPECT_EQ(e.code, 0) << e.output;
  // Reaps every descendant that ends until only Xvfb is left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // Ended children have just been reaped and no longer appear in the list, so an empty list
    // means the restarted program is gone too.
    if (OtherChildren().empty()) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // Kills what is left, so that a hanging program does not outlive the failed test.
      for (const pid_t pid : OtherChildren()) ::kill(pid, SIGKILL);
      FAIL() << "the restarted program did not end\n" << Bytes(ClickerLog());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto starts = Records("start");
  ASSERT_EQ(starts.size(), 2u) << Bytes(ClickerLog());
  // Different process ids show that a new process was started and that the old one did not replace
  // its own image.
  EXPECT_NE(starts[0]["pid"], starts[1]["pid"]);
  EXPECT_EQ(starts[1]["args"], starts[0]["args"]);
  EXPECT_EQ(starts[0]["args"], jsonutil::Json::array({WRENMOOR_BINARY, "first", "second arg"}));
  EXPECT_EQ(starts[1]["streams"], jsonutil::Json::array({"/dev/null", "/dev/null", "/dev/null"}));
  const auto dialogs = Records("dialog");
  // A lower bound, because the new process may show an alert of its own if the desktop cannot run
  // here.
  ASSERT_GE(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["pressed"], "修复并重启");
  EXPECT_EQ(dialogs[0]["pid"], starts[0]["pid"]);
  // The new process ran the application (its window, or the alert that the
  // desktop cannot run) rather than handing over to the one that restarted
  // it, and asked for no repair.
  std::size_t reached = Records("window").size();
  // Dialog 0 is the repair prompt of the first process, so the checks on the new process begin at
  // 1.
  for (std::size_t i = 1; i < dialogs.size(); ++i) {
    EXPECT_EQ(dialogs[i]["pid"], starts[1]["pid"]);
    EXPECT_THAT(dialogs[i]["text"].get<std::string>(), Not(HasSubstr("修复"))) << i;
    if (dialogs[i]["text"].get<std::string>().find("运行 Wrenmoor: ") != std::string::npos) ++reached;
  }
  // Either sign counts, a window or the alert about the desktop, since which one appears depends
  // on the machine.
  EXPECT_GE(reached, 1u) << Bytes(ClickerLog());
}

// A display that cannot be reached: the alert fails, the program is not
// aborted by Qt.
TEST_F(DialogTest, AnUnreachableDisplayFailsTheAlert) {
  auto e = StartShown({}, {{"DISPLAY", ":65000"}});
  EXPECT_EQ(e.code, 1) << e.output;
  EXPECT_THAT(e.output, HasSubstr("显示启动错误提示失败: no graphical display is available"));
  // No dialog record means that no message box was opened, in line with the failure in the output.
  EXPECT_TRUE(Records("dialog").empty());
}

}  // namespace
}  // namespace wrenmoor::startup
