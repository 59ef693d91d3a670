// Probes of a node or chain through a private engine runtime: latency (two
// HEAD requests, the second on the reused connection), the exit IP and
// country from a CDN trace page, and download speed. Failures come back
// classified, as fixed sentences that never carry the network error's text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/result.h"
#include "jsonutil/fields.h"
#include "proxy/http_client.h"
#include "proxy/network.h"
#include "proxy/node.h"
#include "proxy/runtime.h"

namespace wrenmoor::proxy {

// The outside endpoints of the probes and diagnostics; tests point them at
// loopback servers.
struct ProbeEndpoints {
  std::string latency_url = "http://cp.cloudflare.com/generate_204";
  std::string trace_url = "https://www.cloudflare.com/cdn-cgi/trace";
  std::string speed_url = "https://speed.cloudflare.com/__down?bytes=2097152";
  std::string ca_pem;  // trusted roots for HTTPS instead of the system's, when set
};
ProbeEndpoints GetProbeEndpoints();
void SetProbeEndpoints(ProbeEndpoints endpoints);

struct TestResult {
  std::string IP;
  std::string Country;
  std::int64_t Latency = 0;  // warm latency in ms; 0 when the connection was not reused
};

constexpr auto JsonFields(jsonutil::Tag<TestResult>) {
  return std::tuple{jsonutil::Field("ip", &TestResult::IP), jsonutil::Field("country", &TestResult::Country),
                    jsonutil::Field("latency_ms", &TestResult::Latency)};
}

// A latency endpoint that answered outside 200..299.
struct LatencyHTTPError : base::ErrorDetail {
  explicit LatencyHTTPError(int status) : StatusCode(status) {}
  int StatusCode;
};
// "延迟测试地址返回 HTTP %d", carrying LatencyHTTPError.
base::Error NewLatencyHTTPError(int status);

inline constexpr std::string_view kStageInit = "内核初始化";
inline constexpr std::string_view kStageLatency = "延迟检测";
inline constexpr std::string_view kStageExit = "出口检测";

// A classified probe failure, recovered with As<ProbeError>(); the error's
// text is "代理检测（<stage>）：<reason>". It Is(base::ErrCanceled) or
// Is(base::ErrDeadlineExceeded) when the failure was one, and a latency
// failure by status yields its LatencyHTTPError through As.
class ProbeError : public base::ErrorDetail {
 public:
  ProbeError(std::string stage, std::string reason, int http_code, bool canceled, bool deadline)
      : stage_(std::move(stage)),
        reason_(std::move(reason)),
        http_code_(http_code),
        canceled_(canceled),
        deadline_(deadline) {}
  const std::string& stage() const { return stage_; }
  const std::string& reason() const { return reason_; }
  int http_code() const { return http_code_; }
  bool canceled() const { return canceled_; }
  bool deadline() const { return deadline_; }

 private:
  std::string stage_;
  std::string reason_;
  int http_code_;
  bool canceled_;
  bool deadline_;
};

// The failure of `cause` in `stage`, classified (the cause's text is dropped).
base::Error NewProbeError(std::string_view stage, const base::Error& cause);
// An unexpected status in `stage`.
base::Error ProbeHTTPError(std::string_view stage, int status);
// The reason NewProbeError gives for `cause`.
std::string ProbeReason(const base::Error& cause);

// A network failure that reports a time-out.
bool IsNetworkTimeout(const base::Error& err);

// The error to show for a probe failure: the cancellation itself,
// "代理连接超时", or "代理连接失败，请检查节点、DNS 与网络条件".
base::Error SafeProbeError(const base::Error& err);

struct LatencyMeasurement {
  std::int64_t cold_ms = 0;
  std::int64_t warm_ms = 0;  // only when the second request reused the connection
  bool reused = false;
  base::Error error;  // what ended the measurement early, with the values so far
};

using LatencyAttempt = std::function<void(int attempt, std::int64_t ms, bool reused)>;

// Two HEAD requests for `url` (empty: the latency endpoint).
LatencyMeasurement MeasureHTTPLatency(const base::Context::Ptr& ctx, HttpClient& client, std::string_view url,
                                      const LatencyAttempt& attempt = {});

// A client whose requests pass through a new runtime for the chain. With a
// first policy present the runtime listens on "127.0.0.1:0" and requests
// go through its router by SOCKS5 (names unresolved); otherwise they are
// dialled through the runtime's final outbound.
struct NodeClient {
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<HttpClient> client;
};
base::Result<NodeClient> MakeNodeClient(const base::Context::Ptr& ctx, std::span<const Node> nodes,
                                        std::span<const NetworkPolicy* const> policies);

// A diagnostic client over the runtime's final outbound: one connection per
// host, no redirects, no overall time-out.
std::unique_ptr<HttpClient> DiagnosticHTTPClient(Runtime& runtime);

// Latency through the chain, then its exit IP and country.
base::Result<TestResult> TestNodesWithURLs(const base::Context::Ptr& ctx, std::span<const Node> nodes,
                                           std::string_view latency_url, std::string_view trace_url,
                                           std::span<const NetworkPolicy* const> policies);
base::Result<TestResult> TestNodeContext(const base::Context::Ptr& ctx, const Node& node,
                                         std::span<const NetworkPolicy* const> policies = {});

// Download speed through the chain in megabits per second.
base::Result<double> SpeedNodesContext(const base::Context::Ptr& ctx, std::span<const Node> nodes);
base::Result<double> SpeedNodeContext(const base::Context::Ptr& ctx, const Node& node);

// bytes × 8 / seconds / 1,000,000.
double Megabits(std::int64_t bytes, double seconds);

}  // namespace wrenmoor::proxy
