// The launch, readiness, stop and exit events with the fake kernel: what a
// started launch holds, how a stop escalates, and that a failed launch
// leaves nothing behind.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "base/testing/temp_dir.h"
#include "browser/devtools.h"
#include "browser/launch.h"
#include "browser/launch_guards.h"
#include "browser/manager.h"
#include "browser/relay.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/launch_fixture.h"
#include "jsonutil/record.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::browser {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

// A data directory, a kernel root with the fake kernel, and a manager.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path());
    data_ = root_ / "data";
    fs::create_directories(data_);
    auto kernel = testing::InstallFakeKernel(root_ / "kernels");
    ASSERT_TRUE(kernel) << kernel.error().message();
    kernel_ = *kernel;
    SetLarkspireRelayProgram(testing::WrenmoorBinaryPath());
    manager_ = std::make_unique<LarkspireManager>(data_, guards_);
  }
  void TearDown() override {
    if (manager_) manager_->SetOnExit(nullptr);
    if (manager_) {
      EXPECT_FALSE(manager_->StopAll());
    }
    manager_.reset();
    EXPECT_THAT(testing::WaitForNone([&] { return testing::ProcessesMentioning(data_.string()); }), IsEmpty());
    SetLarkspireRelayProgram({});
  }

  fs::path Profile(const std::string& id) const { return data_ / "profiles" / id; }

  // Stores nothing, but acknowledges every exit's traffic.
  void AcknowledgeExits() {
    manager_->SetOnExit([](ExitInfo exit) {
      if (exit.acknowledge_traffic) {
        EXPECT_FALSE(exit.acknowledge_traffic());
      }
    });
  }

  LarkspireLaunchOptions Options(const std::string& id, std::vector<std::string> extra = {}) {
    auto options = testing::FakeLaunchOptions(id, Profile(id), root_ / "kernels");
    // This cannot be an ASSERT, because those return without a value and need a void function.
    EXPECT_TRUE(options) << options.error().message();
    options->extra_args = std::move(extra);
    return std::move(*options);
  }

  // Nothing of a launch of `id` is left: no record, no table entry, a free
  // lock, no relay and no kernel process.
  void ExpectNothingLeft(const std::string& id) {
    EXPECT_FALSE(fs::exists(manager_->RecordPath(id))) << id;
    EXPECT_FALSE(manager_->IsRunning(id));
    // This looks at the whole table, not just `id`, so the helper suits only tests in which no
    // other profile is running.
    EXPECT_THAT(manager_->RegisteredProfiles(), IsEmpty());
    auto lock = AcquireLarkspireProfileDataLock(data_, Profile(id));
    EXPECT_TRUE(lock) << lock.error().message();
    // Taking the lock is the proof that it was free. The returned callable gives it back, so that
    // the check itself does not keep the profile held.
    if (lock) (*lock)();
    EXPECT_THAT(testing::WaitForNone([&] { return testing::ProcessesMentioning(data_.string()); }), IsEmpty());
    // No relay file either: neither its configuration nor its snapshot.
    std::error_code ec;
    // With an error code, a missing directory yields an empty range instead of an exception. A
    // launch that failed before creating it passes.
    for (const auto& entry : fs::directory_iterator(data_ / "processes", ec)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".relay-")) << id << ": " << entry.path();
    }
  }

  // Declared first and so destroyed last: the directory must outlive the manager that works in it.
  base::testing::TempDir tmp_;
  fs::path root_, data_, kernel_;
  // Null unless a test sets it. The manager receives it only in its constructor, so a change takes
  // effect with the next manager built.
  std::shared_ptr<const LarkspireLaunchGuards> guards_;
  std::unique_ptr<LarkspireManager> manager_;
};

