#include "proxy/probe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_ca.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/testing/http_server.h"
#include "proxy/testing/peers.h"

namespace wrenmoor::proxy {
namespace {

using testing::Reply;
using testing::Request;
using testing::TestHttpServer;

Reply TracePage(std::string ip) { return Reply{200, {}, "fl=1\nh=example\nip=" + ip + "\r\nts=1\nloc=NL\n"}; }

// The probe endpoints on loopback: plain HTTP for latency, HTTPS for the
// trace pages (test CA).
class Probes : public ::testing::Test {
 protected:
  Probes() : certificates_(base::testing::MakeTestCertificates(dir_.path())), https_(&certificates_) {
    http_.Handle("/generate_204", [](const Request&) { return Reply{204}; });
    http_.Handle("/close_204", [](const Request&) { return Reply{204, {}, "", -1, true}; });
    http_.Handle("/503", [](const Request&) { return Reply{503}; });
    http_.Handle("/moved", [](const Request&) { return Reply{301, {{"Location", "/generate_204"}}}; });
    https_.Handle("/cdn-cgi/trace", [](const Request&) { return TracePage("203.0.113.7"); });
    https_.Handle("/trace6", [](const Request&) { return TracePage("2001:db8::1"); });
    https_.Handle("/bad-ip", [](const Request&) { return TracePage("not-an-ip"); });
    https_.Handle("/late-ip", [](const Request&) {
      return Reply{200, {}, std::string(32768, '#') + "\nip=203.0.113.7\n"};
    });
    https_.Handle("/forbidden", [](const Request&) { return Reply{403}; });
    ProbeEndpoints endpoints;
    endpoints.latency_url = http_.Url("/generate_204");
    endpoints.trace_url = https_.Url("/cdn-cgi/trace");
    endpoints.speed_url = http_.Url("/__down?bytes=2097152");
    endpoints.ca_pem = certificates_.ca_pem;
    SetProbeEndpoints(endpoints);
  }
  ~Probes() override { SetProbeEndpoints({}); }

  base::Result<TestResult> Probe(std::span<const Node> nodes, std::string latency, std::string trace,
                                 base::Context::Ptr ctx = base::Context::Background()) {
    return TestNodesWithURLs(ctx, nodes, latency, trace, {});
  }

  static const ProbeError& Classified(const base::Error& err) {
    static const ProbeError none("", "", 0, false, false);
    const auto* probe = err.As<ProbeError>();
    return probe ? *probe : none;
  }

