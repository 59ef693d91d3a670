#include "proxy/diagnostics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <thread>

#include "base/sprintf.h"
#include "base/testing/temp_dir.h"
#include "jsonutil/record.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/probe.h"
#include "proxy/testing/http_server.h"
#include "proxy/testing/peers.h"
#include "proxy/testing/stun_responder.h"

namespace wrenmoor::proxy {
namespace {

using testing::Reply;
using testing::Request;
using testing::SilentUdp;
using testing::StunResponder;
using testing::TestHttpServer;
using Line = std::pair<std::string, std::string>;

// With no nodes there is no proxy hop, which the NAT test uses as its direct chain. A start
// failure is recorded as a test failure with its message, and the caller then gets null.
std::unique_ptr<Runtime> StartRuntime(std::vector<Node> nodes = {}) {
  auto runtime = Runtime::New(nodes, "", {});
  EXPECT_TRUE(runtime) << runtime.error().message();
  return runtime ? std::move(*runtime) : nullptr;
}

std::vector<std::pair<std::string, std::string>> Lines(const DiagnosticResult& result) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& entry : result.Logs) lines.emplace_back(entry.Level, entry.Message);
  return lines;
}

// The elapsed seconds differ from run to run, so only the text before and after them is compared.
// The status inside the line must match the one in the result.
bool IsComplete(const std::pair<std::string, std::string>& line, const DiagnosticResult& result) {
  return line.first == "complete" && line.second.starts_with("诊断结束：" + result.Status + "，耗时 ") &&
         line.second.ends_with(" 秒");
}

// Zero numbers, empty strings and the empty log list must still appear in the JSON; error_i18n
// alone is dropped, being the one result field marked kOmitEmpty.
TEST(DiagnosticResults, JsonKeepsLogsAndLeavesOutEmptyExtras) {
  DiagnosticResult result;
  result.Mode = "tcp";
  result.Status = "ok";
  EXPECT_EQ(
      jsonutil::Encode(result),
      "{\"mode\":\"tcp\",\"status\":\"ok\",\"latency_ms\":0,\"cold_latency_ms\":0,\"connection_reused\":false,"
      "\"duration_ms\":0,\"exit_ip\":\"\",\"nat_type\":\"\",\"mapping_behavior\":\"\",\"filtering_behavior\":\"\","
      "\"total_bytes\":0,\"average_mbps\":0,\"median_mbps\":0,\"error\":\"\",\"logs\":[]}");
  // A fixed time makes the encoded string exact. The translation, second, bytes and mbps are unset
  // or zero here, so all four disappear.
  DiagnosticEntry entry;
  entry.Time = base::Time::Unix(0);
  entry.Level = "info";
  entry.Message = "x";
  EXPECT_EQ(jsonutil::Encode(entry), "{\"time\":\"1970-01-01T00:00:00Z\",\"level\":\"info\",\"message\":\"x\"}");
}

class TcpDiagnostics : public ::testing::Test {
 protected:
  TcpDiagnostics() {
    http_.Handle("/204", [](const Request&) { return Reply{204}; });
    http_.Handle("/close", [](const Request&) { return Reply{204, {}, "", -1, true}; });
    // The target /204 would succeed, so a run that followed the redirect would end "ok" and the
    // test for 301 would notice.
    http_.Handle("/moved", [](const Request&) { return Reply{301, {{"Location", "/204"}}}; });
  }
  // Collects the entries passed to the callback and requires as many as the result keeps, so each
  // run in this fixture also checks that the live log and the stored log agree in length.
  DiagnosticResult Run(const std::string& path) {
    DiagnosticOptions options;
    options.TCPURL = http_.Url(path);
    std::vector<DiagnosticEntry> streamed;
    auto result = RunDiagnostics(
        base::Context::Background(), *runtime_, "tcp", [&](const DiagnosticEntry& e) { streamed.push_back(e); },
        options);
    EXPECT_EQ(streamed.size(), result.Logs.size());
    return result;
  }
  TestHttpServer http_;
  // Declared after http_, so it is destroyed first and the server is still there while the runtime
  // shuts down.
  std::unique_ptr<Runtime> runtime_ = StartRuntime();
};

