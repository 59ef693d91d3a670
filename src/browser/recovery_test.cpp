// Re-attachment after the application ended without stopping its kernels,
// and the traffic of kernels that ended meanwhile: reported at every
// construction until acknowledged.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "browser/manager.h"
#include "browser/relay.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/launch_fixture.h"
#include "proxy/engine/testing/peers.h"

extern char** environ;

namespace wrenmoor::browser {
namespace {

namespace fs = std::filesystem;
namespace peers = proxy::engine::testing;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

class ReattachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path());
    data_ = root_ / "data";
    fs::create_directories(data_);
    ASSERT_FALSE(PrepareLarkspireProcessDirectory(data_));
    auto kernel = testing::InstallFakeKernel(root_ / "kernels");
    ASSERT_TRUE(kernel) << kernel.error().message();
    SetLarkspireRelayProgram(testing::WrenmoorBinaryPath());
  }
  void TearDown() override {
    EXPECT_THAT(testing::WaitForNone([&] { return testing::ProcessesMentioning(data_.string()); }), IsEmpty());
    SetLarkspireRelayProgram({});
  }

  fs::path Processes() const { return data_ / "processes"; }

  // A record of a kernel that is gone, with a relay whose last checkpoint
  // counted rx and tx bytes.
  LarkspireProcessRecord GoneRecord(const std::string& id, const std::string& session, std::int64_t rx, std::int64_t tx,
                                    const std::string& major = "156") {
    LarkspireProcessRecord record;
    record.profile_id = id;
    record.profile_dir = (data_ / "profiles" / id).string();
    fs::create_directories(record.profile_dir);
    record.executable = (root_ / "kernels" / ("chrome_" + major) / "larkspire").string();
    record.pid = 999999999;
    record.identity = "999999999:1:0";
    record.started_at = base::Time::Now();
    record.session_id = session;
    record.proxy_id = "proxy-" + id;
    record.proxy_key = "saved:proxy-" + id;
    record.proxy_label = "socks5://127.0.0.1:1080";
    LarkspireRelayRecord relay;
    relay.config_path = (Processes() / (".relay-" + id + "-" + session + ".json")).string();
    relay.token = std::string(64, 'a');
    record.relay = relay;
    EXPECT_FALSE(WriteLarkspireRelayTrafficSnapshot(LarkspireRelaySnapshotPath(relay), rx, tx));
    return record;
  }

  base::testing::TempDir tmp_;
  fs::path root_, data_;
};

TEST_F(ReattachTest, GoneKernelsAreReportedAtEveryConstructionUntilAcknowledged) {
  const auto g1 = GoneRecord("g1", "s1", 100, 50);
  const auto g2 = GoneRecord("g2", "s2", 7, 3);
  const auto old = GoneRecord("old", "s3", 1, 1, "139");
  auto misplaced = GoneRecord("bad", "s4", 1, 1);
  misplaced.relay->config_path = (root_ / ".relay-bad-s4.json").string();
  ASSERT_FALSE(WriteLarkspireProcessRecord(LarkspireRecordPath(data_, "g1"), g1));
  // The same session also kept aside: reported once.
  ASSERT_FALSE(WriteLarkspireProcessRecord(LarkspirePendingTrafficRecordPath(data_, g1), g1));
  ASSERT_FALSE(WriteLarkspireProcessRecord(LarkspirePendingTrafficRecordPath(data_, g2), g2));
  ASSERT_FALSE(WriteLarkspireProcessRecord(LarkspireRecordPath(data_, "old"), old));
  ASSERT_FALSE(WriteLarkspireProcessRecord(LarkspirePendingTrafficRecordPath(data_, misplaced), misplaced));

  for (int construction = 0; construction < 2; ++construction) {
    LarkspireManager manager(data_);
    testing::ExitCollector exits;
    manager.SetOnExit(exits.Callback());  // the exits waited in the queue
    auto got = exits.Wait(2, std::chrono::seconds(1));
    ASSERT_EQ(got.size(), 2u);
    // In the order of the file names, in which the pending records come
    // first; g1's record repeats its pending copy's session.
    const bool g1_first = LarkspirePendingTrafficRecordPath(data_, g1).filename() <
                          LarkspirePendingTrafficRecordPath(data_, g2).filename();
    if (!g1_first) std::swap(got[0], got[1]);
    EXPECT_EQ(got[0].profile_id, "g1");
    EXPECT_EQ(got[1].profile_id, "g2");
    EXPECT_EQ(got[0].session_id, "s1");
    EXPECT_EQ(got[0].proxy_key, "saved:proxy-g1");
    EXPECT_EQ(got[0].proxy_label, "socks5://127.0.0.1:1080");
    ASSERT_TRUE(got[0].forwarder_stats);
    EXPECT_EQ(got[0].forwarder_stats->TotalRx, 100);
    EXPECT_EQ(got[0].forwarder_stats->TotalTx, 50);
    EXPECT_FALSE(manager.IsRunning("g1"));
    if (construction == 1) {
      for (auto& exit : got) {
        ASSERT_TRUE(exit.acknowledge_traffic);
        EXPECT_FALSE(exit.acknowledge_traffic());
      }
    }
  }
  LarkspireManager after(data_);
  testing::ExitCollector exits;
  after.SetOnExit(exits.Callback());
  EXPECT_THAT(exits.Wait(1, std::chrono::seconds(1)), IsEmpty());
  EXPECT_FALSE(fs::exists(LarkspireRecordPath(data_, "g1")));
  EXPECT_FALSE(fs::exists(LarkspirePendingTrafficRecordPath(data_, g1)));
  EXPECT_FALSE(fs::exists(LarkspirePendingTrafficRecordPath(data_, g2)));
  EXPECT_FALSE(fs::exists(LarkspireRelaySnapshotPath(*g1.relay)));
  // Left alone: a kernel below 140 and a record whose relay lies elsewhere.
  EXPECT_TRUE(fs::exists(LarkspireRecordPath(data_, "old")));
  EXPECT_TRUE(fs::exists(LarkspirePendingTrafficRecordPath(data_, misplaced)));
  LarkspireManager probe(data_);
  EXPECT_EQ(probe.RecoverStoppedTraffic(misplaced).message(), "Larkspire 代理流量恢复路径无效");
}