  base::testing::TempDir dir_;
  base::testing::TestCertificates certificates_;
  TestHttpServer http_;
  TestHttpServer https_;
};

TEST_F(Probes, DirectProbeReportsExitAndWarmLatency) {
  auto result = Probe({}, "", https_.Url("/cdn-cgi/trace"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->IP, "203.0.113.7");
  EXPECT_EQ(result->Country, "NL");
  EXPECT_GE(result->Latency, 0);
  // Both HEADs on one connection.
  EXPECT_EQ(http_.Connections(), 1u);

  auto six = Probe({}, "", https_.Url("/trace6"));
  ASSERT_TRUE(six) << six.error().message();
  EXPECT_EQ(six->IP, "2001:db8::1");
}

TEST_F(Probes, MeasureLatencyTellsWhetherTheSecondRequestReused) {
  HttpClient client;
  std::vector<std::tuple<int, bool>> attempts;
  auto kept = MeasureHTTPLatency(base::Context::Background(), client, http_.Url("/generate_204"),
                                 [&](int n, std::int64_t, bool reused) { attempts.emplace_back(n, reused); });
  ASSERT_FALSE(kept.error) << kept.error.message();
  EXPECT_TRUE(kept.reused);
  EXPECT_EQ(attempts, (std::vector<std::tuple<int, bool>>{{1, false}, {2, true}}));

  auto closing = MeasureHTTPLatency(base::Context::Background(), client, http_.Url("/close_204"));
  ASSERT_FALSE(closing.error);
  EXPECT_FALSE(closing.reused);
  EXPECT_EQ(closing.warm_ms, 0);

  auto result = Probe({}, http_.Url("/close_204"), https_.Url("/cdn-cgi/trace"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Latency, 0);

  // Probes follow redirects.
  auto moved = MeasureHTTPLatency(base::Context::Background(), client, http_.Url("/moved"));
  EXPECT_FALSE(moved.error) << moved.error.message();
}

TEST_F(Probes, StatusFailuresByStage) {
  auto unavailable = Probe({}, http_.Url("/503"), https_.Url("/cdn-cgi/trace"));
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message(), "代理检测（延迟检测）：延迟测试地址返回 HTTP 503");
  EXPECT_EQ(Classified(unavailable.error()).http_code(), 503);
  const auto* latency = unavailable.error().As<LatencyHTTPError>();
  ASSERT_NE(latency, nullptr);
  EXPECT_EQ(latency->StatusCode, 503);

  auto forbidden = Probe({}, "", https_.Url("/forbidden"));
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().message(), "代理检测（出口检测）：出口检测返回 HTTP 403");
  EXPECT_EQ(Classified(forbidden.error()).http_code(), 403);
  EXPECT_EQ(forbidden.error().As<LatencyHTTPError>(), nullptr);

  for (std::string path : {"/bad-ip", "/late-ip"}) {
    auto invalid = Probe({}, "", https_.Url(path));
    ASSERT_FALSE(invalid) << path;
    EXPECT_EQ(invalid.error().message(), "代理检测（出口检测）：出口检测未返回有效 IP") << path;
    EXPECT_EQ(Classified(invalid.error()).http_code(), 0);
  }

  Node broken{"", "http", "", 0, "", "", ""};
  auto rejected = Probe(std::span(&broken, 1), "", https_.Url("/cdn-cgi/trace"));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(), "代理检测（内核初始化）：代理转发失败，原因未能确定");
}

TEST_F(Probes, FailureClassesFromRealCauses) {
  testing::SilentListener silent;
  std::filesystem::create_directories(std::filesystem::path(dir_.path()) / "other");
  auto wrong_ca = base::testing::MakeTestCertificates(std::filesystem::path(dir_.path()) / "other");
  TestHttpServer wrong_name({&certificates_, 0, "127.0.0.3"});
  wrong_name.Handle("/cdn-cgi/trace", [](const Request&) { return TracePage("203.0.113.7"); });
  std::string closed = "http://127.0.0.1:" + std::to_string(engine::testing::FreePort()) + "/generate_204";
  std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/generate_204";
  std::string plain_on_tls = "https://127.0.0.1:" + std::to_string(http_.port()) + "/cdn-cgi/trace";

  struct Case {
    std::string name;
    std::string latency;
    std::string trace;
    std::string ca;
    std::string text;
  } cases[] = {
      {"closed port", closed, "", certificates_.ca_pem, "代理检测（延迟检测）：连接被拒绝"},
      {"unknown authority", "", https_.Url("/cdn-cgi/trace"), wrong_ca.ca_pem,
       "代理检测（出口检测）：TLS 或证书验证失败"},
      {"wrong name", "", wrong_name.Url("/cdn-cgi/trace"), certificates_.ca_pem,
       "代理检测（出口检测）：TLS 或证书验证失败"},
      {"plain HTTP on a TLS port", "", plain_on_tls, certificates_.ca_pem, "代理检测（出口检测）：TLS 或证书验证失败"},
      {"unknown name", "http://no-such-host.invalid/generate_204", "", certificates_.ca_pem,
       "代理检测（延迟检测）：DNS 解析失败"},
  };
  for (const auto& c : cases) {
    auto endpoints = GetProbeEndpoints();
    endpoints.ca_pem = c.ca;
    SetProbeEndpoints(endpoints);
    auto failed = Probe({}, c.latency, c.trace.empty() ? https_.Url("/cdn-cgi/trace") : c.trace);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().message(), c.text) << c.name;
  }

  auto timed_out = Probe({}, silent_url, https_.Url("/cdn-cgi/trace"),
                         base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300)));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "代理检测（延迟检测）：代理连接超时");
  EXPECT_TRUE(Classified(timed_out.error()).deadline());
  EXPECT_TRUE(timed_out.error().Is(base::ErrDeadlineExceeded));
  EXPECT_FALSE(timed_out.error().Is(base::ErrCanceled));

  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx->Cancel();
  });
  auto cancelled = Probe({}, silent_url, https_.Url("/cdn-cgi/trace"), ctx);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "代理检测（延迟检测）：检测已取消");
  EXPECT_TRUE(cancelled.error().Is(base::ErrCanceled));
  EXPECT_TRUE(Classified(cancelled.error()).canceled());
  EXPECT_EQ(SafeProbeError(cancelled.error()), base::ErrCanceled);
}

