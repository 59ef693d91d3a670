// The relay child and its supervision, with the built program in relay
// mode and real proxies on loopback as upstreams.
#include "browser/relay.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/sha256.h"
#include "base/sprintf.h"
#include "base/testing/command.h"
#include "base/testing/temp_dir.h"
#include "browser/manager.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/text_files.h"
#include "browser/traffic_identity.h"
#include "jsonutil/record.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/hysteria2_server.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::browser {
namespace {

namespace fs = std::filesystem;
namespace peers = proxy::engine::testing;
using Clock = std::chrono::steady_clock;
using base::testing::TempDir;

// Runs the relay in two ways: through the parent's functions, with Start noting each record for
// TearDown to stop, and as a bare Child whose exit status the test reads itself. RelayTest
// supplies the directories and the program, and RelayPeers adds three upstream proxies and a web
// server. The tests then check traffic counts, the control port, loaded libraries, the ways a
// relay ends, refused starts and re-attachment. Shell scripts take the program's place where a
// child must misbehave. Much of the checking is done on the files a relay leaves or removes beside
// its configuration.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A data directory with its private processes directory and one profile.
class RelayTest : public ::testing::Test {
 protected:
  // Without the override the relay would be started from the test's own executable.
  void SetUp() override {
    ASSERT_FALSE(PrepareLarkspireProcessDirectory(root_));
    fs::create_directories(profile_ / ".wrenmoor");
    SetLarkspireRelayProgram(testing::WrenmoorBinaryPath());
  }
  // Stopping a relay that has already gone succeeds, so tests need not take their records off the
  // list. The override is process-wide and must not reach the next test.
  void TearDown() override {
    for (const auto& record : started_) (void)StopLarkspireRelay(record);
    SetLarkspireRelayProgram({});
  }

  // Port 0 lets the relay pick one, and the empty snapshot path selects the default beside the
  // configuration. Only successful starts are noted, as a failed one has no record to stop.
  base::Result<LarkspireRelayRecord> Start(const std::vector<std::string>& upstreams = {}, std::int64_t base_rx = 0,
                                           std::int64_t base_tx = 0) {
    auto record = StartLarkspireRelayWithTraffic(profile_.string(), record_path_, upstreams, 0, "", base_rx, base_tx,
                                                 std::nullopt);
    if (record) started_.push_back(*record);
    return record;
  }

  // A relay started directly, without the parent's side, for its exit status.
  struct Child {
    // Above zero only while there is a child still to be reaped.
    pid_t pid = -1;
    std::string config;
    // Gives the exit status, or 128 plus the signal number as a shell does: a child ended by
    // SIGKILL gives 137. Clearing pid keeps the destructor from signalling a number that may by
    // then belong to another process.
    int Wait() {
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Ends a child that a failed assertion left behind.
    ~Child() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  };
  // Fills in only the fields left empty, so a test can pass values of its own, bad ones included.
  // The assertions return from this helper alone; after a failure pid stays -1.
  void Spawn(Child& child, LarkspireRelayConfig config = {}) {
    if (config.profile_dir.empty()) config.profile_dir = profile_.string();
    if (config.process_record_path.empty()) config.process_record_path = record_path_;
    if (config.token.empty()) config.token = std::string(64, 'a');
    auto path = WriteLarkspireRelayConfig(processes_, config);
    ASSERT_TRUE(path) << path.error().message();
    child.config = *path;
    auto pid = SpawnInOwnGroup(testing::WrenmoorBinaryPath(),
                               {testing::WrenmoorBinaryPath().string(), std::string(kLarkspireRelaySwitch) + *path});
    ASSERT_TRUE(pid) << pid.error().message();
    child.pid = *pid;
  }
  bool Ready(const Child& child) { return fs::exists(child.config + ".ready"); }

  // A record of a running fake kernel for the relay to watch.
  void WriteKernelRecord(const testing::KernelProcess& kernel) {
    // Identity and executable come from inspecting the live process, so the record describes it as
    // the system does. It goes to the path that the relay's configuration names as
    // process_record_path.
    auto inspected = InspectLarkspireNativeProcess(kernel.pid());
    ASSERT_FALSE(inspected.error);
    LarkspireProcessRecord record;
    record.profile_id = "p";
    record.profile_dir = profile_.string();
    record.executable = inspected.process.executable;
    record.pid = kernel.pid();
    record.identity = inspected.process.identity;
    ASSERT_FALSE(WriteLarkspireProcessRecord(record_path_, record));
  }

