// The built program under Xvfb with the test's private bus: one instance
// per data directory, a second start handing over to the first.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

#include "api/testing/raw_exchange.h"
#include "base/testing/temp_dir.h"
#include "db/db.h"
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
  // Every endpoint the program reaches is one of `endpoints`; `wrapper` is
  // the command that starts it (such as prlimit with its options).
  Program(const fs::path& data_dir, const fs::path& out, const testing::LocalEndpoints& endpoints,
          std::vector<std::string> wrapper = {})
      : out_(out) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("WRENMOOR_")) env_text.emplace_back(*e);
    }
    env_text.push_back("WRENMOOR_DATA_DIR=" + data_dir.string());
    for (const auto& [name, value] : endpoints.Environment()) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = std::move(wrapper);
    args.push_back(WRENMOOR_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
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

// ---- the REST port under many clients -------------------------------------------

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// A connection to 127.0.0.1:`port` that is still being made; -1 when no
// socket could be had.
int StartConnecting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// A connection to 127.0.0.1:`port` that has sent `bytes`; -1 when it could
// not be made.
int ConnectAndSend(int port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

int OpenDescriptors(pid_t pid) {
  int count = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return count;
}

// The first line of the answer to `request` on a new connection.
std::string StatusLine(int port, const std::string& request) {
  const std::string answer = api::testing::RawExchange(port, request, false, 30);
  return answer.substr(0, answer.find("\r\n"));
}

// Connections the test holds open, closed when it goes.
struct Sockets {
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
};

// A data directory whose program serves the REST API on `port` with `token`.
void EnableAPI(const fs::path& data_dir, int port, const std::string& token) {
  auto store = db::DB::Open(data_dir.string());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"api_enabled", "true"}, {"api_port", std::to_string(port)}, {"api_token", token}}) {
    ASSERT_FALSE((*store)->SetSetting(key, value)) << key;
  }
}

// Under the usual open-file limit of 1,024, thousands of clients that open
// the REST port and send nothing, or a byte now and then, cost the program
// at most one descriptor each up to the server's bound; past it the oldest
// idle ones are closed, and a normal client gets every answer.
TEST_F(DesktopProgramTest, IdleAndTricklingAPIClientsEndNeitherTheProgramNorItsAnswers) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_cur, rlim_t{8192}) << "the test holds 6,000 connections of its own";

  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string token(64, 'c');
  EnableAPI(data_, port, token);
  Program program(data_, Out("program"), endpoints_, {"/usr/bin/prlimit", "--nofile=1024", "--"});
  ASSERT_TRUE(program.started());
  const std::string health = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string profiles = "GET /api/v1/profiles HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                               "\r\nConnection: close\r\n\r\n";
  const auto up_by = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < up_by && StatusLine(port, health) != "HTTP/1.1 200 OK") {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(StatusLine(port, health), "HTTP/1.1 200 OK") << program.output();

  // What a connection that began a request and waits costs the program.
  Sockets idle;
  const int before = OpenDescriptors(program.pid());
  constexpr int kMeasured = 100;
  for (int i = 0; i < kMeasured; ++i) {
    idle.fds.push_back(ConnectAndSend(port, "G"));
    ASSERT_GE(idle.fds.back(), 0);
  }
  const auto held_by = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < held_by && OpenDescriptors(program.pid()) < before + kMeasured) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double per_connection = static_cast<double>(OpenDescriptors(program.pid()) - before) / kMeasured;
  RecordProperty("descriptors_per_waiting_connection", std::to_string(per_connection));
  std::printf("descriptors per waiting connection: %.2f\n", per_connection);
  EXPECT_LE(per_connection, 1.1);

  // 3,000 idle and 3,000 trickling clients, while a normal one asks. They
  // come 100 at a time, so that the kernel's own queues for the port take
  // them (past those a client's handshake and first bytes are dropped and
  // sent again later and later, whatever the program does).
  Sockets trickling;
  for (int wave = 0; wave < 60; ++wave) {
    Sockets& wave_of = wave % 2 == 0 ? idle : trickling;
    for (int i = 0; i < 100; ++i) wave_of.fds.push_back(StartConnecting(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::jthread trickle([&](std::stop_token stop) {
    const std::string slow = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(4096, 'a');
    for (std::size_t sent = 0; !stop.stop_requested() && sent < slow.size(); ++sent) {
      for (int fd : trickling.fds) (void)::send(fd, slow.data() + sent, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const auto flood_until = Clock::now() + std::chrono::seconds(8);
  int answered = 0;
  for (int i = 0; Clock::now() < flood_until; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(StatusLine(port, i % 2 == 0 ? health : profiles), "HTTP/1.1 200 OK") << program.output();
    ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  trickle.request_stop();
  trickle.join();
  EXPECT_GE(answered, 10);
  EXPECT_TRUE(program.running()) << program.output();
  EXPECT_LT(OpenDescriptors(program.pid()), 1024);
  EXPECT_THAT(program.output(), Not(HasSubstr("GLib-ERROR")));
  EXPECT_THAT(program.output(), Not(HasSubstr("Too many open files")));
}

// The usual soft limit is far below what the system allows; the program
// takes the hard limit at once.
TEST_F(DesktopProgramTest, TheProgramRaisesItsOpenFileLimitToTheHardOne) {
  Program program(data_, Out("program"), endpoints_, {"/usr/bin/prlimit", "--nofile=1024:4096", "--"});
  ASSERT_TRUE(program.started());
  const std::string limits = "/proc/" + std::to_string(program.pid()) + "/limits";
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::string line;
  while (Clock::now() < deadline) {
    std::ifstream in(limits);
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with("Max open files")) line = l;
    }
    if (line.contains(" 4096 ") && !line.contains(" 1024 ")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_THAT(line, ::testing::MatchesRegex("Max open files +4096 +4096 +files *"));
}

}  // namespace
}  // namespace wrenmoor::desktop