// Follows one profile through a normal life: start, record, refused second start, runtime
// information, stop, and the exit event that finally releases the record.
TEST_F(LaunchTest, StartsHoldsTheProfileAndStopsThroughDevTools) {
  testing::ExitCollector exits;
  manager_->SetOnExit(exits.Callback());
  auto pid = manager_->Start(Options("p1"));
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_TRUE(manager_->IsRunning("p1"));

  // Read while the kernel runs, and kept: the checks after the stop need its session id and relay,
  // and by then the file is being removed.
  auto record = manager_->ReadRecord("p1");
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->pid, *pid);
  EXPECT_EQ(record->executable, kernel_.string());
  EXPECT_EQ(record->proxy_key, "direct");  // a direct launch still runs a relay
  EXPECT_TRUE(record->proxy_id.empty());
  ASSERT_TRUE(record->relay);
  EXPECT_TRUE(MatchingLarkspireRelayProcess(*record->relay));
  EXPECT_EQ(record->session_id.size(), 36u);
  EXPECT_TRUE(manager_->ForwarderStats("p1"));
  // The kernel runs as the leader of its own group, in its directory, with
  // its output in the kernel log.
  EXPECT_EQ(::getpgid(static_cast<pid_t>(*pid)), *pid);
  // The links under /proc show the live process's real working directory and standard output, not
  // what the launch was asked for.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/cwd"), kernel_.parent_path());
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/fd/1"), Profile("p1") / ".wrenmoor/browser.log");

  // The profile is held: its lock, and a second launch.
  auto lock = AcquireLarkspireProfileDataLock(data_, Profile("p1"));
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().Is(ErrLarkspireProfileRunning));
  auto again = manager_->Start(Options("p1"));
  ASSERT_FALSE(again);
  // The whole message is compared, so the refusal has to arrive without a prefix or a log path.
  EXPECT_EQ(again.error().message(), "Larkspire 环境已启动");
  // The refused launch must not remove the entry of the one that is running.
  EXPECT_TRUE(manager_->IsRunning("p1"));

  auto info = manager_->RuntimeInfo("p1");
  ASSERT_TRUE(info) << info.error().message();
  // Two layers are unwrapped: the result tells whether the query failed, and the optional inside
  // it whether there is anything to report.
  ASSERT_TRUE(*info);
  EXPECT_EQ((*info)->pid, *pid);
  EXPECT_EQ((*info)->cdp_url, "http://127.0.0.1:" + std::to_string((*info)->debug_port));
  EXPECT_THAT((*info)->websocket_url, HasSubstr("/devtools/browser/"));

  const auto begin = Clock::now();
  EXPECT_FALSE(manager_->Stop("p1"));
  // Four seconds is less than the five after which a stop turns to SIGTERM, so a stop this quick
  // cannot have waited for the signal.
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(4));  // closed through DevTools, no signal needed
  EXPECT_FALSE(manager_->IsRunning("p1"));
  auto got = exits.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].profile_id, "p1");
  // The same session id in the record and in the event ties the exit to this launch rather than to
  // another one of the same profile.
  EXPECT_EQ(got[0].session_id, record->session_id);
  EXPECT_EQ(got[0].proxy_key, "direct");
  ASSERT_TRUE(got[0].forwarder_stats);
  ASSERT_TRUE(got[0].acknowledge_traffic);
  // The record waits for the acknowledgement of its traffic.
  EXPECT_TRUE(fs::exists(manager_->RecordPath("p1")));
  // Acknowledging is what removes the record and the relay's snapshot. The order of these checks
  // matters: the record has to exist just before the call and be gone just after it.
  EXPECT_FALSE(got[0].acknowledge_traffic());
  EXPECT_FALSE(fs::exists(manager_->RecordPath("p1")));
  EXPECT_FALSE(fs::exists(LarkspireRelaySnapshotPath(*record->relay)));
  ExpectNothingLeft("p1");
  // Stopping a profile that was never started counts as success.
  EXPECT_FALSE(manager_->Stop("unknown"));
}

// The fake kernel disregards the DevTools close, so the stop has to sit out the full grace period.
// The lower bound shows that SIGTERM does not come early. The upper bound of eight seconds is
// where SIGKILL would follow (5 + 3), so the signal alone must have ended the kernel.
TEST_F(LaunchTest, StopSendsSigtermAfterFiveSeconds) {
  AcknowledgeExits();
  auto pid = manager_->Start(Options("p1", {"--fake-ignore-close"}));
  ASSERT_TRUE(pid) << pid.error().message();
  const auto begin = Clock::now();
  EXPECT_FALSE(manager_->Stop("p1"));
  const auto took = Clock::now() - begin;
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(8));
  ExpectNothingLeft("p1");
}

// With both the close and SIGTERM disregarded, the waits add up: 5 s for the close and 3 s for the
// signal make the lower bound of 8 s. The upper bound leaves another 3 s for killing and cleaning
// up.
TEST_F(LaunchTest, StopSendsSigkillThreeSecondsAfterSigterm) {
  AcknowledgeExits();
  auto pid = manager_->Start(Options("p1", {"--fake-ignore-close", "--fake-ignore-term"}));
  ASSERT_TRUE(pid) << pid.error().message();
  const auto begin = Clock::now();
  EXPECT_FALSE(manager_->Stop("p1"));
  const auto took = Clock::now() - begin;
  EXPECT_GE(took, std::chrono::seconds(8));
  EXPECT_LT(took, std::chrono::seconds(11));
  ExpectNothingLeft("p1");
}