TEST(ProbeReason, ClassifiesUnderlyingErrors) {
  struct Case {
    base::Error cause;
    std::string reason;
    std::string safe;
  } cases[] = {
      {base::ErrCanceled, "检测已取消", "context canceled"},
      {base::Wrap(base::ErrDeadlineExceeded, "get"), "代理连接超时", "代理连接超时"},
      {base::Wrap(ErrIOTimeout, "read"), "代理连接超时", "代理连接超时"},
      {SocketError("dial tcp 10.0.0.1:1: connect", ECONNREFUSED), "连接被拒绝",
       "代理连接失败，请检查节点、DNS 与网络条件"},
      {SocketError("dial tcp 10.0.0.1:1: connect", ENETUNREACH), "网络不可达",
       "代理连接失败，请检查节点、DNS 与网络条件"},
      {SocketError("dial tcp 10.0.0.1:1: connect", EHOSTUNREACH), "网络不可达",
       "代理连接失败，请检查节点、DNS 与网络条件"},
      {base::Error::New("lookup a.invalid: no such host"), "DNS 解析失败", "代理连接失败，请检查节点、DNS 与网络条件"},
      {base::Error::New("something else"), "代理转发失败，原因未能确定", "代理连接失败，请检查节点、DNS 与网络条件"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProbeReason(c.cause), c.reason) << c.cause.message();
    EXPECT_EQ(SafeProbeError(c.cause).message(), c.safe) << c.cause.message();
    auto probe = NewProbeError(kStageExit, c.cause);
    EXPECT_EQ(probe.message(), "代理检测（出口检测）：" + c.reason);
    EXPECT_EQ(probe.message().find(c.cause.message()), std::string::npos);
  }
  EXPECT_DOUBLE_EQ(Megabits(1048576, 0.5), 16.777216);
}

TEST_F(Probes, ThroughDante) {
  testing::Dante dante;
  std::string error;
  ASSERT_TRUE(dante.Start(dir_.path(), &error)) << error;
  Node hop{"dante", "socks5", "127.0.0.1", dante.port(), "", "", ""};
  auto result = Probe(std::span(&hop, 1), "", https_.Url("/cdn-cgi/trace"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->IP, "203.0.113.7");

  // With a policy the requests pass the runtime's inbound and router.
  NetworkPolicy policy;
  policy.Settings.DNSMode = "system";
  policy.Settings.DNSStrategy = "prefer_ipv4";
  policy.Settings.AdBlockURL = "https://filters.example/list.txt";
  const NetworkPolicy* policies[] = {&policy};
  auto routed =
      TestNodesWithURLs(base::Context::Background(), std::span(&hop, 1), "", https_.Url("/cdn-cgi/trace"), policies);
  ASSERT_TRUE(routed) << routed.error().message();
  EXPECT_EQ(routed->Country, "NL");
}

// nghttpd speaks nothing but HTTP/2, so each answer here came over h2
// chosen by ALPN, directly and through dante. Every wait ends with the
// test's deadline, so a peer that breaks fails the test at once. The
// clients' idle connections outlive each runtime here.
TEST_F(Probes, OverHttp2) {
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  testing::Nghttpd h2;
  std::string error;
  ASSERT_TRUE(h2.Start(dir_.path(), certificates_, &error)) << error;
  h2.Serve("/generate_204", "");
  h2.Serve("/cdn-cgi/trace", "fl=1\nip=198.51.100.4\nloc=DE\n");
  h2.Serve("/__down", std::string(1 << 20, 'x'));
  testing::Dante dante;
  ASSERT_TRUE(dante.Start(dir_.path(), &error)) << error;
  Node hop{"dante", "socks5", "127.0.0.1", dante.port(), "", "", ""};

  for (auto chain : {std::span<const Node>(), std::span<const Node>(&hop, 1)}) {
    SCOPED_TRACE(chain.size());
    auto result = Probe(chain, h2.Url("/generate_204"), h2.Url("/cdn-cgi/trace"), ctx);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->IP, "198.51.100.4");
    EXPECT_EQ(result->Country, "DE");

    auto made = MakeNodeClient(ctx, chain, {});
    ASSERT_TRUE(made) << made.error().message();
    std::vector<std::tuple<int, bool>> attempts;
    auto measured = MeasureHTTPLatency(ctx, *made->client, h2.Url("/generate_204"),
                                       [&](int n, std::int64_t, bool reused) { attempts.emplace_back(n, reused); });
    made->runtime->Close();
    EXPECT_FALSE(measured.error) << measured.error.message();
    EXPECT_EQ(attempts, (std::vector<std::tuple<int, bool>>{{1, false}, {2, true}}));
  }

  auto endpoints = GetProbeEndpoints();
  endpoints.speed_url = h2.Url("/__down?bytes=2097152");
  SetProbeEndpoints(endpoints);
  auto mbps = SpeedNodesContext(ctx, {});
  ASSERT_TRUE(mbps) << mbps.error().message();
  EXPECT_GT(*mbps, 0);

  auto missing = Probe({}, h2.Url("/generate_204"), h2.Url("/nowhere"), ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "代理检测（出口检测）：出口检测返回 HTTP 404");
}

}  // namespace
}  // namespace wrenmoor::proxy