TEST_F(TcpDiagnostics, ReusedConnection) {
  auto result = Run("/204");
  EXPECT_EQ(result.Status, "ok");
  EXPECT_TRUE(result.ConnectionReused);
  EXPECT_TRUE(result.Error.empty());
  EXPECT_FALSE(result.ErrorI18n);
  auto lines = Lines(result);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], Line("start", "开始 tcp 诊断"));
  EXPECT_EQ(lines[1], Line("info", "测试地址：" + http_.Url("/204")));
  EXPECT_EQ(lines[2].second, "先用 HEAD 请求预热，再测复用 HTTP 连接的请求往返；该值不是单纯的 TCP 握手时间");
  // The expected text is built from the measured value in the result, which checks that log and
  // result agree without depending on timing.
  EXPECT_EQ(lines[3].second,
            base::Sprintf("首次 HEAD 成功：%d ms（含代理拨号、握手和 HTTP 响应）", result.ColdLatencyMs));
  EXPECT_EQ(lines[4].second, base::Sprintf("第二次 HEAD 成功，HTTP 连接已复用；请求往返耗时：%d ms", result.LatencyMs));
  EXPECT_TRUE(IsComplete(lines[5], result)) << lines[5].second;
  ASSERT_TRUE(result.Logs[0].MessageI18n);
  EXPECT_EQ(result.Logs[0].MessageI18n->Translations.at("en"), "Starting the tcp diagnostic");
}

TEST_F(TcpDiagnostics, ClosedConnectionsAndRedirects) {
  // A connection that cannot be reused is no failure: the status stays "ok", the latency stays 0,
  // and a warning takes the place of the round trip line at index 4.
  auto closing = Run("/close");
  EXPECT_EQ(closing.Status, "ok");
  EXPECT_EQ(closing.LatencyMs, 0);
  EXPECT_FALSE(closing.ConnectionReused);
  EXPECT_EQ(Lines(closing)[4].first, "warning");

  auto moved = Run("/moved");
  EXPECT_EQ(moved.Status, "fail");
  EXPECT_EQ(moved.Error, "TCP 测试地址返回 HTTP 301；测试服务拒绝请求，不能据此认定代理连接失败");
  EXPECT_EQ(Lines(moved).back().first, "complete");
  // The error entry comes directly before "complete", and its message is the same text as the
  // result's Error.
  EXPECT_EQ(Lines(moved)[Lines(moved).size() - 2], Line("error", moved.Error));
  ASSERT_TRUE(moved.ErrorI18n);

  // An unknown mode does not throw or return early without a result; it ends as "fail" with the
  // general connection message. The empty callback also shows that a run needs no listener.
  DiagnosticOptions options;
  auto unknown = RunDiagnostics(base::Context::Background(), *runtime_, "ping", {}, options);
  EXPECT_EQ(unknown.Status, "fail");
  EXPECT_EQ(unknown.Error, "代理连接失败，请检查节点、DNS 与网络条件");
}

TEST(UdpDiagnostics, FallsBackToTheNextServer) {
  engine::testing::Dnsmasq dns;
  std::string error;
  ASSERT_TRUE(dns.Start({{"probe.test", "192.0.2.7"}}, {"missing.test"}, &error)) << error;
  // This peer never answers, so the 800 ms timeout has to pass before the fallback address is
  // tried. That yields two query lines with a warning between them.
  SilentUdp silent;
  auto runtime = StartRuntime();
  DiagnosticOptions options;
  options.DNSName = "probe.test";
  options.UDPTimeout = std::chrono::milliseconds(800);
  options.DNSAddress = silent.address();
  options.DNSFallbackAddresses = {dns.address()};
  auto result = RunDiagnostics(base::Context::Background(), *runtime, "udp", {}, options);
  EXPECT_EQ(result.Status, "ok") << result.Error;
  auto lines = Lines(result);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1].second, "通过节点发送 UDP DNS 查询：probe.test @ " + silent.address());
  EXPECT_EQ(lines[2], Line("warning", "此 DNS 测试地址未能返回有效响应，尝试备用地址"));
  EXPECT_EQ(lines[3].second, "通过节点发送 UDP DNS 查询：probe.test @ " + dns.address());
  EXPECT_TRUE(lines[4].second.starts_with("UDP 转发成功，RTT：")) << lines[4].second;
  // The 44 bytes are the DNS answer: 12 of header, 16 for the question (12 for the encoded name
  // probe.test, 4 for type and class), and 16 for one A record with a compressed name.
  EXPECT_EQ(lines[4].second, base::Sprintf("UDP 转发成功，RTT：%d ms，收到 %d 字节", result.LatencyMs, 44));

  // The name lies under the domain given to dnsmasq in its second list, and no fallback is left.
  // The run must fail, with a text that does not claim all UDP is blocked.
  options.DNSName = "x.missing.test";
  options.DNSAddress = dns.address();
  options.DNSFallbackAddresses = {};
  auto nxdomain = RunDiagnostics(base::Context::Background(), *runtime, "udp", {}, options);
  EXPECT_EQ(nxdomain.Status, "fail");
  EXPECT_EQ(nxdomain.Error, "UDP DNS 查询未得到有效响应；这不代表所有 UDP 都不可用，可结合 NAT 测试判断");
}