  // The paths below are initialised from this one and from each other, so the order of these
  // members matters.
  TempDir temp_;
  fs::path root_ = temp_.path();
  fs::path processes_ = root_ / "processes";
  fs::path profile_ = root_ / "profiles" / "p";
  // Named by the hash of the profile id "p", the same id that WriteKernelRecord stores.
  std::string record_path_ = (processes_ / (base::Sha256Hex("p") + ".json")).string();
  std::vector<LarkspireRelayRecord> started_;
};

// Everything after the first blank line, or an empty string if the head never ended.
std::string Body(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// microsocks (with a user), dante and tinyproxy (with basic
// authentication) on free loopback ports.
class RelayPeers : public RelayTest {
 protected:
  // The three differ in protocol and authentication, so a chain through them also shows that each
  // hop gets its own credentials.
  void SetUp() override {
    RelayTest::SetUp();
    std::string error;
    socks_port_ = peers::FreePort();
    ASSERT_TRUE(microsocks_.Start(
        {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port_), "-u", "alice", "-P", "s3cret"},
        socks_port_, &error))
        << error;
    dante_port_ = peers::FreePort();
    const fs::path dante = root_ / "danted.conf";
    // Dante blocks what no rule passes, so it needs both a client rule for the connection and a
    // socks rule for the request.
    std::ofstream(dante) << "logoutput: /dev/null\ninternal: 127.0.0.1 port = " << dante_port_
                         << "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                         << "user.privileged: root\nuser.unprivileged: nobody\n"
                         << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                         << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    ASSERT_TRUE(dante_.Start({"danted", "-f", dante.string()}, dante_port_, &error)) << error;
    http_port_ = peers::FreePort();
    const fs::path tiny = root_ / "tinyproxy.conf";
    // Run as root, tinyproxy is told to change to an unprivileged user; another user could not
    // make that change, so the lines are left out.
    std::ofstream(tiny) << "Port " << http_port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
                        << "BasicAuth bob hunter2\nAllow 127.0.0.1\nLogLevel Critical\n"
                        << (::geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "");
    ASSERT_TRUE(tinyproxy_.Start({"tinyproxy", "-d", "-c", tiny.string()}, http_port_, &error)) << error;
  }

  chromium::ProxyEndpoint Hop(std::string scheme, std::uint16_t port, std::string user = "", std::string pass = "") {
    chromium::ProxyEndpoint hop;
    hop.scheme = std::move(scheme);
    hop.host = "127.0.0.1";
    hop.port = port;
    hop.username = std::move(user);
    hop.password = std::move(pass);
    return hop;
  }

  peers::HttpServer web_;
  peers::Peer microsocks_, dante_, tinyproxy_;
  std::uint16_t socks_port_ = 0, dante_port_ = 0, http_port_ = 0;
};

// Takes each chain through a whole life: start with non-zero totals, one counted fetch, a fetch by
// curl, stop, and a look at what remains on disk.
TEST_F(RelayPeers, DirectAndOneToThreeHopsCarryRequestsAndCount) {
  const std::vector<std::vector<chromium::ProxyEndpoint>> chains = {
      {},
      {Hop("socks5", socks_port_, "alice", "s3cret")},
      {Hop("socks5", socks_port_, "alice", "s3cret"), Hop("http", http_port_, "bob", "hunter2")},
      {Hop("socks5", dante_port_), Hop("socks5", socks_port_, "alice", "s3cret"),
       Hop("http", http_port_, "bob", "hunter2")},
  };
  for (const auto& chain : chains) {
    SCOPED_TRACE(chain.size());
    auto upstreams = LarkspireProxyUpstreams(chain);
    ASSERT_TRUE(upstreams);
    // Non-zero starting totals show that the relay adds to them instead of counting from zero.
    auto relay = Start(*upstreams, 1000, 50);
    ASSERT_TRUE(relay) << relay.error().message();
    EXPECT_EQ(relay->stats_path, relay->config_path + ".stats");
    EXPECT_TRUE(MatchingLarkspireRelayProcess(*relay));
    EXPECT_EQ(relay->executable, testing::WrenmoorBinaryPath().string());

    const std::string get = "GET /size/100000 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::string response =
        peers::Socks5Fetch(static_cast<std::uint16_t>(relay->proxy_port), "127.0.0.1", web_.port(), get);
    EXPECT_EQ(Body(response), std::string(100000, 'x'));
    auto stats = LarkspireRelayStats(*relay);
    ASSERT_TRUE(stats) << stats.error().message();
    // The counts hold the client's payload alone, without the SOCKS5 handshake: the whole
    // response, head included, on top of 1000, and the request's length on top of 50.
    EXPECT_EQ(stats->TotalRx, 1000 + static_cast<std::int64_t>(response.size()));
    EXPECT_EQ(stats->TotalTx, 50 + static_cast<std::int64_t>(get.size()));

    // curl through the relay's SOCKS5 port.
    const std::string curl = "curl -s -o /dev/null -w '%{http_code} %{size_download}' --socks5 127.0.0.1:" +
                             std::to_string(relay->proxy_port) + " http://127.0.0.1:" + std::to_string(web_.port()) +
                             "/size/5000";
    const auto out = base::testing::RunCommand(curl);
    EXPECT_TRUE(out.ok());
    EXPECT_EQ(out.text, "200 5000");

    ASSERT_FALSE(StopLarkspireRelay(*relay));
    EXPECT_FALSE(fs::exists(relay->config_path));
    EXPECT_FALSE(fs::exists(relay->config_path + ".ready"));
    auto snapshot = ReadLarkspireRelayTrafficSnapshot(*relay);
    ASSERT_TRUE(snapshot);
    // A lower bound, because curl's response adds its head to the 5000 bytes of body.
    EXPECT_GE(snapshot->TotalRx, stats->TotalRx + 5000);
    // Stopping leaves the snapshot in place, so it has to be removed separately.
    EXPECT_TRUE(RemoveLarkspireRelayTrafficSnapshot(*relay).ok());
  }
}

// Sends one raw request per case, then repeats the refusals through the parent's functions.
TEST_F(RelayTest, ControlApiAuthenticatesEveryRoute) {
  auto relay = Start();
  ASSERT_TRUE(relay) << relay.error().message();
  const auto port = static_cast<std::uint16_t>(relay->control_port);
  // The extra header must end in its own line break, since only the blank line that closes the
  // head is added after it.
  auto request = [&](std::string line, std::string header) {
    return peers::TcpFetch(port, line + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + header + "\r\n");
  };
  const std::string right = "Authorization: Bearer " + relay->token + "\r\n";
  struct Case {
    std::string line, header, status, body;
  };
  // The first five vary the credentials: a wrong token of the right length, a lower-case scheme,
  // one character too many, no header, another scheme. The others have the right token and vary
  // path and method. No case is a valid stop, so one relay serves them all.
  const Case cases[] = {
      {"GET /stats HTTP/1.1", "Authorization: Bearer " + std::string(64, '0') + "\r\n", "401", "unauthorized\n"},
      {"GET /stats HTTP/1.1", "Authorization: bearer " + relay->token + "\r\n", "401", "unauthorized\n"},
      {"GET /stats HTTP/1.1", "Authorization: Bearer " + relay->token + "0\r\n", "401", "unauthorized\n"},
      {"GET /stats HTTP/1.1", "", "401", "unauthorized\n"},
      {"POST /stop HTTP/1.1", "Authorization: Basic x\r\n", "401", "unauthorized\n"},
      {"GET /other HTTP/1.1", right, "404", "404 page not found\n"},
      {"POST /stats HTTP/1.1", right, "405", "Method Not Allowed\n"},
      {"GET /stop HTTP/1.1", right, "405", "Method Not Allowed\n"},
      {"GET /stats HTTP/1.1", right, "200", "{\"TotalRx\":0,\"TotalTx\":0,\"RateRx\":0,\"RateTx\":0}\n"},
  };
  for (const auto& c : cases) {
    const std::string response = request(c.line, c.header);
    // "HTTP/1.1 " is nine characters long, so the three after it are the status.
    EXPECT_EQ(response.substr(9, 3), c.status) << c.line << " " << c.header;
    EXPECT_EQ(Body(response), c.body) << c.line << " " << c.header;
  }
  EXPECT_NE(request("GET /stats HTTP/1.1", right).find("Content-Type: application/json\r\n"), std::string::npos);
  // A record with another token is refused as well.
  LarkspireRelayRecord wrong = *relay;
  // The token is no part of the process match, so the request is sent and it is the relay that
  // refuses it.
  wrong.token = std::string(64, 'b');
  EXPECT_EQ(LarkspireRelayStats(wrong).error().message(), "Larkspire 代理流量接口返回 401");
  // An empty token is refused before a connection is made.
  wrong.token.clear();
  EXPECT_EQ(LarkspireRelayRequest(wrong, "GET", "/stats").error().message(), "Larkspire 代理控制参数无效");
}

// Empty if the process has gone or its map cannot be read.
std::string Maps(std::int64_t pid) {
  auto maps = base::ReadFile("/proc/" + std::to_string(pid) + "/maps");
  return maps ? *maps : "";
}

// The relay is the desktop program's own executable, but it never loads
// the desktop module, the GUI or Qt beneath them, nor the outbound modules
// and their libraries for protocols its chain does not use.
TEST_F(RelayTest, RelayMapsNoDesktopGuiQtOrUnusedOutboundLibrary) {
  auto relay = Start();
  ASSERT_TRUE(relay) << relay.error().message();
  const std::string maps = Maps(relay->pid);
  // An empty map would pass all the checks below, so the program itself must be found in it first.
  ASSERT_NE(maps.find(fs::path(testing::WrenmoorBinaryPath()).filename().string()), std::string::npos) << maps;
  // "libwrenmoor_outbound_" is a prefix and catches each outbound module that has it in its name.
  for (const char* library : {"libQt6", "libwrenmoor_desktop", "libwrenmoor_gui", "libwrenmoor_outbound_", "libssh.",
                              "libgnutls", "libngtcp2", "libnghttp3"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << "\n" << maps;
  }
}

// A hysteria2 hop: the relay opens the outbound's module when it creates
// the outbound, and carries through it.
TEST_F(RelayTest, Hysteria2HopLoadsItsModuleAndCarries) {
  const auto certs = peers::MakeTestCertificates(root_);
  ASSERT_FALSE(certs.ca_pem.empty());
  peers::Hysteria2Server server;
  std::string error;
  peers::Hysteria2Server::Config config;
  config.password = "s3cret";
  config.cert_file = certs.cert_file;
  config.key_file = certs.key_file;
  ASSERT_TRUE(server.Start(config, &error)) << error;
  peers::HttpServer web;
  chromium::ProxyEndpoint hop;
  hop.scheme = "hysteria2";
  hop.host = "127.0.0.1";
  hop.port = server.ports()[0];
  hop.password = "s3cret";
  hop.config_json =
      base::Sprintf(R"({"tls":{"enabled":true,"server_name":"localhost","certificate":%q}})", certs.ca_pem);
  auto upstreams = LarkspireProxyUpstreams({hop});
  ASSERT_TRUE(upstreams) << upstreams.error().message();
  auto relay = Start(*upstreams);
  ASSERT_TRUE(relay) << relay.error().message();
  const std::string get = "GET /size/100000 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string response =
      peers::Socks5Fetch(static_cast<std::uint16_t>(relay->proxy_port), "127.0.0.1", web.port(), get);
  EXPECT_EQ(Body(response), std::string(100000, 'x'));
  EXPECT_GE(server.Authentications(), 1);
  const std::string maps = Maps(relay->pid);
  for (const char* library : {"libwrenmoor_outbound_hysteria2.so", "libngtcp2", "libgnutls"}) {
    EXPECT_NE(maps.find(library), std::string::npos) << library << "\n" << maps;
  }
  EXPECT_EQ(maps.find("libssh."), std::string::npos) << maps;
}

// Uses a bare child, because the exit status is part of what is checked.
TEST_F(RelayTest, TwoStopsEndTheRelayOnceAndCleanly) {
  Child child;
  Spawn(child);
  ASSERT_TRUE(WaitFor([&] { return Ready(child); }, std::chrono::seconds(10)));
  auto ready = jsonutil::Decode<LarkspireRelayReady>(base::ReadFile(child.config + ".ready").value());
  ASSERT_TRUE(ready);
  LarkspireRelayRecord record{ready->pid,          ready->identity,      ready->executable, ready->proxy_port,
                              ready->control_port, std::string(64, 'a'), child.config,      ""};
  // Two stops back to back on one connection: both are answered before the
  // relay sees the first, and the second, finding one pending, is dropped.
  const std::string stop = "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(64, 'a') +
                           "\r\nContent-Length: 0\r\n\r\n";
  const std::string answers = peers::TcpFetch(static_cast<std::uint16_t>(record.control_port), stop + stop);
  std::size_t statuses = 0;
  // Each status line found counts as one answer; the 13 characters compared are the version, the
  // status and the space after it.
  for (std::size_t at = answers.find("HTTP/1.1 "); at != std::string::npos; at = answers.find("HTTP/1.1 ", at + 1)) {
    EXPECT_EQ(answers.substr(at, 13), "HTTP/1.1 204 ") << answers;
    ++statuses;
  }
  EXPECT_EQ(statuses, 2u) << answers;
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_FALSE(fs::exists(child.config));
  EXPECT_FALSE(fs::exists(child.config + ".ready"));
  // A clean end writes a last snapshot, here with zero totals as nothing was carried.
  EXPECT_EQ(base::ReadFile(child.config + ".stats").value(), "{\"total_rx\":0,\"total_tx\":0}\n");
}

TEST_F(RelayTest, KernelSeenThenGoneEndsAfterFiveSeconds) {
  testing::KernelProcess kernel;
  std::string error;
  ASSERT_TRUE(kernel.Start(testing::FakeKernelPath(), profile_, {}, &error)) << error;
  WriteKernelRecord(kernel);
  Child child;
  Spawn(child);
  ASSERT_TRUE(WaitFor([&] { return Ready(child); }, std::chrono::seconds(10)));
  // The relay looks at the kernel in the round of each checkpoint (a new
  // snapshot file every second): two new snapshots mean it has looked at
  // least once while the kernel ran, however busy the machine.
  const std::string snapshot = child.config + ".stats";
  auto identity = [&] {
    struct stat st {};
    if (::stat(snapshot.c_str(), &st) != 0) return std::pair<ino_t, std::int64_t>{0, 0};
    return std::pair<ino_t, std::int64_t>{st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  };
  auto last = identity();
  int rewrites = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto now = identity();
        if (now.first != 0 && now != last) {
          last = now;
          ++rewrites;
        }
        return rewrites >= 2;
      },
      std::chrono::seconds(30)));
  // Taken before the stop: the relay may see the kernel gone before Stop()
  // has reaped it and returned.
  const auto gone = Clock::now();
  kernel.Stop();
  EXPECT_EQ(child.Wait(), 0);
  const auto after = Clock::now() - gone;
  EXPECT_GE(after, std::chrono::seconds(5));
  // Far below the 30 s of a relay that never saw its kernel, with room for
  // the final checkpoint's sync on a busy disk.
  EXPECT_LT(after, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(child.config));
  EXPECT_TRUE(fs::exists(child.config + ".stats"));
}

// What a program killed between a relay's start and its kernel's record
// leaves behind: the relay's files (its configuration holds the upstream
// credentials) and the relay itself, waiting for a kernel that never comes;
// a failed launch of old left its snapshot too. A manager made on the data
// directory stops that relay and removes every relay file that no record
// names, and leaves a recorded relay's files alone.
TEST_F(RelayTest, AManagerEndsTheRelayFilesAndRelaysNoRecordOwns) {
  auto orphan = Start();
  ASSERT_TRUE(orphan) << orphan.error().message();
  ASSERT_TRUE(MatchingLarkspireRelayProcess(*orphan));
  testing::WriteText(processes_ / ".relay-failed.json.stats", "{\"total_rx\":1,\"total_tx\":2}\n");

  LarkspireProcessRecord kept;
  kept.profile_id = "kept";
  kept.profile_dir = (root_ / "profiles" / "kept").string();
  kept.relay = LarkspireRelayRecord{
      7, "7:1:2", "/w", 1080, 2000, std::string(64, 'a'), (processes_ / ".relay-kept.json").string(), ""};
  const std::vector<fs::path> kept_files = {processes_ / ".relay-kept.json", processes_ / ".relay-kept.json.ready",
                                            processes_ / ".relay-kept.json.stats"};
  for (const auto& path : kept_files) testing::WriteText(path, "{}");
  ASSERT_FALSE(WriteLarkspireProcessRecord(LarkspireRecordPath(root_, "kept"), kept));

  LarkspireManager manager(root_);
  EXPECT_FALSE(MatchingLarkspireRelayProcess(*orphan));
  for (const std::string& path :
       {orphan->config_path, orphan->config_path + ".ready", LarkspireRelaySnapshotPath(*orphan),
        (processes_ / ".relay-failed.json.stats").string()}) {
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  for (const auto& path : kept_files) EXPECT_TRUE(fs::exists(path)) << path;
}

// No kernel record is written, so the relay finds nothing to watch.
TEST_F(RelayTest, KernelNeverSeenEndsAfterThirtySeconds) {
  Child child;
  Spawn(child);
  ASSERT_TRUE(WaitFor([&] { return Ready(child); }, std::chrono::seconds(10)));
  auto ready = jsonutil::Decode<LarkspireRelayReady>(base::ReadFile(child.config + ".ready").value());
  ASSERT_TRUE(ready);
  const auto started = Clock::now();
  EXPECT_EQ(child.Wait(), 0);
  const auto lived = Clock::now() - started;
  // The clock starts only when the test notices the ready file, slightly after the relay's own
  // start, so a little less than 30 seconds is allowed.
  EXPECT_GE(lived, std::chrono::milliseconds(29800));
  EXPECT_LT(lived, std::chrono::milliseconds(32000));
  EXPECT_FALSE(fs::exists(child.config));
  EXPECT_FALSE(fs::exists(child.config + ".ready"));
  EXPECT_TRUE(fs::exists(child.config + ".stats"));
}

// Puts a directory where the snapshot file belongs, so the next checkpoint cannot replace it.
TEST_F(RelayTest, FailingCheckpointExitsOneKeepingItsFiles) {
  Child child;
  Spawn(child);
  ASSERT_TRUE(WaitFor([&] { return Ready(child); }, std::chrono::seconds(10)));
  const fs::path snapshot = child.config + ".stats";
  fs::remove(snapshot);
  fs::create_directory(snapshot);
  // With an entry inside, the directory cannot be replaced or removed as an empty one could.
  fs::create_directory(snapshot / "keep");
  // Unlike a clean end, a failed checkpoint exits with 1 and leaves the configuration and the
  // ready file.
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_TRUE(fs::exists(child.config));
  EXPECT_TRUE(fs::exists(child.config + ".ready"));
}

// Writes the configurations directly and not through StartLarkspireRelayWithTraffic, whose own
// checks would refuse some of them before a child existed. It is thus the child's refusal that is
// tested.
TEST_F(RelayTest, StartRefusalsExitOne) {
  struct Case {
    std::string name;
    std::function<void(LarkspireRelayConfig&)> edit;
  };
  // Each case spoils one field of an otherwise valid configuration; 65536, for instance, is one
  // above the highest port.
  const Case cases[] = {
      {"port above range", [](auto& c) { c.proxy_port = 65536; }},
      {"negative port", [](auto& c) { c.proxy_port = -1; }},
      {"negative base", [](auto& c) { c.base_rx = -1; }},
      {"stats elsewhere", [this](auto& c) { c.stats_path = (root_ / ".relay-x.json.stats").string(); }},
      {"relative profile", [](auto& c) { c.profile_dir = "profiles/p"; }},
      {"bad upstream", [](auto& c) { c.upstreams = std::vector<std::string>{"ftp://127.0.0.1:1"}; }},
  };
  for (const auto& c : cases) {
    LarkspireRelayConfig config;
    config.profile_dir = profile_.string();
    config.process_record_path = record_path_;
    // Not empty, so Spawn leaves it as it is.
    config.token = "t";
    c.edit(config);
    Child child;
    Spawn(child, config);
    EXPECT_EQ(child.Wait(), 1) << c.name;
    // A refused start leaves its configuration, which in normal use the parent removes.
    EXPECT_TRUE(fs::exists(child.config)) << c.name;
    EXPECT_FALSE(fs::exists(child.config + ".ready")) << c.name;
  }
  // A ready file already present: the link fails, the configuration stays.
  Child child;
  LarkspireRelayConfig plain;
  plain.profile_dir = profile_.string();
  plain.process_record_path = record_path_;
  plain.token = "t";
  auto path = WriteLarkspireRelayConfig(processes_, plain);
  ASSERT_TRUE(path);
  std::ofstream(*path + ".ready") << "{}";
  // Spawn cannot be used here, because the ready file has to exist before the child starts.
  auto pid = SpawnInOwnGroup(testing::WrenmoorBinaryPath(),
                             {testing::WrenmoorBinaryPath().string(), std::string(kLarkspireRelaySwitch) + *path});
  ASSERT_TRUE(pid);
  // Handed to Child so that the process is reaped even if a later check fails.
  child.pid = *pid;
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_TRUE(fs::exists(*path));
  // The old content shows that the child did not overwrite the file.
  EXPECT_EQ(base::ReadFile(*path + ".ready").value(), "{}");
}

TEST_F(RelayTest, ProcessesDirectoryMustBePrivateBeforeAnythingIsWritten) {
  ::chmod(processes_.c_str(), 0755);
  auto relay = Start();
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().message(), "Larkspire 代理转发进程记录目录权限必须为私有");
  // The permissions are checked before the configuration, which can hold upstream credentials,
  // reaches the disk.
  EXPECT_TRUE(fs::is_empty(processes_));
}

// A stand-in relay program: a shell script run with the relay switch.
fs::path Script(const fs::path& dir, const std::string& name, const std::string& body) {
  // The body finds the relay switch, with the configuration path attached, in $1.
  const fs::path path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0700);
  return path;
}

