// Node diagnostics through a started runtime: the request round trip on a
// reused connection ("tcp"), a DNS query over UDP ("udp"), the NAT type by
// the RFC 5780 behaviour tests over STUN ("nat"), and download and upload
// throughput with parallel workers ("download", "upload"). Each run fills a
// result and a live log of Chinese entries with their translations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "i18n/message.h"
#include "jsonutil/fields.h"
#include "proxy/http_client.h"
#include "proxy/runtime.h"

namespace wrenmoor::proxy {

struct DiagnosticOptions {
  std::chrono::nanoseconds Duration{0};  // speed: time limit
  std::int64_t Concurrency = 0;          // speed: workers, 1..8
  std::int64_t MaxBytes = 0;             // speed: byte cap of the whole test
  std::string TCPURL;                    // tcp: HEAD target; empty: the latency endpoint
  std::string DownloadURL;
  std::string UploadURL;
  std::string DNSAddress;  // udp: first server, host:port
  std::vector<std::string> DNSFallbackAddresses;
  std::string DNSName;
  std::vector<std::string> STUNServers;  // nat: host:port, tried in order
  std::chrono::nanoseconds UDPTimeout{0};
};

struct DiagnosticEntry {
  base::Time Time;
  std::string Level;  // "start", "info", "warning", "summary", "error", "complete", "sample"
  std::string Message;
  std::optional<i18n::Message> MessageI18n;
  double Second = 0;
  std::int64_t Bytes = 0;
  double Mbps = 0;
};

constexpr auto JsonFields(jsonutil::Tag<DiagnosticEntry>) {
  using E = DiagnosticEntry;
  return std::tuple{jsonutil::Field("time", &E::Time),
                    jsonutil::Field("level", &E::Level),
                    jsonutil::Field("message", &E::Message),
                    jsonutil::Field("message_i18n", &E::MessageI18n, jsonutil::kOmitEmpty),
                    jsonutil::Field("second", &E::Second, jsonutil::kOmitEmpty),
                    jsonutil::Field("bytes", &E::Bytes, jsonutil::kOmitEmpty),
                    jsonutil::Field("mbps", &E::Mbps, jsonutil::kOmitEmpty)};
}

struct DiagnosticResult {
  std::string Mode;
  std::string Status;  // "running", then "ok", "fail", "unsupported" or "cancelled"
  std::int64_t LatencyMs = 0;
  std::int64_t ColdLatencyMs = 0;
  bool ConnectionReused = false;
  std::int64_t DurationMs = 0;
  std::string ExitIP;
  std::string NATType;
  std::string MappingBehavior;
  std::string FilteringBehavior;
  std::int64_t TotalBytes = 0;
  double AverageMbps = 0;
  double MedianMbps = 0;
  std::string Error;
  std::optional<i18n::Message> ErrorI18n;
  std::vector<DiagnosticEntry> Logs;
};

constexpr auto JsonFields(jsonutil::Tag<DiagnosticResult>) {
  using R = DiagnosticResult;
  return std::tuple{jsonutil::Field("mode", &R::Mode),
                    jsonutil::Field("status", &R::Status),
                    jsonutil::Field("latency_ms", &R::LatencyMs),
                    jsonutil::Field("cold_latency_ms", &R::ColdLatencyMs),
                    jsonutil::Field("connection_reused", &R::ConnectionReused),
                    jsonutil::Field("duration_ms", &R::DurationMs),
                    jsonutil::Field("exit_ip", &R::ExitIP),
                    jsonutil::Field("nat_type", &R::NATType),
                    jsonutil::Field("mapping_behavior", &R::MappingBehavior),
                    jsonutil::Field("filtering_behavior", &R::FilteringBehavior),
                    jsonutil::Field("total_bytes", &R::TotalBytes),
                    jsonutil::Field("average_mbps", &R::AverageMbps),
                    jsonutil::Field("median_mbps", &R::MedianMbps),
                    jsonutil::Field("error", &R::Error),
                    jsonutil::Field("error_i18n", &R::ErrorI18n, jsonutil::kOmitEmpty),
                    jsonutil::Field("logs", &R::Logs)};
}

// "此节点或检测服务器不支持该项诊断"
extern const base::Error ErrDiagnosticUnsupported;

// A message shown unchanged.
struct DiagnosticFailure : base::ErrorDetail {};
base::Error NewDiagnosticFailure(std::string message);

// A test service that answered with a status it should not have.
struct DiagnosticEndpointError : base::ErrorDetail {
  DiagnosticEndpointError(std::string m, int s) : mode(std::move(m)), status(s) {}
  std::string mode;  // "tcp", "download", "upload"
  int status;
};
base::Error NewDiagnosticEndpointError(std::string_view mode, int status);

using DiagnosticCallback = std::function<void(const DiagnosticEntry&)>;

// Runs one diagnostic; never fails (the outcome is the result's status).
// The runtime stays open.
DiagnosticResult RunDiagnostics(const base::Context::Ptr& ctx, Runtime& runtime, std::string_view mode,
                                const DiagnosticCallback& callback, const DiagnosticOptions& options);

// --- parts exposed for tests and benchmarks ---------------------------------

namespace detail {
// When set, speed workers take their HTTP client from here (tests use it
// for peers the loopback network cannot imitate).
extern std::function<std::unique_ptr<HttpClient>(Runtime&)> speed_client_for_testing;
}  // namespace detail

// The median of per-second samples (0 without any).
double MedianMbps(std::vector<double> samples);

// Per-second throughput samples of a speed run against a clock.
class SpeedSampler {
 public:
  using Clock = std::chrono::steady_clock;
  SpeedSampler(Clock::time_point start, const std::atomic<std::int64_t>& transferred)
      : start_(start), last_time_(start), transferred_(transferred) {}
  // The entry of a sample taken at `now`, or none when it is skipped: an
  // empty interval, or a final sample under 0.05 s with no new byte.
  std::optional<DiagnosticEntry> Take(Clock::time_point now, bool final);
  const std::vector<double>& samples() const { return samples_; }

 private:
  Clock::time_point start_;
  Clock::time_point last_time_;
  std::int64_t last_total_ = 0;
  const std::atomic<std::int64_t>& transferred_;
  std::vector<double> samples_;
};

}  // namespace wrenmoor::proxy