TEST(UdpDiagnostics, ChainsWithoutUdpAreUnsupported) {
  // An HTTP proxy hop carries no UDP. Both modes must stop right after the start entry, so the log
  // has three entries and no line naming a server.
  Node http_hop{"", "http", "127.0.0.1", 1, "", "", ""};
  auto runtime = StartRuntime({http_hop});
  ASSERT_FALSE(runtime->SupportsUDP());
  DiagnosticOptions options;
  options.DNSAddress = "127.0.0.1:53";
  options.DNSName = "probe.test";
  options.STUNServers = {"127.0.0.1:3478"};
  options.UDPTimeout = std::chrono::seconds(1);
  for (std::string mode : {"udp", "nat"}) {
    auto result = RunDiagnostics(base::Context::Background(), *runtime, mode, {}, options);
    EXPECT_EQ(result.Status, "unsupported") << mode;
    EXPECT_EQ(result.Error, "此节点或检测服务器不支持该项诊断：当前协议未启用 UDP") << mode;
    auto lines = Lines(result);
    ASSERT_EQ(lines.size(), 3u) << mode;
    EXPECT_EQ(lines[1].first, "error");
    EXPECT_EQ(lines[2].first, "complete");
  }
}

// One server and a short timeout: filtering tests find out that packets are blocked by waiting for
// answers that do not come, so a long timeout would slow down each such case.
DiagnosticResult RunNat(Runtime& runtime, const std::string& server,
                        base::Context::Ptr ctx = base::Context::Background()) {
  DiagnosticOptions options;
  options.STUNServers = {server};
  options.UDPTimeout = std::chrono::milliseconds(800);
  return RunDiagnostics(ctx, runtime, "nat", {}, options);
}

// Checks a complete run of seven entries, where filtering is logged before mapping. The exit
// address is loopback because all peers are local; its port varies, so that line is compared by
// prefix.
void ExpectNatRun(const DiagnosticResult& result, const std::string& server, const std::string& type,
                  const std::string& mapping, const std::string& filtering) {
  EXPECT_EQ(result.Status, "ok") << type << ": " << result.Error;
  EXPECT_EQ(result.NATType, type);
  EXPECT_EQ(result.MappingBehavior, mapping) << type;
  EXPECT_EQ(result.FilteringBehavior, filtering) << type;
  EXPECT_EQ(result.ExitIP, "127.0.0.1");
  auto lines = Lines(result);
  ASSERT_EQ(lines.size(), 7u) << type;
  EXPECT_EQ(lines[1].second, "STUN 服务器：" + server);
  EXPECT_TRUE(lines[2].second.starts_with("UDP 出口：127.0.0.1:"));
  EXPECT_EQ(lines[3].second, "NAT 过滤行为：" + filtering);
  EXPECT_EQ(lines[4].second, "NAT 映射行为：" + mapping);
  EXPECT_EQ(lines[5], Line("summary", "UDP NAT 类型：" + type));
}