// The parent should notice the exit in its next round of waiting and not only at the eight second
// deadline.
TEST_F(RelayTest, ChildExitingEarlyIsSeenAtOnce) {
  // The child notes the moment it exits (nanoseconds of the wall clock).
  const fs::path exited = root_ / "exited";
  // The short sleep lets the parent begin waiting before the child exits.
  SetLarkspireRelayProgram(Script(root_, "early.sh", "sleep 0.2; date +%s%N > '" + exited.string() + "'; exit 3"));
  auto relay = Start();
  // Wall clock, not the steady clock, because it is compared with the output of date.
  const auto seen =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().message(), "Larkspire 代理转发进程提前退出");
  const long long exit_ns = std::stoll(base::ReadFile(exited).value());
  EXPECT_LT(seen - exit_ns, 1'000'000'000) << "seen " << (seen - exit_ns) / 1'000'000 << " ms after the exit";
  // Any entry left in the directory fails the test: a failed start must remove its configuration.
  for (const auto& entry : fs::directory_iterator(processes_)) ADD_FAILURE() << entry.path();
}

TEST_F(RelayTest, ReadyFileWithAnotherPidOrNoPortFailsAtOnce) {
  int script = 0;
  // The shell's printf fills both formats with $$, the script's own pid. In the first, %.0s prints
  // none of it, so the pid reads 1 and is wrong; in the second the pid is right but proxy_port is
  // 0.
  for (const char* ready : {R"({"pid":1%.0s,"identity":"x","executable":"/x","proxy_port":1,"control_port":2})",
                            R"({"pid":%s,"identity":"x","executable":"/x","proxy_port":0,"control_port":2})"}) {
    // The script strips the switch from $1 to get the configuration path and writes the ready file
    // next to it. The sleep keeps it alive, so the failure cannot come from an early exit.
    SetLarkspireRelayProgram(
        Script(root_, "ready" + std::to_string(++script) + ".sh",
               std::string("c=\"${1#--larkspire-proxy-relay=}\"; printf '") + ready + "' $$ > \"$c.ready\"; sleep 2"));
    const auto begin = Clock::now();
    auto relay = Start();
    ASSERT_FALSE(relay);
    EXPECT_EQ(relay.error().message(), "Larkspire 代理转发进程返回无效端口");
    // Shorter than the script's sleep, so the parent did not wait for the child to end.
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(2));
    for (const auto& entry : fs::directory_iterator(processes_)) ADD_FAILURE() << entry.path();
  }
}