// Start blocks until the kernel is ready, and this kernel never says so. The launch therefore runs
// on a second thread while this one stops it.
TEST_F(LaunchTest, StopDuringTheReadinessWaitCancelsTheLaunch) {
  auto options = Options("p1", {"--fake-silent"});
  auto launch = std::async(std::launch::async, [&] { return manager_->Start(std::move(options)); });
  const auto started_by = Clock::now() + std::chrono::seconds(10);
  // The kernel's command line is the only sign that the launch has reached the readiness wait,
  // since nothing is registered yet. Stopping sooner would test an earlier stage.
  while (testing::ProcessesMentioning("--user-data-dir=" + Profile("p1").string()).empty()) {
    // If this returns early, the destructor of the future from std::async still waits for Start to
    // finish, so the captured options stay valid.
    ASSERT_LT(Clock::now(), started_by) << "the kernel did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(manager_->IsRunning("p1"));  // no pid registered yet
  const auto begin = Clock::now();
  EXPECT_FALSE(manager_->Stop("p1"));
  // Below the five-second grace period: a cancelled launch does not go through the slow steps of
  // an ordinary stop.
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(3));
  // Waiting for Start to return comes before the leftovers are checked, because the launching
  // thread may still be cleaning up after Stop has returned.
  auto result = launch.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Larkspire 启动已取消；浏览器日志：" + (Profile("p1") / ".wrenmoor/browser.log").string());
  ExpectNothingLeft("p1");
}

// Guards that fail the stale cookie export's removal.
class RefusingCookieGuards : public PassThroughLarkspireLaunchGuards {
 public:
  // The other guards are inherited unchanged, so this removal is the one step that the class makes
  // fail.
  base::Error RemoveCookieExport(const std::optional<struct stat>&, const LarkspireProcessRecord&) const override {
    return base::Error::New("refused");
  }
};

// An applier whose Write fails.
class FailingWriteApplier : public chromium::Applier {
 public:
  explicit FailingWriteApplier(std::shared_ptr<const chromium::Applier> inner) : inner_(std::move(inner)) {}
  base::Result<std::shared_ptr<chromium::PreparedLaunch>> Build(const chromium::Fingerprint& fp,
                                                                const chromium::LaunchInput& input) const override {
    // Building goes to the real applier, so that the launch gets as far as writing before it
    // fails.
    return inner_->Build(fp, input);
  }
  base::Result<chromium::LaunchArtifacts> Write(chromium::PreparedLaunch&) const override {
    return base::Fail(base::Error::New("disk full"));
  }

 private:
  std::shared_ptr<const chromium::Applier> inner_;
};

