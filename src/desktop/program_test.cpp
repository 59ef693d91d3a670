// The built program under Xvfb with the test's private bus: one instance
// per data directory, a second start handing over to the first.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "desktop/testing/local_endpoints.h"
#include "gui/testing/gui_fixture.h"

extern char** environ;

namespace wrenmoor::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One start of the program in a process group of its own, its output in a
// file; stopped (the whole group) when the object goes.
class Program {
 public:
  // Every endpoint the program reaches is one of `endpoints`.
  Program(const fs::path& data_dir, const fs::path& out, const testing::LocalEndpoints& endpoints) : out_(out) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("WRENMOOR_")) env_text.emplace_back(*e);
    }
    env_text.push_back("WRENMOOR_DATA_DIR=" + data_dir.string());
    for (const auto& [name, value] : endpoints.Environment()) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = WRENMOOR_BINARY;
    char* argv[] = {binary.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (::posix_spawn(&pid_, argv[0], &actions, &attr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Program() { Stop(); }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit code once it ended within `limit`, else -1.
  int Wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (pid_ > 0 && Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return code_;
  }
  bool running() { return Wait(std::chrono::milliseconds(0)) == -1 && pid_ > 0; }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string output() const { return Bytes(out_); }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  int code_ = -1;
};

// The ids of the visible top-level windows named exactly "Wrenmoor".
std::string VisibleMainWindows() {
  FILE* p = ::popen("xdotool search --onlyvisible --name '^Wrenmoor$' 2>/dev/null", "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

bool WaitForMainWindow(std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (!VisibleMainWindows().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Waits up to `limit` until `program` has written `text`.
void WaitForOutput(const Program& program, const std::string& text, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && !program.output().contains(text)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Starts of the program on a fresh data directory under Xvfb.
class DesktopProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& env = gui::testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
  }
  fs::path Out(const std::string& name) const { return fs::path(tmp_.path()) / (name + ".out"); }

  base::testing::TempDir tmp_;
  const fs::path data_ = fs::path(tmp_.path()) / "data";
  testing::LocalEndpoints endpoints_{tmp_.path()};
};

TEST_F(DesktopProgramTest, ASecondStartHandsOverToTheFirstAndEndsWithoutOpeningTheDatabase) {
  Program first(data_, Out("first"), endpoints_);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(WaitForMainWindow(std::chrono::seconds(60))) << first.output();
  EXPECT_THAT(first.output(), HasSubstr("inspect data schema"));

  Program second(data_, Out("second"), endpoints_);
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Wait(std::chrono::seconds(30)), 0) << second.output();
  EXPECT_THAT(second.output(), Not(HasSubstr("inspect data schema")));
  EXPECT_TRUE(first.running()) << first.output();
  EXPECT_FALSE(VisibleMainWindows().empty());

  // Another data directory is another instance.
  Program other(fs::path(tmp_.path()) / "other", Out("other"), endpoints_);
  ASSERT_TRUE(other.started());
  WaitForOutput(other, "inspect data schema", std::chrono::seconds(60));
  EXPECT_THAT(other.output(), HasSubstr("inspect data schema"));
  EXPECT_TRUE(other.running()) << other.output();

  // Once the first is gone, the data directory is free again.
  first.Stop();
  Program third(data_, Out("third"), endpoints_);
  ASSERT_TRUE(third.started());
  WaitForOutput(third, "inspect data schema", std::chrono::seconds(60));
  EXPECT_THAT(third.output(), HasSubstr("inspect data schema"));
  EXPECT_TRUE(third.running()) << third.output();
}

// Shortly after the main window shows, the start-up checks ask the GeoLite
// and kernel catalog endpoints the program was given.
TEST_F(DesktopProgramTest, TheStartupChecksAskTheGivenEndpoints) {
  Program program(data_, Out("program"), endpoints_);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(WaitForMainWindow(std::chrono::seconds(60))) << program.output();
  auto asked = [&](const std::string& path) {
    const std::vector<std::string> paths = endpoints_.Asked();
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  };
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline &&
         !(asked(testing::LocalEndpoints::kGeoLiteLatest) && asked(testing::LocalEndpoints::kKernelCatalog))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(asked(testing::LocalEndpoints::kGeoLiteLatest)) << program.output();
  EXPECT_TRUE(asked(testing::LocalEndpoints::kKernelCatalog)) << program.output();
  EXPECT_TRUE(program.running()) << program.output();
}

// Runs xdotool with `args`; true when it succeeded.
bool Xdotool(const std::string& args) { return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()) == 0; }

TEST_F(DesktopProgramTest, QuittingFromTheMenuEndsTheRunAndFreesTheDataDirectory) {
  Program first(data_, Out("first"), endpoints_);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(WaitForMainWindow(std::chrono::seconds(60))) << first.output();
  std::string id = VisibleMainWindows();
  id = id.substr(0, id.find('\n'));
  ASSERT_TRUE(Xdotool("windowfocus --sync " + id));
  ASSERT_TRUE(Xdotool("key --clearmodifiers ctrl+q"));
  EXPECT_EQ(first.Wait(std::chrono::seconds(60)), 0) << first.output();
  EXPECT_THAT(first.output(), Not(HasSubstr("失败")));
  EXPECT_THAT(Bytes(data_ / "window-state.ini"), HasSubstr("[main]"));

  Program next(data_, Out("next"), endpoints_);
  ASSERT_TRUE(next.started());
  ASSERT_TRUE(WaitForMainWindow(std::chrono::seconds(60))) << next.output();
  EXPECT_THAT(next.output(), HasSubstr("inspect data schema"));
}

// A logout or a service manager (SIGTERM), a terminal (SIGINT) and a lost
// session (SIGHUP) end the run the way the Quit menu does, with exit code 0.
TEST_F(DesktopProgramTest, QuitSignalsEndTheRunAsTheQuitMenuDoes) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = sigabbrev_np(signal);
    SCOPED_TRACE(name);
    fs::remove(data_ / "window-state.ini");
    Program program(data_, Out(name), endpoints_);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(WaitForMainWindow(std::chrono::seconds(60))) << program.output();
    ASSERT_EQ(::kill(program.pid(), signal), 0);
    EXPECT_EQ(program.Wait(std::chrono::seconds(60)), 0) << program.output();
    EXPECT_THAT(program.output(), HasSubstr("Wrenmoor quits on a signal"));
    EXPECT_THAT(program.output(), Not(HasSubstr("失败")));
    EXPECT_THAT(Bytes(data_ / "window-state.ini"), HasSubstr("[main]"));
  }
}

}  // namespace
}  // namespace wrenmoor::desktop