// coturn with its second address; each chain shows the NAT its last hop
// puts in front of the server.
TEST(NatDiagnostics, CoturnThroughEachChain) {
  // Declared before the servers that use it, so the directory is removed after they have been
  // destroyed.
  base::testing::TempDir dir;
  testing::Coturn coturn;
  std::string error;
  ASSERT_TRUE(coturn.Start(dir.path(), testing::Coturn::Mode::kBehaviorDiscovery, &error)) << error;
  testing::Dante dante;
  ASSERT_TRUE(dante.Start(dir.path(), &error)) << error;
  engine::testing::Peer ss_server;
  auto ss_port = engine::testing::FreePort();
  // The -u flag turns on UDP relaying in ss-server, which the STUN packets depend on. Port,
  // password and cipher must match the shadowsocks node in the table below.
  ASSERT_TRUE(ss_server.Start(
      {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "s3cret", "-m", "aes-256-gcm", "-u"},
      ss_port, &error))
      << error;
  // There is no mapping column because every chain here is expected to map independently of the
  // endpoint; the loop passes that value as a constant.
  struct Case {
    std::string chain;
    std::vector<Node> nodes;
    std::string type, filtering;
  } cases[] = {
      {"direct", {}, "Full Cone NAT", "endpoint-independent"},
      // dante relays answers only from the peers its client sent to.
      {"dante",
       {Node{"", "socks5", "127.0.0.1", dante.port(), "", "", ""}},
       "Port Restricted Cone NAT",
       "address-and-port-dependent"},
      {"ss-server",
       {Node{"", "shadowsocks", "127.0.0.1", ss_port, "", "s3cret", R"({"method":"aes-256-gcm"})"}},
       "Full Cone NAT",
       "endpoint-independent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    auto runtime = StartRuntime(c.nodes);
    // Checked first, so that a chain without UDP stops here instead of showing up as a wrong NAT
    // type.
    ASSERT_TRUE(runtime->SupportsUDP());
    ExpectNatRun(RunNat(*runtime, coturn.address()), coturn.address(), c.type, "endpoint-independent", c.filtering);
  }
}

// The classes no loopback chain in front of coturn produces.
TEST(NatDiagnostics, ScriptedClasses) {
  auto runtime = StartRuntime();
  // Mapping needs its own column here. The symmetric case filters just like the port restricted
  // chain through dante, and only its mapping, which changes with the destination, tells the two
  // apart.
  struct Case {
    StunResponder::Behavior behavior;
    std::string type, mapping, filtering;
  } cases[] = {
      {StunResponder::Behavior::kAddressRestricted, "Address Restricted Cone NAT", "endpoint-independent",
       "address-dependent"},
      {StunResponder::Behavior::kSymmetric, "Symmetric NAT", "address-and-port-dependent",
       "address-and-port-dependent"},
  };
  for (const auto& c : cases) {
    StunResponder responder(c.behavior);
    ExpectNatRun(RunNat(*runtime, responder.address()), responder.address(), c.type, c.mapping, c.filtering);
  }
}

TEST(NatDiagnostics, ServersThatCannotRunTheBehaviourTests) {
  auto runtime = StartRuntime();
  base::testing::TempDir plain_dir;
  testing::Coturn plain;
  std::string error;
  ASSERT_TRUE(plain.Start(plain_dir.path(), testing::Coturn::Mode::kPlain, &error)) << error;
  // A plain STUN answer reveals the exit address but not the behaviours, so the result is
  // "unsupported" with ExitIP kept and NATType empty. The line about trying another server is
  // logged even though this was the last one.
  auto result = RunNat(*runtime, plain.address());
  EXPECT_EQ(result.Status, "unsupported");
  EXPECT_EQ(result.Error, "此节点或检测服务器不支持该项诊断：已测得 UDP 出口，但缺少完整的 RFC 5780 行为信息");
  EXPECT_EQ(result.ExitIP, "127.0.0.1");
  EXPECT_TRUE(result.NATType.empty());
  EXPECT_EQ(Lines(result)[3].second, "该服务器无法完成全部 NAT 探测，尝试备用服务器");

  base::testing::TempDir refusing_dir;
  testing::Coturn refusing;
  ASSERT_TRUE(refusing.Start(refusing_dir.path(), testing::Coturn::Mode::kAuthenticated, &error)) << error;
  // Here the server refuses the probe itself, so not even the exit address is known.
  auto refused = RunNat(*runtime, refusing.address());
  EXPECT_EQ(refused.Status, "unsupported");
  EXPECT_EQ(refused.Error, "此节点或检测服务器不支持该项诊断：STUN 服务器拒绝行为探测");
  EXPECT_TRUE(refused.ExitIP.empty());

  // An empty server list is a "fail", not "unsupported": nothing was learned about the node or a
  // server.
  DiagnosticOptions none;
  auto empty = RunDiagnostics(base::Context::Background(), *runtime, "nat", {}, none);
  EXPECT_EQ(empty.Status, "fail");
  EXPECT_EQ(empty.Error, "代理连接失败，请检查节点、DNS 与网络条件");
}

TEST(NatDiagnostics, StoppingDuringAStunReadEndsCancelled) {
  auto runtime = StartRuntime();
  SilentUdp silent;
  // The cancel comes after 150 ms while the read may wait 20 seconds. Finishing within 5 seconds
  // therefore shows that the cancel interrupted the read and that the timeout did not end it.
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread stopper([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ctx->Cancel();
  });
  DiagnosticOptions options;
  options.STUNServers = {silent.address()};
  options.UDPTimeout = std::chrono::seconds(20);
  auto started = std::chrono::steady_clock::now();
  auto result = RunDiagnostics(ctx, *runtime, "nat", {}, options);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(result.Status, "cancelled");
  EXPECT_EQ(result.Error, "诊断已停止");
}

// --- speed ---------------------------------------------------------------------

class SpeedDiagnostics : public ::testing::Test {
 protected:
  SpeedDiagnostics() {
    // The body is as long as the bytes parameter asks, so the size of a transfer shows which value
    // the client sent.
    http_.Handle("/__down", [](const Request& r) {
      return Reply{200, {}, "", std::atoll(r.QueryValue("bytes").c_str())};
    });
    // 64 << 20 is 67108864 bytes, far above the 1000000 byte cap, so the cap ends the test before
    // the body does.
    http_.Handle("/big", [](const Request&) { return Reply{200, {}, "", 64 << 20}; });
    http_.Handle("/slow",
                 [](const Request&) { return Reply{200, {}, std::string(4096, 'x'), -1, false, true, 100000000}; });
    http_.Handle("/nothing", [](const Request&) { return Reply{200, {}, "", -1, false, true, 100000000}; });
    http_.Handle("/429", [](const Request&) { return Reply{429}; });
    // The handler fills uploads_ while a run is in progress and the test reads it afterwards, so
    // both take mutex_.
    http_.Handle("/sink", [this](const Request& r) {
      std::lock_guard lock(mutex_);
      uploads_.push_back(r.body_bytes);
      return Reply{200, {}, "ok"};
    });
  }
  // The mode picks which URL is set and the other stays empty. By default two workers run for at
  // most 10 seconds.
  DiagnosticResult Run(std::string mode, std::string url, std::int64_t max_bytes, int concurrency = 2,
                       std::chrono::milliseconds duration = std::chrono::seconds(10)) {
    DiagnosticOptions options;
    options.Duration = duration;
    options.Concurrency = concurrency;
    options.MaxBytes = max_bytes;
    (mode == "download" ? options.DownloadURL : options.UploadURL) = url;
    return RunDiagnostics(base::Context::Background(), *runtime_, mode, {}, options);
  }
  std::string SummaryOf(const DiagnosticResult& r) {
    for (const auto& e : r.Logs) {
      if (e.Level == "summary") return e.Message;
    }
    return {};
  }

  TestHttpServer http_;
  std::unique_ptr<Runtime> runtime_ = StartRuntime();
  std::mutex mutex_;
  std::vector<std::int64_t> uploads_;
};

// Two workers share one cap, so their bytes together must come to exactly 1000000. Units are
// decimal: the log shows this as 0.001 GB and 1.00 MB.
TEST_F(SpeedDiagnostics, DownloadStopsAtTheExactCap) {
  auto result = Run("download", http_.Url("/big"), 1000000);
  EXPECT_EQ(result.Status, "ok") << result.Error;
  EXPECT_EQ(result.TotalBytes, 1000000);
  EXPECT_EQ(Lines(result)[1].second,
            "测试地址：" + http_.Url("/big") + "；并发：2；最长 10 秒；总流量上限：1000000 字节（0.001 GB）");
  EXPECT_EQ(SummaryOf(result), base::Sprintf("总流量：%.2f MB（%d 字节）；平均：%.2f Mbps；中位数：%.2f Mbps", 1.0,
                                             1000000, result.AverageMbps, result.MedianMbps));
}

TEST_F(SpeedDiagnostics, SpeedHostDownloadsAskForTheCap) {
  auto endpoints = GetProbeEndpoints();
  // Makes the local server count as the speed host. For that host the run replaces bytes=5 with
  // its cap of 300000 and leaves the other parameter, keep=1, as it was.
  endpoints.speed_url = http_.Url("/__down?bytes=2097152");
  SetProbeEndpoints(endpoints);
  auto result = Run("download", http_.Url("/__down?bytes=5&keep=1"), 300000, 1);
  SetProbeEndpoints({});
  EXPECT_EQ(result.Status, "ok") << result.Error;
  EXPECT_EQ(result.TotalBytes, 300000);
  auto requests = http_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].QueryValue("bytes"), "300000");
  EXPECT_EQ(requests[0].QueryValue("keep"), "1");
  EXPECT_EQ(requests[0].Header("Accept-Encoding"), "identity");
  EXPECT_EQ(requests[0].Header("Cache-Control"), "no-cache");
}