// Each case breaks the launch at a different stage, and all of them are held to the same result:
// the expected error, nothing left running or registered, and the profile's own files untouched.
TEST_F(LaunchTest, AFailedLaunchLeavesNothingBehind) {
  // Exchange files of the profile from before, which a failed launch keeps.
  const std::string cookies = R"([{"name":"a","value":"1","domain":"example.test"}])";
  const std::string tabs = R"([{"url":"https://example.test/"}])";
  auto seed_files = [&](const std::string& id) {
    fs::create_directories(Profile(id));
    std::ofstream(Profile(id) / "lk_cookie.txt") << cookies;
    std::ofstream(Profile(id) / "lk_tabs.txt") << tabs;
  };
  auto read = [](const fs::path& path) {
    auto text = base::ReadFile(path);
    // A deleted file thus shows up as a plain mismatch with the seeded text.
    return text ? *text : std::string("<missing>");
  };

  struct Case {
    std::string name;
    // Runs before the case's manager is built, which lets it choose the guards as well as change
    // the options.
    std::function<void(const std::string& id, LarkspireLaunchOptions& options)> arrange;
    std::string error;                // a part of the launch error
    bool kernel_wrote_files = false;  // the fake kernel writes its exchange files when it exits by itself
    // Runs between building the manager and Start, for settings made on the manager itself.
    std::function<void()> with_manager;
  };
  // These two live outside the cases because what `arrange` acquires must stay held until Start
  // has been refused.
  std::function<void()> release_lock;
  std::unique_ptr<testing::KernelProcess> holder;
  const std::vector<Case> cases = {
      {"lock held",
       [&](const std::string& id, LarkspireLaunchOptions&) {
         auto lock = AcquireLarkspireProfileDataLock(data_, Profile(id));
         // Inside a lambda an ASSERT leaves only the lambda. The test goes on, but is already
         // marked as failed.
         ASSERT_TRUE(lock) << lock.error().message();
         release_lock = *lock;
       },
       "Larkspire 环境已启动"},
      {"in use",
       [&](const std::string& id, LarkspireLaunchOptions&) {
         // Another kernel holds the directory through its singleton files.
         holder = std::make_unique<testing::KernelProcess>();
         std::string error;
         ASSERT_TRUE(holder->Start(testing::FakeKernelPath(), Profile(id), {}, &error, 10)) << error;
       },
       "Larkspire 环境已启动"},
      {"bad tab address",
       [](const std::string&, LarkspireLaunchOptions& options) { options.open_urls = {"example.test"}; },
       "标签页地址必须是完整 URL"},
      {"relay start", [](const std::string&, LarkspireLaunchOptions&) { SetLarkspireRelayProgram("/bin/false"); },
       "启动 Larkspire 本地代理转发: "},
      {"write",
       [](const std::string&, LarkspireLaunchOptions& options) {
         // The argument is evaluated before the assignment, so the new applier wraps the one that
         // was there before.
         options.applier = std::make_shared<FailingWriteApplier>(options.applier);
       },
       "写入 Larkspire 指纹配置: disk full"},
      {"exit before ready",
       [](const std::string&, LarkspireLaunchOptions& options) {
         // The forked child makes the cleanup check stricter: ending only the kernel's main
         // process would leave the child behind, still to be found.
         options.extra_args = {"--fake-fork-child", "--fake-exit-unready=300"};
       },
       "Larkspire 在就绪前退出；浏览器日志：", true},
      {"never ready",
       [](const std::string&, LarkspireLaunchOptions& options) {
         // This kernel keeps running but is not accepted as ready, so the launch ends by timeout
         // and not by an early exit.
         options.extra_args = {"--fake-fork-child", "--fake-major=155"};
       },
       "Larkspire 启动超时，未收到本机内核就绪响应；浏览器日志："},
      {"cookie export removal refused",
       [&](const std::string&, LarkspireLaunchOptions& options) {
         options.extra_args = {"--fake-fork-child"};
         guards_ = std::make_shared<RefusingCookieGuards>();
       },
       "清理旧 Larkspire Cookie 导出文件: refused"},
      {"new process not as launched",
       [](const std::string&, LarkspireLaunchOptions& options) { options.extra_args = {"--fake-fork-child"}; },
       "新建 Larkspire 进程的路径或环境目录不匹配", false,
       [&] {
         // The kernel's helper is in its group before the check fails.
         manager_->SetProcessStateProbe([](const LarkspireProcessRecord& record) {
           // The probe holds the launch up until the group has two members, the kernel and its
           // child, or five seconds have passed. It then reports the process as gone, which makes
           // the launch's check fail while there is a whole group to clean up.
           if (record.pid > 0) {
             const auto deadline = Clock::now() + std::chrono::seconds(5);
             while (testing::GroupProcesses(static_cast<pid_t>(record.pid)).size() < 2 && Clock::now() < deadline) {
               std::this_thread::sleep_for(std::chrono::milliseconds(5));
             }
           }
           return LarkspireProcessState::kGone;
         });
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new profile for each case, fail0, fail1 and so on, keeps the files of one case from
    // affecting the next.
    const std::string id = "fail" + std::to_string(n++);
    seed_files(id);
    auto options = Options(id);
    // Drops the guards that an earlier case may have set. This must come before `arrange`, which
    // may set new ones.
    guards_ = nullptr;
    c.arrange(id, options);
    // A new manager for each case also discards a process probe set on the previous one.
    manager_ = std::make_unique<LarkspireManager>(data_, guards_);
    if (c.with_manager) c.with_manager();
    auto result = manager_->Start(std::move(options));
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), HasSubstr(c.error));
    // The lock must be released before ExpectNothingLeft tries to take it. Clearing the callable
    // keeps later cases from releasing it again.
    if (release_lock) {
      release_lock();
      release_lock = nullptr;
    }
    // Killed, so that the other kernel writes no export files of its own.
    if (holder) holder->Kill();
    // The other kernel also runs on a directory under the data directory, so it has to be gone
    // before processes are searched for.
    holder.reset();
    // Undoes the case that pointed the relay at /bin/false; the setting outlives the manager and
    // would break the cases after it.
    SetLarkspireRelayProgram(testing::WrenmoorBinaryPath());
    ExpectNothingLeft(id);
    if (!c.kernel_wrote_files) {
      EXPECT_EQ(read(Profile(id) / "lk_cookie.txt"), cookies);
      EXPECT_EQ(read(Profile(id) / "lk_tabs.txt"), tabs);
    }
  }
}

// Through a relay and dante on a loaded machine a request can come seconds
// after its connection; the page server must wait for it rather than reply
// first, or the browser takes that reply for the page's.
TEST(PageServerTest, AnswersARequestThatComesLate) {
  testing::PageServer pages;
  pages.Set("/page", "late");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(pages.port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The connection stays open and silent for two and a half seconds. A server that replied or hung
  // up in that time would fail the checks below.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::string request = "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the server into a failed send; otherwise SIGPIPE
  // could end the whole test program.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string response;
  char buffer[512];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means that the server has closed the connection. The loop relies on this to end, as it
    // does not read a content length.
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
  // The blank line ends the headers, so the body must be exactly the page set above.
  EXPECT_TRUE(response.ends_with("\r\n\r\nlate")) << response;
  EXPECT_EQ(pages.Requests("/page"), 1);
}

}  // namespace
}  // namespace wrenmoor::browser