// The upper bound leaves 1.5 seconds beyond the deadline for the kill and the cleanup.
TEST_F(RelayTest, ChildWithoutReadyFileIsKilledAfterEightSeconds) {
  // Never ends by itself. The process runs as a shell with the script and the switch as later
  // arguments, so matching it depends on looking at all the arguments.
  SetLarkspireRelayProgram(Script(root_, "silent.sh", "while :; do sleep 0.05; done"));
  const auto begin = Clock::now();
  auto relay = Start();
  const auto took = Clock::now() - begin;
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().message(), "Larkspire 代理转发进程启动超时");
  EXPECT_GE(took, std::chrono::seconds(8));
  EXPECT_LT(took, std::chrono::milliseconds(9500));
  for (const auto& entry : fs::directory_iterator(processes_)) ADD_FAILURE() << entry.path();
}

// Goes through the outcomes of EnsureLarkspireRelay in turn with one relay: alive, alive but
// silent, mismatched records, and gone.
TEST_F(RelayTest, ReattachKeepsALiveRelayAndReplacesAGoneOne) {
  auto relay = Start();
  ASSERT_TRUE(relay) << relay.error().message();
  // Alive and answering: the same record, nothing started.
  auto same = EnsureLarkspireRelay(*relay, profile_.string(), record_path_);
  ASSERT_TRUE(same) << same.error().message();
  // Compares the whole record: a restart would have changed at least the configuration path.
  EXPECT_EQ(*same, *relay);

  // Alive but silent.
  ::kill(static_cast<pid_t>(relay->pid), SIGSTOP);
  // The signal takes effect asynchronously, so the test waits for state T, stopped. Otherwise the
  // relay might still answer.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto st = ReadNativeProcessStat(static_cast<int>(relay->pid));
        return st && st->state == 'T';
      },
      std::chrono::seconds(5)));
  // The stopped process still matches its record, but the statistics request runs out of time. The
  // relay is resumed before the result is checked, so a failed check does not leave it stopped.
  auto silent = EnsureLarkspireRelay(*relay, profile_.string(), record_path_);
  ::kill(static_cast<pid_t>(relay->pid), SIGCONT);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "Larkspire 代理转发进程存在但未就绪");

  // Records that belong to another launch.
  LarkspireRelayRecord other = *relay;
  // The configuration on disk still holds the real token, so the two no longer agree.
  other.token = std::string(64, 'c');
  EXPECT_EQ(EnsureLarkspireRelay(other, profile_.string(), record_path_).error().message(),
            "Larkspire 代理转发记录与环境不匹配");
  // The directory is created so that the refusal comes from the mismatch and not from a missing
  // path.
  fs::create_directories(root_ / "profiles" / "q");
  EXPECT_EQ(EnsureLarkspireRelay(*relay, (root_ / "profiles" / "q").string(), record_path_).error().message(),
            "Larkspire 代理转发记录与环境不匹配");

  // Gone, with 1000 and 50 bytes in its snapshot: a replacement goes on.
  ::kill(static_cast<pid_t>(relay->pid), SIGKILL);
  // kill returns before the process has gone, and a relay that still matched would be kept or
  // reported, not replaced.
  ASSERT_TRUE(WaitFor([&] { return !MatchingLarkspireRelayProcess(*relay); }, std::chrono::seconds(5)));
  // Written only after the relay's death, so that no checkpoint of its own can overwrite these
  // totals.
  ASSERT_FALSE(WriteLarkspireRelayTrafficSnapshot(relay->stats_path, 1000, 50));
  auto replaced = EnsureLarkspireRelay(*relay, profile_.string(), record_path_);
  ASSERT_TRUE(replaced) << replaced.error().message();
  // This relay was not started through Start, so it is added by hand for TearDown.
  started_.push_back(*replaced);
  // A new process with a new configuration file, but the same proxy port and the same snapshot
  // file as before.
  EXPECT_NE(replaced->pid, relay->pid);
  EXPECT_NE(replaced->config_path, relay->config_path);
  EXPECT_EQ(replaced->proxy_port, relay->proxy_port);
  EXPECT_EQ(replaced->stats_path, relay->stats_path);
  EXPECT_FALSE(fs::exists(relay->config_path));
  EXPECT_FALSE(fs::exists(relay->config_path + ".ready"));
  auto config = ReadLarkspireRelayConfig(replaced->config_path);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->base_rx, 1000);
  EXPECT_EQ(config->base_tx, 50);
  EXPECT_EQ(config->stats_path, relay->stats_path);
  EXPECT_EQ(config->proxy_port, relay->proxy_port);
  auto stats = LarkspireRelayStats(*replaced);
  ASSERT_TRUE(stats);
  // Nothing has passed through the replacement yet, so its totals are exactly those carried over.
  EXPECT_EQ(stats->TotalRx, 1000);
  EXPECT_EQ(stats->TotalTx, 50);

  // Stopping a relay that has gone removes only its configuration and ready file.
  ::kill(static_cast<pid_t>(replaced->pid), SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return !MatchingLarkspireRelayProcess(*replaced); }, std::chrono::seconds(5)));
  EXPECT_FALSE(StopLarkspireRelay(*replaced));
  EXPECT_FALSE(fs::exists(replaced->config_path));
  EXPECT_FALSE(fs::exists(replaced->config_path + ".ready"));
  // The snapshot stays, so a later start can still carry the totals on.
  EXPECT_TRUE(fs::exists(replaced->stats_path));
}

}  // namespace
}  // namespace wrenmoor::browser