TEST_F(SpeedDiagnostics, FullDurationAndNoData) {
  // The cap of 1 << 30 bytes is out of reach, so time ends the run, and that counts as "ok". Each
  // worker gets 4096 bytes, 8192 in total, and 1200 ms leaves room for at least one per-second
  // sample.
  auto slow = Run("download", http_.Url("/slow"), 1 << 30, 2, std::chrono::milliseconds(1200));
  EXPECT_EQ(slow.Status, "ok") << slow.Error;
  EXPECT_EQ(slow.TotalBytes, 2 * 4096);
  int samples = 0;
  for (const auto& e : slow.Logs) samples += e.Level == "sample";
  EXPECT_GE(samples, 1);

  // Reaching the time limit without a single body byte is a failure, unlike the slow run above.
  auto nothing = Run("download", http_.Url("/nothing"), 1 << 30, 1, std::chrono::milliseconds(500));
  EXPECT_EQ(nothing.Status, "fail");
  EXPECT_EQ(nothing.Error, "测速未获得有效数据，本次吞吐结果无效");
}

TEST_F(SpeedDiagnostics, RefusedRequests) {
  auto limited = Run("download", http_.Url("/429"), 1000000);
  EXPECT_EQ(limited.Status, "fail");
  EXPECT_EQ(limited.Error, "下载测速服务返回 HTTP 429；测试服务拒绝请求，不能据此认定代理连接失败");
  // A refused test still writes its summary entry.
  EXPECT_FALSE(SummaryOf(limited).empty());

  // Nine workers exceed the allowed range of 1 to 8, so the run fails with the general message.
  auto invalid = Run("download", http_.Url("/big"), 1000000, 9);
  EXPECT_EQ(invalid.Status, "fail");
  EXPECT_EQ(invalid.Error, "代理连接失败，请检查节点、DNS 与网络条件");
}

