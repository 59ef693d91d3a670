#include "proxy/probe.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/files.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "proxy/engine/blocking.h"
#include "proxy/engine/net/stream.h"
#include "proxy/url.h"

namespace wrenmoor::proxy {

using Clock = std::chrono::steady_clock;

namespace {

std::mutex endpoints_mutex;
// Takes no lock itself, so callers must hold endpoints_mutex for as long as they use the
// reference.
ProbeEndpoints& EndpointsSlot() {
  static ProbeEndpoints endpoints;
  return endpoints;
}

// The most that is read of the exit page. A longer body is cut at this length and parsed as it is,
// without an error.
constexpr std::int64_t kTraceReadLimit = 32768;
// 2 MiB, the same count that the default speed address asks for. It also caps the read if a server
// sends more.
constexpr std::int64_t kSpeedBytes = 2097152;

const base::Error ErrProxyTimeout = base::Error::New("代理连接超时");
const base::Error ErrProxyFailed = base::Error::New("代理连接失败，请检查节点、DNS 与网络条件");

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Walks the error and its causes.
template <class F>
bool AnyInChain(const base::Error& err, const F& test) {
  // An empty error matches nothing. The error itself is tested before its causes, depth first, and
  // the walk stops at the first match.
  if (!err) return false;
  if (test(err)) return true;
  for (const auto& cause : err.causes()) {
    if (AnyInChain(cause, test)) return true;
  }
  return false;
}

bool HasErrno(const base::Error& err, std::initializer_list<int> values) {
  const auto* detail = err.As<base::ErrnoDetail>();
  if (!detail) return false;
  for (int value : values) {
    if (detail->errnum == value) return true;
  }
  return false;
}

// The engine reports failed lookups as "lookup <name>: <reason>".
bool IsLookupFailure(const base::Error& err) {
  // The typed detail is enough by itself. Otherwise one message must hold both "lookup " and a
  // known reason: "lookup a.example: server failure" counts, while a plain "connection refused"
  // does not and is left to the errno test.
  if (err.As<LookupFailure>()) return true;
  return AnyInChain(err, [](const base::Error& e) {
    const auto& text = e.message();
    return Contains(text, "lookup ") && (Contains(text, "no such host") || Contains(text, "server failure") ||
                                         Contains(text, "refused") || Contains(text, "no address"));
  });
}

// A TLS failure of kind kOther is not claimed as a certificate or handshake problem and ends up
// with the undetermined reason.
bool IsTlsFailure(const base::Error& err) {
  const auto* tls = err.As<TlsFailure>();
  return tls && tls->kind != TlsFailure::Kind::kOther;
}

// Accepts bare addresses. An empty string, a host name or a bracketed IPv6 address fails both
// parses. Sixteen bytes hold the larger, IPv6, result.
bool IsIP(const std::string& text) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// A colon in the host marks an IPv6 address, which needs brackets to keep its port apart:
// "2001:db8::1" and 443 give "[2001:db8::1]:443". The host must come without brackets.
std::string JoinHostPort(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return base::Sprintf("[%s]:%d", host, port);
  return base::Sprintf("%s:%d", host, port);
}

Dialer RuntimeDialer(Runtime& runtime) {
  return [&runtime](const std::string& host, std::uint16_t port,
                    const base::Context::Ptr& ctx) -> base::Result<std::unique_ptr<Conn>> {
    WRENMOOR_ASSIGN_OR_RETURN(auto connection, runtime.DialContext("tcp", JoinHostPort(host, port), ctx));
    return EngineConn(std::move(connection));
  };
}

// The flags become real causes, which is what makes Is() work on the result. A status becomes a
// LatencyHTTPError cause in the latency stage alone; in the exit stage it is found just in
// ProbeError.
base::Error ProbeErrorValue(std::string_view stage, std::string reason, int http_code, bool canceled, bool deadline) {
  std::vector<base::Error> causes;
  if (canceled) causes.push_back(base::ErrCanceled);
  if (deadline) causes.push_back(base::ErrDeadlineExceeded);
  if (stage == kStageLatency && http_code != 0) causes.push_back(NewLatencyHTTPError(http_code));
  // Must be built before the return statement, which moves the reason away.
  std::string text = base::Sprintf("代理检测（%v）：%v", stage, reason);
  return base::Error::Wrapping(
      std::move(text), std::move(causes),
      std::make_shared<ProbeError>(std::string(stage), std::move(reason), http_code, canceled, deadline));
}

}  // namespace

// Returns a copy, so a later SetProbeEndpoints does not change strings a probe is already using.
ProbeEndpoints GetProbeEndpoints() {
  std::lock_guard lock(endpoints_mutex);
  return EndpointsSlot();
}

void SetProbeEndpoints(ProbeEndpoints endpoints) {
  std::lock_guard lock(endpoints_mutex);
  EndpointsSlot() = std::move(endpoints);
}

base::Error NewLatencyHTTPError(int status) {
  return base::Error::WithDetail(base::Sprintf("延迟测试地址返回 HTTP %d", status),
                                 std::make_shared<LatencyHTTPError>(status));
}

// Some time-outs are known by their text alone, so the end of each message in the chain is tested
// too; "read: i/o timeout" matches.
bool IsNetworkTimeout(const base::Error& err) {
  return err.Is(ErrIOTimeout) ||
         AnyInChain(err, [](const base::Error& e) { return e.message().ends_with("i/o timeout"); });
}

// The order decides when several tests fit. Cancellation wins over all else, and a time-out is
// tested before lookups, so a lookup that ran out of time is reported as a time-out and not as a
// DNS failure.
std::string ProbeReason(const base::Error& cause) {
  if (cause.Is(base::ErrCanceled)) return "检测已取消";
  if (cause.Is(base::ErrDeadlineExceeded) || IsNetworkTimeout(cause)) return "代理连接超时";
  if (IsLookupFailure(cause)) return "DNS 解析失败";
  if (HasErrno(cause, {ECONNREFUSED})) return "连接被拒绝";
  if (HasErrno(cause, {ENETUNREACH, EHOSTUNREACH})) return "网络不可达";
  if (IsTlsFailure(cause)) return "TLS 或证书验证失败";
  return "代理转发失败，原因未能确定";
}

// The deadline flag follows ErrDeadlineExceeded alone. A socket time-out gets the same reason
// text, but deadline() stays false.
base::Error NewProbeError(std::string_view stage, const base::Error& cause) {
  return ProbeErrorValue(stage, ProbeReason(cause), 0, cause.Is(base::ErrCanceled),
                         cause.Is(base::ErrDeadlineExceeded));
}

base::Error ProbeHTTPError(std::string_view stage, int status) {
  std::string reason = stage == kStageLatency ? base::Sprintf("延迟测试地址返回 HTTP %d", status)
                                              : base::Sprintf("出口检测返回 HTTP %d", status);
  return ProbeErrorValue(stage, std::move(reason), status, false, false);
}

base::Error SafeProbeError(const base::Error& err) {
  if (err.Is(base::ErrCanceled)) return base::ErrCanceled;
  if (err.Is(base::ErrDeadlineExceeded) || IsNetworkTimeout(err)) return ErrProxyTimeout;
  return ErrProxyFailed;
}

// The first request pays for connecting, the second shows the round trip on an open connection. An
// error or a status outside 200..299 ends the run at once; values already measured stay in the
// result, and the callback is not called for the failed attempt.
LatencyMeasurement MeasureHTTPLatency(const base::Context::Ptr& ctx, HttpClient& client, std::string_view url,
                                      const LatencyAttempt& attempt) {
  LatencyMeasurement result;
  std::string target = url.empty() ? GetProbeEndpoints().latency_url : std::string(url);
  for (int number = 1; number <= 2; ++number) {
    bool reused = false;
    HttpRequest request;
    request.method = "HEAD";
    request.url = target;
    // Runs while Do is choosing a connection and writes to this pass's local, which starts as
    // false.
    request.got_connection = [&reused](bool from_pool) { reused = from_pool; };
    auto start = Clock::now();
    auto response = client.Do(ctx, std::move(request));
    if (!response) {
      result.error = response.error();
      return result;
    }
    int status = (*response)->status();
    (*response)->Close();
    // Rounded up: a round trip that completed took time, even under a
    // millisecond on loopback, and 0 stands for "not measured".
    auto ms = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - start).count());
    if (status < 200 || status > 299) {
      result.error = NewLatencyHTTPError(status);
      return result;
    }
    if (number == 1) {
      result.cold_ms = ms;
    } else {
      // Without reuse the second time includes a new connection, so it is not a warm value. With
      // 180 ms and then 170 ms on a fresh connection, cold_ms is 180 and warm_ms stays 0.
      result.reused = reused;
      if (reused) result.warm_ms = ms;
    }
    if (attempt) attempt(number, ms, reused);
  }
  return result;
}

