// The built program started on prepared data directories, headless: the
// exit codes, the start-up log and the standard-log lines of each outcome.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/profiles.h"
#include "migrate/testing/schema26_testutil.h"

extern char** environ;

namespace wrenmoor::startup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Exit {
  int code = -1;
  std::string output;  // standard error and output
};

// Waits for `pid` up to 60 s; a process that does not end is killed and
// counts as code -1.
int WaitFor(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class EntryTest : public ::testing::Test {
 protected:
  fs::path D() const { return fs::path(root_.path()) / "data"; }
  fs::path Tmp() const { return fs::path(root_.path()) / "tmp"; }

  void SetUp() override { fs::create_directories(Tmp()); }

  // Runs the program with `args` and the environment: HOME, TMPDIR and
  // XDG_DATA_HOME inside the test's folder, no display, plus `env`.
  Exit Start(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
             const fs::path& cwd = {}) {
    env.try_emplace("WRENMOOR_DATA_DIR", D().string());
    env["HOME"] = root_.path();
    env["TMPDIR"] = Tmp().string();
    env.try_emplace("XDG_DATA_HOME", (fs::path(root_.path()) / "xdg").string());
    env["PATH"] = "/usr/bin:/bin";
    env["LANG"] = "C";
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {WRENMOOR_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    const fs::path out = fs::path(root_.path()) / ("out" + std::to_string(runs_++));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return {};
    Exit e;
    e.code = WaitFor(pid);
    e.output = Bytes(out);
    return e;
  }

  std::string StartupLog() const { return Bytes(D() / "logs" / "startup.log"); }

  void Schema26(std::int64_t version = 26) {
    fs::create_directories(D());
    migrate::testing::Schema26Store store((D() / "wrenmoor.db").string(), version);
    auto row = migrate::testing::Schema26Store::Row("p1", "Alpha", "{}");
    row.display_id = 1;
    store.AddProfile(row);
    store.Close();
    ASSERT_TRUE(store.error().ok()) << store.error().message();
  }

  base::testing::TempDir root_;
  int runs_ = 0;
};

constexpr std::string_view kNoDisplay = "运行 Wrenmoor: no graphical display is available";

TEST_F(EntryTest, RelayModeOnlyWithTheSwitchAlone) {
  auto relay = Start({"--larkspire-proxy-relay="});
  EXPECT_EQ(relay.code, 1);
  EXPECT_THAT(relay.output, HasSubstr("Larkspire 代理转发进程退出: "));
  EXPECT_FALSE(fs::exists(D()));

  // With a further argument the desktop application starts.
  auto desktop = Start({"--larkspire-proxy-relay=", "more"});
  EXPECT_EQ(desktop.code, 1);
  EXPECT_THAT(desktop.output, Not(HasSubstr("Larkspire 代理转发进程退出")));
  EXPECT_TRUE(fs::exists(D() / "wrenmoor.db"));
  EXPECT_THAT(StartupLog(), HasSubstr(kNoDisplay));
}

TEST_F(EntryTest, DataDirectoryFromTheEnvironment) {
  // Blanks only: the per-user folder.
  EXPECT_EQ(Start({}, {{"WRENMOOR_DATA_DIR", " \t "}}).code, 1);
  EXPECT_TRUE(fs::exists(fs::path(root_.path()) / "xdg" / "Wrenmoor" / "wrenmoor.db"));
  // Surrounding blanks are dropped; a relative path is used as it is.
  const fs::path cwd = fs::path(root_.path()) / "cwd";
  fs::create_directories(cwd);
  EXPECT_EQ(Start({}, {{"WRENMOOR_DATA_DIR", "  rel/dir  "}}, cwd).code, 1);
  EXPECT_TRUE(fs::exists(cwd / "rel" / "dir" / "wrenmoor.db"));
  EXPECT_THAT(Bytes(cwd / "rel" / "dir" / "logs" / "startup.log"), HasSubstr(kNoDisplay));
}

TEST_F(EntryTest, AHeadlessStartStillMigrates) {
  Schema26();
  auto e = Start({});
  EXPECT_EQ(e.code, 1);
  EXPECT_TRUE(fs::exists(D() / "wrenmoor.db.schema26.bak"));
  const std::string log = StartupLog();
  const auto completed = log.find("msg=\"data migration completed\" from=26 to=27 profiles=1");
  ASSERT_NE(completed, std::string::npos) << log;
  EXPECT_NE(log.find(kNoDisplay, completed), std::string::npos) << log;
  EXPECT_THAT(e.output, HasSubstr("level=INFO msg=\"data migration stage\" stage=replace"));
}

TEST_F(EntryTest, MigrationFailuresByKind) {
  struct Case {
    std::string name;
    std::function<void()> make;
    int code;
  };
  char host[256] = {};
  ::gethostname(host, sizeof(host));
  const std::string lock_target = std::string(host) + "-" + std::to_string(::getpid());
  const Case cases[] = {
      {"browsers still run",
       [&] {
         Schema26();
         fs::create_directories(D() / "profiles" / "p1");
         fs::create_symlink(lock_target, D() / "profiles" / "p1" / "SingletonLock");
       },
       0},
      {"unsupported version", [&] { Schema26(25); }, 1},
  };
  for (const Case& c : cases) {
    fs::remove_all(D());
    fs::remove_all(Tmp());
    fs::create_directories(Tmp());
    c.make();
    auto e = Start({});
    EXPECT_EQ(e.code, c.code) << c.name << "\n" << e.output;
    EXPECT_THAT(e.output, HasSubstr("显示迁移提示失败: no graphical display is available")) << c.name;
    EXPECT_THAT(e.output, HasSubstr("迁移日志: " + (Tmp() / "Wrenmoor-startup-").string())) << c.name;
    EXPECT_FALSE(fs::exists(D() / "logs")) << c.name;
    EXPECT_FALSE(fs::exists(D() / "wrenmoor.db.schema26.bak")) << c.name;
  }
}

TEST_F(EntryTest, ARepairThatCannotBeAskedForEndsTheStart) {
  {
    auto store = db::DB::Open(D().string());
    ASSERT_TRUE(store.has_value());
    db::Profile p;
    p.name = "p";
    p.kernel_family = "larkspire";
    ASSERT_TRUE(db::Profiles(**store).CreateProfile(p).ok());
    ASSERT_TRUE((*store)->Exec("DELETE FROM profile_display_ids").ok());
    ASSERT_TRUE((*store)->Close().ok());
  }
  auto e = Start({});
  EXPECT_EQ(e.code, 1);
  EXPECT_THAT(e.output, HasSubstr("无法显示数据库修复提示：no graphical display is available"));
  const std::string log = StartupLog();
  EXPECT_THAT(log, HasSubstr("database repair is required"));
  EXPECT_THAT(log, HasSubstr("\n无法显示数据库修复提示：no graphical display is available"));
  EXPECT_FALSE(fs::exists(D() / "backups"));
}

TEST_F(EntryTest, AnUnusableLogFolderFallsBack) {
  fs::create_directories(D() / "elsewhere");
  fs::create_directory_symlink(D() / "elsewhere", D() / "logs");
  auto e = Start({});
  EXPECT_EQ(e.code, 1);
  EXPECT_THAT(e.output, HasSubstr("启动错误日志: " + (Tmp() / "Wrenmoor-startup-").string()));
  EXPECT_FALSE(fs::exists(D() / "elsewhere" / "startup.log"));
}

// The sqlite3 command line holds the live database open in WAL mode: the
// guard cannot lock its shared-memory file and the migration is refused.
TEST_F(EntryTest, AnotherProcessHoldingTheDatabaseRefusesTheMigration) {
  Schema26();
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  const std::string db_path = (D() / "wrenmoor.db").string();
  char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>(db_path.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/usr/bin/sqlite3", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  const std::string script = "PRAGMA journal_mode=WAL;\nSELECT 'ready', count(*) FROM profiles;\n";
  ASSERT_EQ(::write(to_child[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  std::string seen;
  char buf[256];
  while (seen.find("ready|1") == std::string::npos) {
    const ssize_t n = ::read(from_child[0], buf, sizeof(buf));
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_THAT(seen, HasSubstr("ready|1"));

  auto e = Start({});
  ::close(to_child[1]);
  ::close(from_child[0]);
  EXPECT_EQ(WaitFor(pid), 0);
  EXPECT_EQ(e.code, 1) << e.output;
  EXPECT_THAT(e.output, HasSubstr("迁移已拒绝: 数据库锁无法独占: " + db_path));
  EXPECT_FALSE(fs::exists(D() / "wrenmoor.db.schema26.bak"));
}

}  // namespace
}  // namespace wrenmoor::startup