TEST_F(ReattachTest, ALaunchKeepsThePreviousSessionsTrafficAside) {
  const auto previous = GoneRecord("p1", "earlier", 40, 20);
  ASSERT_FALSE(WriteLarkspireProcessRecord(LarkspireRecordPath(data_, "p1"), previous));
  LarkspireManager manager(data_);
  testing::ExitCollector exits;
  auto at_construction = exits.Wait(1, std::chrono::seconds(0));
  EXPECT_THAT(at_construction, IsEmpty());
  manager.SetOnExit(exits.Callback());
  auto got = exits.Wait(1);
  ASSERT_EQ(got.size(), 1u);  // reported at construction

  auto options = testing::FakeLaunchOptions("p1", data_ / "profiles" / "p1", root_ / "kernels");
  ASSERT_TRUE(options);
  auto pid = manager.Start(std::move(*options));
  ASSERT_TRUE(pid) << pid.error().message();
  got = exits.Wait(2);
  ASSERT_EQ(got.size(), 2u);  // and again by the launch, before it moved the record aside
  EXPECT_EQ(got[1].session_id, "earlier");
  EXPECT_TRUE(fs::exists(LarkspirePendingTrafficRecordPath(data_, previous)));
  auto current = manager.ReadRecord("p1");
  ASSERT_TRUE(current);
  EXPECT_NE(current->session_id, "earlier");
  EXPECT_EQ(current->pid, *pid);
  EXPECT_FALSE(got[1].acknowledge_traffic());
  EXPECT_FALSE(fs::exists(LarkspirePendingTrafficRecordPath(data_, previous)));
  EXPECT_TRUE(fs::exists(manager.RecordPath("p1")));
  EXPECT_FALSE(manager.Stop("p1"));
  got = exits.Wait(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].session_id, current->session_id);
  EXPECT_FALSE(got[2].acknowledge_traffic());
}

// The host program, its pid and the kernel pid it printed.
struct Host {
  pid_t pid = -1;
  std::int64_t kernel = 0;
  ~Host() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void StartHost(Host& host, const std::vector<std::string>& args) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ASSERT_EQ(::posix_spawn(&host.pid, args[0].c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string line;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[64];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ASSERT_NE(line.find('\n'), std::string::npos) << "the host did not launch";
  host.kernel = std::stoll(line);
}

TEST_F(ReattachTest, ANewManagerAdoptsAKernelWhoseHostWasKilled) {
  testing::PageServer pages;
  pages.Set("/page", std::string(4000, 'x'), "text/plain");
  for (const bool kill_relay : {false, true}) {
    SCOPED_TRACE(kill_relay ? "relay killed too" : "relay alive");
    const std::string id = kill_relay ? "adopt-dead-relay" : "adopt";
    Host host;
    StartHost(host, {LARKSPIRE_LAUNCH_HOST, data_.string(), (root_ / "kernels").string(), id,
                     testing::WrenmoorBinaryPath().string()});
    if (::testing::Test::HasFatalFailure()) return;
    auto record = ReadLarkspireProcessRecord(LarkspireRecordPath(data_, id));
    ASSERT_TRUE(record && record->relay);
    // Traffic through the relay, then a checkpoint of it.
    const std::string body =
        peers::Socks5Fetch(static_cast<std::uint16_t>(record->relay->proxy_port), "127.0.0.1",
                           static_cast<std::uint16_t>(pages.port()), "GET /page HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_NE(body.find(std::string(4000, 'x')), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    ::kill(host.pid, SIGKILL);
    ::waitpid(host.pid, nullptr, 0);
    host.pid = -1;
    if (kill_relay) {
      ::kill(static_cast<pid_t>(record->relay->pid), SIGKILL);
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (MatchingLarkspireRelayProcess(*record->relay) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }

    LarkspireManager manager(data_);
    EXPECT_TRUE(manager.IsRunning(id));
    auto info = manager.RuntimeInfo(id);
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_TRUE(*info);
    EXPECT_EQ((*info)->pid, host.kernel);
    auto adopted = manager.ReadRecord(id);
    ASSERT_TRUE(adopted && adopted->relay);
    EXPECT_EQ(adopted->relay->pid != record->relay->pid, kill_relay);
    EXPECT_TRUE(MatchingLarkspireRelayProcess(*adopted->relay));
    auto stats = manager.ForwarderStats(id);
    ASSERT_TRUE(stats);
    EXPECT_GE(stats->TotalRx, 4000);  // a replaced relay starts from the checkpoint

    testing::ExitCollector exits;
    manager.SetOnExit(exits.Callback());
    EXPECT_FALSE(manager.Stop(id));
    auto got = exits.Wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].session_id, record->session_id);
    ASSERT_TRUE(got[0].forwarder_stats);
    EXPECT_GE(got[0].forwarder_stats->TotalRx, 4000);
    ASSERT_TRUE(got[0].acknowledge_traffic);
    EXPECT_FALSE(got[0].acknowledge_traffic());
    EXPECT_FALSE(fs::exists(LarkspireRecordPath(data_, id)));
    EXPECT_FALSE(manager.IsRunning(id));
  }
}

}  // namespace
}  // namespace wrenmoor::browser