base::Result<NodeClient> MakeNodeClient(const base::Context::Ptr& ctx, std::span<const Node> nodes,
                                        std::span<const NetworkPolicy* const> policies) {
  (void)ctx;
  bool with_policy = !policies.empty() && policies.front() != nullptr;
  NodeClient made;
  WRENMOOR_ASSIGN_OR_RETURN(made.runtime, Runtime::New(nodes, with_policy ? "127.0.0.1:0" : "", policies));
  HttpClientOptions options;
  options.ca_pem = GetProbeEndpoints().ca_pem;
  options.tls_handshake_timeout = std::chrono::seconds(10);
  options.response_header_timeout = std::chrono::seconds(15);
  options.timeout = std::chrono::seconds(20);
  options.max_redirects = 10;
  options.try_http2 = true;
  if (with_policy) {
    auto inbound = engine::net::ParseDestination(made.runtime->Address());
    if (!inbound) {
      made.runtime->Close();
      return base::Fail(inbound.error());
    }
    options.dial = [proxy = *inbound](const std::string& host, std::uint16_t port,
                                      const base::Context::Ptr& ctx) -> base::Result<std::unique_ptr<Conn>> {
      return DialSocks5(DialTCP, proxy.host, proxy.port, host, port, ctx);
    };
  } else {
    options.dial = RuntimeDialer(*made.runtime);
  }
  made.client = std::make_unique<HttpClient>(std::move(options));
  return made;
}

