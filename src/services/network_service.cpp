/*
 * Checks whether a list of web targets can be reached and which public IP the machine has.
 * CheckConnectivity starts one thread per target and one for the IP, joins them, and then derives
 * the counts, the overall status and the location. Both kinds of request go through DirectHTTP and
 * end the transfer early by returning a private error from the body callback, which is afterwards
 * treated as success. Failures are stored as text in the result, so one bad target does not stop
 * the others.
 */
#include "services/network_service.h"

#include <boost/url/parse.hpp>

#include <thread>

#include "base/sprintf.h"
#include "geo/geolite.h"
#include "proxy/probe.h"
#include "services/direct_http.h"
#include "services/store_endpoints.h"

namespace wrenmoor::services {

namespace {

constexpr std::string_view kUserAgent = "Wrenmoor/1.0";

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time does not distort the figure. The cast cuts
// off fractions: 0.9 ms gives 0.
std::int64_t ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Accepts the characters HTTP allows in a method name. An empty name, a space or a line break is
// refused, so the method stays one word of the request line.
bool IsToken(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The request as it would go out, or why it cannot be made.
std::string RequestProblem(std::string_view method, const std::string& url) {
  if (!IsToken(method)) return base::Sprintf("net/http: invalid method %q", method);
  // parse_uri requires a scheme, so "example.com/x" is refused here before a connection is tried.
  // An empty return value means the request can be made.
  if (!boost::urls::parse_uri(url)) return base::Sprintf("parse %q: invalid URL", url);
  return {};
}

// "Head" for "HEAD": the transport error reads like the client's own.
std::string MethodWord(std::string_view method) {
  std::string word(method);
  // Starts at 1 to keep the first letter, and changes ASCII capitals only, whatever the locale:
  // "GET" becomes "Get".
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (word[i] >= 'A' && word[i] <= 'Z') word[i] = static_cast<char>(word[i] - 'A' + 'a');
  }
  return word;
}

std::string TransportError(std::string_view method, const std::string& url, const base::Error& err) {
  return base::Sprintf("%s %q: %s", MethodWord(method), url, err.message());
}

// Holds either an IP with its latency or an error. The latency is optional so that a failed fetch
// has none, which differs from a measured 0.
struct CurrentIP {
  std::string ip;
  std::optional<std::int64_t> latency_ms;
  std::string error;
};

// The trace body is scanned while it arrives and the transfer ends at the
// "ip=" line, so a long body is never held.
base::Result<std::string> FetchTraceIP(const base::Context::Ptr& ctx, std::chrono::milliseconds timeout,
                                       const std::string& ca_pem, const std::string& url) {
  // Returned by the callback to stop the transfer; the comparison below separates this wanted stop
  // from a real failure.
  static const base::Error kScanned = base::Error::New("trace scanned");
  if (auto problem = RequestProblem("GET", url); !problem.empty()) return base::Fail(base::Error::New(problem));
  TraceIPScanner scanner;
  DirectRequest request{.url = url,
                        .user_agent = std::string(kUserAgent),
                        .timeout = timeout,
                        .follow_redirects = true,
                        .ca_pem = ca_pem};
  // A transfer stopped by the callback returns an error and no status, so the callback has to
  // record the status itself.
  int seen_status = 0;
  request.on_body = [&](int status, std::string_view chunk) -> base::Error {
    seen_status = status;
    if (status < 200 || status > 399) return kScanned;  // the body is not wanted
    return scanner.Feed(chunk) ? kScanned : base::Error{};
  };
  auto status = DirectHTTP(ctx, request);
  if (!status.has_value() && status.error() != kScanned) {
    return base::Fail(base::Error::New(TransportError("GET", url, status.error())));
  }
  // DirectHTTP gives the status when the transfer ran to its end, for instance with an empty body;
  // otherwise the recorded one counts.
  const int final_status = status.has_value() ? *status : seen_status;
  if (final_status < 200 || final_status > 399) return base::Fail(base::Errorf("HTTP %d", final_status));
  return scanner.Finish();
}

// An address in the options goes before the shared probe address. The latency is set on success
// only and covers the whole fetch, redirects included.
CurrentIP CheckCurrentIP(const base::Context::Ptr& ctx, const NetworkServiceOptions& options) {
  const auto start = Clock::now();
  const std::string url = options.trace_url.empty() ? proxy::GetProbeEndpoints().trace_url : options.trace_url;
  CurrentIP out;
  auto ip = FetchTraceIP(ctx, options.client_timeout, options.ca_pem, url);
  if (!ip.has_value()) {
    out.error = ip.error().message();
    return out;
  }
  out.ip = std::move(*ip);
  out.latency_ms = ElapsedMs(start);
  return out;
}

}  // namespace

// Starts from the current addresses and replaces those given, so an empty argument keeps what was
// set before.
void UseProbeEndpoints(std::string_view trace_url, std::string_view latency_url, std::string_view download_url) {
  proxy::ProbeEndpoints endpoints = proxy::GetProbeEndpoints();
  if (!trace_url.empty()) endpoints.trace_url = trace_url;
  if (!latency_url.empty()) endpoints.latency_url = latency_url;
  if (!download_url.empty()) endpoints.speed_url = download_url;
  proxy::SetProbeEndpoints(std::move(endpoints));
}

NetworkCheckTarget DefaultNetworkCheckTarget() {
  return NetworkCheckTarget{.ID = "chrome_web_store",
                            .Label = "Chrome Web Store",
                            .URL = std::string(kDefaultChromeWebStoreOrigin) + "/",
                            .Method = ""};
}

NetworkCheckItem CheckNetworkTarget(const base::Context::Ptr& ctx, std::chrono::milliseconds timeout,
                                    const std::string& ca_pem, const NetworkCheckTarget& target) {
  const auto start = Clock::now();
  NetworkCheckItem item{.ID = target.ID, .Label = target.Label, .URL = target.URL};
  // An empty method, as in the default target, means HEAD.
  const std::string method = target.Method.empty() ? "HEAD" : target.Method;
  // A request that cannot be made returns before anything is sent, with no latency or status
  // measured.
  if (auto problem = RequestProblem(method, target.URL); !problem.empty()) {
    item.Error = std::move(problem);
    return item;
  }
  // Marks a transfer that was ended on purpose once an answer had arrived.
  static const base::Error kHeadSeen = base::Error::New("answer seen");
  DirectRequest request{.method = method,
                        .url = target.URL,
                        .user_agent = std::string(kUserAgent),
                        .timeout = timeout,
                        .follow_redirects = true,
                        .ca_pem = ca_pem};
  int seen_status = 0;
  // The body is not read: the first chunk ends the transfer.
  request.on_body = [&](int status, std::string_view) -> base::Error {
    seen_status = status;
    return kHeadSeen;
  };
  auto status = DirectHTTP(ctx, request);
  // At least 1, so an answer within 0.4 ms does not show as 0. It is set before the error check,
  // and a failed transfer therefore reports its time too.
  item.LatencyMs = std::max<std::int64_t>(1, ElapsedMs(start));
  if (!status.has_value() && status.error() != kHeadSeen) {
    item.Error = TransportError(method, target.URL, status.error());
    return item;
  }
  // A HEAD answer usually has no body, so its status comes from DirectHTTP; when a body chunk
  // ended the transfer, the recorded status is used.
  item.StatusCode = status.has_value() ? *status : seen_status;
  item.OK = item.StatusCode >= 200 && item.StatusCode <= 399;
  if (!item.OK) item.Error = base::Sprintf("HTTP %d", item.StatusCode);
  return item;
}

NetworkCheckResult NetworkService::CheckConnectivity() const {
  std::vector<NetworkCheckTarget> targets = options_.targets;
  // Ensures at least one target, so Total below is not 0.
  if (targets.empty()) targets.push_back(options_.default_target);
  // A timeout of zero or less falls back to 5000 ms per request. The shared context below adds one
  // deadline over the whole check.
  const std::chrono::milliseconds timeout =
      options_.client_timeout.count() > 0 ? options_.client_timeout : std::chrono::milliseconds(5000);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), kCheckDeadline);

  NetworkCheckResult result;
  result.Total = static_cast<int>(targets.size());
  // Sized before the threads start: each task writes its own element, so the vector does not move
  // under them and needs no lock.
  result.Items.resize(targets.size());
  CurrentIP current;
  {
    // The threads join when this vector is destroyed at the end of the block. The result and the
    // current IP must not be read before that point.
    std::vector<std::jthread> tasks;
    tasks.reserve(targets.size() + 1);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // The index is captured by value, because the loop changes it while the thread may not have
      // started yet.
      tasks.emplace_back([&, i] { result.Items[i] = CheckNetworkTarget(ctx, timeout, options_.ca_pem, targets[i]); });
    }
    NetworkServiceOptions ip_options = options_;
    ip_options.client_timeout = timeout;
    // The options are captured by copy: ip_options is declared after the threads and is destroyed
    // before they are joined, so a reference could dangle.
    tasks.emplace_back([&, ip_options] { current = CheckCurrentIP(ctx, ip_options); });
  }  // every task joined here

  for (const auto& item : result.Items) result.OKCount += item.OK ? 1 : 0;
  // Two of three targets reached gives "degraded", none gives "offline". The IP fetch does not
  // count towards the status.
  result.Status = result.OKCount == result.Total ? "connected" : result.OKCount == 0 ? "offline" : "degraded";
  result.CurrentIP = std::move(current.ip);
  result.CurrentIPLatencyMs = current.latency_ms;
  result.CurrentIPError = std::move(current.error);
  // Without an IP or a data directory there is nothing to look up, and a missing record simply
  // leaves the location unset.
  if (!result.CurrentIP.empty() && !options_.data_dir.empty()) {
    if (auto found = geo::LookupIP(options_.data_dir, result.CurrentIP)) {
      result.Geo = CurrentIPGeo{.CountryCode = found->country_code,
                                .Country = found->country,
                                .Region = found->region,
                                .City = found->city,
                                .Latitude = found->latitude,
                                .Longitude = found->longitude,
                                .TimeZone = found->time_zone};
    }
  }
  result.CheckedAt = base::Time::Now();
  ctx->Cancel();
  return result;
}

}  // namespace wrenmoor::services