TEST_F(SpeedDiagnostics, UploadsInWholeRequests) {
  auto result = Run("upload", http_.Url("/sink"), 2500000, 1);
  EXPECT_EQ(result.Status, "ok") << result.Error;
  EXPECT_EQ(result.TotalBytes, 2500000);
  std::lock_guard lock(mutex_);
  // 2500000 bytes are split into two full requests of 1048576 and a rest of 402848. A single
  // worker keeps the order fixed.
  EXPECT_EQ(uploads_, (std::vector<std::int64_t>{1048576, 1048576, 402848}));
}

// A server that answers as soon as the request head is in and then reads
// nothing: writes of the body wait until the connection closes.
class EarlyAnswer final : public Conn {
 public:
  // Waits until the request head has arrived, then hands out the answer in pieces as large as the
  // buffer allows; sent_ remembers the position. Zero bytes after that mean end of stream. A close
  // wins over unread data, and a passed deadline gives ErrIOTimeout.
  base::Result<std::size_t> Read(std::span<char> buffer, Deadline deadline) override {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return head_ || closed_; });
    if (closed_) return base::Fail(base::Error::New("closed"));
    if (!head_) return base::Fail(ErrIOTimeout);
    std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    if (sent_ >= answer.size()) return std::size_t{0};
    std::size_t n = std::min(buffer.size(), answer.size() - sent_);
    std::memcpy(buffer.data(), answer.data() + sent_, n);
    sent_ += n;
    return n;
  }
  base::Error Write(std::string_view bytes, Deadline deadline) override {
    std::unique_lock lock(mutex_);
    // Writes succeed until one contains the blank line that ends an HTTP head, and that write
    // wakes the reader. Later writes carry the body and block until Close or the deadline, then
    // fail as a reset would.
    if (!head_) {
      head_ = bytes.find("\r\n\r\n") != std::string_view::npos;
      changed_.notify_all();
      return base::kOk;
    }
    changed_.wait_until(lock, deadline, [&] { return closed_; });
    return base::Error::New("write: connection reset by peer");
  }
  void Close() override {
    std::lock_guard lock(mutex_);
    // Wakes a blocked Read as well as a blocked Write; without the notification both would sleep
    // until their deadlines.
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool head_ = false;
  bool closed_ = false;
  std::size_t sent_ = 0;
};