// The TLS handshake is the one step with a time limit here, so the caller's context has to bound
// the rest. The runtime must outlive the client.
std::unique_ptr<HttpClient> DiagnosticHTTPClient(Runtime& runtime) {
  HttpClientOptions options;
  options.dial = RuntimeDialer(runtime);
  options.ca_pem = GetProbeEndpoints().ca_pem;
  options.tls_handshake_timeout = std::chrono::seconds(10);
  options.max_redirects = 0;
  options.max_idle_per_host = 1;
  return std::make_unique<HttpClient>(std::move(options));
}

base::Result<TestResult> TestNodesWithURLs(const base::Context::Ptr& parent, std::span<const Node> nodes,
                                           std::string_view latency_url, std::string_view trace_url,
                                           std::span<const NetworkPolicy* const> policies) {
  // Starts before the runtime is built, so start-up, both latency requests and the exit request
  // share the 20 seconds.
  auto ctx = base::Context::WithTimeout(parent, std::chrono::seconds(20));
  auto made = MakeNodeClient(ctx, nodes, policies);
  if (!made) {
    ctx->Cancel();
    return base::Fail(NewProbeError(kStageInit, made.error()));
  }
  std::unique_ptr<HttpResponse> response;
  // Body, idle connections, runtime, then the context.
  auto finish = [&](base::Result<TestResult> result) {
    if (response) response->Close();
    made->client->CloseIdleConnections();
    made->runtime->Close();
    ctx->Cancel();
    return result;
  };
  auto latency = MeasureHTTPLatency(ctx, *made->client, latency_url);
  if (latency.error) {
    // A bad status keeps its code in the ProbeError; other failures are classified by cause.
    if (const auto* status = latency.error.As<LatencyHTTPError>()) {
      return finish(base::Fail(ProbeHTTPError(kStageLatency, status->StatusCode)));
    }
    return finish(base::Fail(NewProbeError(kStageLatency, latency.error)));
  }
  HttpRequest request;
  request.url = std::string(trace_url);
  auto sent = made->client->Do(ctx, std::move(request));
  if (!sent) return finish(base::Fail(NewProbeError(kStageExit, sent.error())));
  response = std::move(*sent);
  // Stricter than the latency check: another 2xx status fails as well.
  if (response->status() != 200) return finish(base::Fail(ProbeHTTPError(kStageExit, response->status())));

  TestResult result;
  result.Latency = latency.warm_ms;
  std::string body;
  std::vector<char> chunk(8192);
  bool read_ok = true;
  while (static_cast<std::int64_t>(body.size()) < kTraceReadLimit) {
    // Never asks for more than the room left: with 30000 bytes held, the next read is for at most
    // 2768.
    auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(kTraceReadLimit - static_cast<std::int64_t>(body.size()), chunk.size()));
    auto got = response->Read(std::span(chunk.data(), want));
    if (!got) {
      read_ok = false;
      break;
    }
    if (*got == 0) break;
    body.append(chunk.data(), *got);
  }
  std::string_view rest = body;
  while (!rest.empty()) {
    auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    // A last line without a newline is still parsed, and the empty rest then ends the loop. If a
    // key appears twice, the later line wins.
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("ip=")) result.IP = std::string(line.substr(3));
    if (line.starts_with("loc=")) result.Country = std::string(line.substr(4));
  }
  // A read error fails the probe even if an address had already arrived. A missing country does
  // not; it is returned empty.
  if (!read_ok || !IsIP(result.IP)) {
    return finish(base::Fail(ProbeErrorValue(kStageExit, "出口检测未返回有效 IP", 0, false, false)));
  }
  return finish(result);
}

base::Result<TestResult> TestNodeContext(const base::Context::Ptr& ctx, const Node& node,
                                         std::span<const NetworkPolicy* const> policies) {
  // The temporary endpoints live until the call returns, which keeps the trace_url view valid. The
  // empty latency address selects the configured one.
  return TestNodesWithURLs(ctx, std::span(&node, 1), "", GetProbeEndpoints().trace_url, policies);
}

// 2097152 bytes in 2 seconds are 16777216 bits, or about 8.39 megabits per second. The time must
// be above zero.
double Megabits(std::int64_t bytes, double seconds) { return static_cast<double>(bytes) * 8 / seconds / 1000000; }

base::Result<double> SpeedNodesContext(const base::Context::Ptr& ctx, std::span<const Node> nodes) {
  WRENMOOR_ASSIGN_OR_RETURN(auto made, MakeNodeClient(ctx, nodes, {}));
  std::unique_ptr<HttpResponse> response;
  auto finish = [&](base::Result<double> result) {
    if (response) response->Close();
    made.client->CloseIdleConnections();
    made.runtime->Close();
    return result;
  };
  HttpRequest request;
  request.url = GetProbeEndpoints().speed_url;
  // Checked first so that a malformed address is reported as such and not as a proxy failure.
  if (auto target = ParseURL(request.url); !target) return finish(base::Fail(target.error()));
  auto sent = made.client->Do(ctx, std::move(request));
  if (!sent) return finish(base::Fail(SafeProbeError(sent.error())));
  response = std::move(*sent);
  if (response->status() != 200) return finish(base::Fail(base::Errorf("测速返回 HTTP %d", response->status())));
  // Starts once the headers are in, so connecting and waiting for the server do not lower the
  // result.
  auto start = Clock::now();
  auto bytes = response->Discard(kSpeedBytes);
  // A read error or an empty body fails. A short but complete body is accepted, as the speed is
  // worked out from the bytes received.
  if (!bytes || *bytes == 0) return finish(base::Fail(base::Error::New("测速下载未完成")));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return finish(Megabits(*bytes, seconds));
}

base::Result<double> SpeedNodeContext(const base::Context::Ptr& ctx, const Node& node) {
  return SpeedNodesContext(ctx, std::span(&node, 1));
}

}  // namespace wrenmoor::proxy