TEST_F(SpeedDiagnostics, UploadAnsweredBeforeTheBodyWasSent) {
  detail::speed_client_for_testing = [](Runtime&) {
    HttpClientOptions options;
    options.max_redirects = 0;
    options.dial = [](const std::string&, std::uint16_t,
                      const base::Context::Ptr&) -> base::Result<std::unique_ptr<Conn>> {
      return std::unique_ptr<Conn>(std::make_unique<EarlyAnswer>());
    };
    return std::make_unique<HttpClient>(std::move(options));
  };
  auto result = Run("upload", "http://upload.test/sink", 1048576, 1);
  detail::speed_client_for_testing = nullptr;
  EXPECT_EQ(result.Status, "fail");
  EXPECT_EQ(result.Error, "上传服务提前返回响应，请求体尚未发送完整");
  EXPECT_EQ(result.TotalBytes, 0);
}

TEST(SpeedSamples, SkipRuleAndMedian) {
  using Clock = std::chrono::steady_clock;
  std::atomic<std::int64_t> transferred{0};
  // Time points are made up, so the sampler is tested without waiting. The counter is held by
  // reference, and changing transferred between calls stands for traffic.
  auto start = Clock::time_point{} + std::chrono::hours(1);
  SpeedSampler sampler(start, transferred);
  transferred = 1000000;
  auto first = sampler.Take(start + std::chrono::seconds(1), false);
  ASSERT_TRUE(first);
  // 1000000 bytes in one second are 1.00 MB/s, and times 8 bits that is 8.00 Mbps.
  EXPECT_EQ(first->Message, "0.00–1.00 秒：1.00 MB/s（8.00 Mbps）");
  EXPECT_DOUBLE_EQ(first->Mbps, 8);
  EXPECT_EQ(first->Bytes, 1000000);
  EXPECT_DOUBLE_EQ(first->Second, 1);
  EXPECT_FALSE(sampler.Take(start + std::chrono::seconds(1), false));  // empty interval
  // A final sample 20 ms after the last one is under 0.05 s and has no new byte, so it is skipped.
  // The next call has the same time but 100 new bytes and is kept.
  EXPECT_FALSE(sampler.Take(start + std::chrono::milliseconds(1020), true));
  transferred = 1000100;
  auto last = sampler.Take(start + std::chrono::milliseconds(1020), true);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Bytes, 100);
  // The skipped calls must not add samples, or their zero rates would pull the median down.
  EXPECT_EQ(sampler.samples().size(), 2u);

  // An even count takes the mean of the middle two, (20 + 30) / 2 = 25. The next case is unsorted
  // on purpose: in order it is 10, 20, 30, so the median is 20.
  EXPECT_DOUBLE_EQ(MedianMbps({10, 20, 30, 40}), 25);
  EXPECT_DOUBLE_EQ(MedianMbps({30, 10, 20}), 20);
  EXPECT_DOUBLE_EQ(MedianMbps({}), 0);
}

}  // namespace
}  // namespace wrenmoor::proxy
