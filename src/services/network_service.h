// The network status of the sidebar: a short list of web targets checked
// directly (never through a proxy) and, at the same time, the machine's
// public IP from a CDN trace endpoint, placed with the GeoLite database.
// The check holds no state between calls; concurrent checks are
// independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "jsonutil/fields.h"

namespace wrenmoor::services {

struct NetworkCheckTarget {
  std::string ID{};
  std::string Label{};
  std::string URL{};
  std::string Method{};  // empty: "HEAD"
};

struct NetworkCheckItem {
  std::string ID{};
  std::string Label{};
  std::string URL{};
  bool OK = false;
  int StatusCode = 0;  // 0 without an answer
  std::int64_t LatencyMs = 0;
  std::string Error{};
};

struct CurrentIPGeo {
  std::string CountryCode{};
  std::string Country{};
  std::string Region{};
  std::string City{};
  double Latitude = 0;
  double Longitude = 0;
  std::string TimeZone{};
};

struct NetworkCheckResult {
  std::string Status{};  // "connected", "degraded" or "offline"
  int OKCount = 0;
  int Total = 0;
  base::Time CheckedAt{};
  std::vector<NetworkCheckItem> Items{};
  std::string CurrentIP{};
  std::optional<std::int64_t> CurrentIPLatencyMs{};
  std::string CurrentIPError{};
  std::optional<CurrentIPGeo> Geo{};
};

constexpr auto JsonFields(jsonutil::Tag<NetworkCheckTarget>) {
  using jsonutil::Field;
  return std::tuple{Field("id", &NetworkCheckTarget::ID), Field("label", &NetworkCheckTarget::Label),
                    Field("url", &NetworkCheckTarget::URL), Field("method", &NetworkCheckTarget::Method)};
}

constexpr auto JsonFields(jsonutil::Tag<NetworkCheckItem>) {
  using jsonutil::Field;
  return std::tuple{Field("id", &NetworkCheckItem::ID),
                    Field("label", &NetworkCheckItem::Label),
                    Field("url", &NetworkCheckItem::URL),
                    Field("ok", &NetworkCheckItem::OK),
                    Field("status_code", &NetworkCheckItem::StatusCode),
                    Field("latency_ms", &NetworkCheckItem::LatencyMs),
                    Field("error", &NetworkCheckItem::Error)};
}

constexpr auto JsonFields(jsonutil::Tag<CurrentIPGeo>) {
  using jsonutil::Field;
  return std::tuple{Field("country_code", &CurrentIPGeo::CountryCode),
                    Field("country", &CurrentIPGeo::Country),
                    Field("region", &CurrentIPGeo::Region),
                    Field("city", &CurrentIPGeo::City),
                    Field("latitude", &CurrentIPGeo::Latitude),
                    Field("longitude", &CurrentIPGeo::Longitude),
                    Field("time_zone", &CurrentIPGeo::TimeZone)};
}

constexpr auto JsonFields(jsonutil::Tag<NetworkCheckResult>) {
  using jsonutil::Field;
  using jsonutil::kOmitEmpty;
  return std::tuple{Field("status", &NetworkCheckResult::Status),
                    Field("ok_count", &NetworkCheckResult::OKCount),
                    Field("total", &NetworkCheckResult::Total),
                    Field("checked_at", &NetworkCheckResult::CheckedAt),
                    Field("items", &NetworkCheckResult::Items),
                    Field("current_ip", &NetworkCheckResult::CurrentIP),
                    Field("current_ip_latency_ms", &NetworkCheckResult::CurrentIPLatencyMs, kOmitEmpty),
                    Field("current_ip_error", &NetworkCheckResult::CurrentIPError),
                    Field("geo", &NetworkCheckResult::Geo, kOmitEmpty)};
}

// Points every probe of the process at these endpoints: the connectivity
// check, the pre-launch network stage, a launch's exit-IP lookup and proxy
// tests. An empty value keeps the endpoint as it is.
void UseProbeEndpoints(std::string_view trace_url, std::string_view latency_url, std::string_view download_url);

// The Chrome Web Store's front page, the one target when none is configured.
NetworkCheckTarget DefaultNetworkCheckTarget();

struct NetworkServiceOptions {
  std::chrono::milliseconds client_timeout{5000};  // per request
  std::string data_dir{};                          // for GeoLite lookups; empty: no location
  std::string trace_url{};                         // empty: the probes' CDN trace endpoint
  std::vector<NetworkCheckTarget> targets{};       // empty: `default_target` alone
  NetworkCheckTarget default_target = DefaultNetworkCheckTarget();
  std::string ca_pem{};  // trusted roots for HTTPS instead of the system's, when set
};

class NetworkService {
 public:
  // The whole check ends within this bound.
  static constexpr std::chrono::seconds kCheckDeadline{6};

  explicit NetworkService(NetworkServiceOptions options) : options_(std::move(options)) {}

  // Never fails: target failures are in their items, a trace failure in
  // CurrentIPError.
  NetworkCheckResult CheckConnectivity() const;

 private:
  NetworkServiceOptions options_;
};

// One target, directly, with redirects followed: OK for a status from 200
// to 399, else "HTTP <status>"; the latency is at least 1 ms once a request
// was sent.
NetworkCheckItem CheckNetworkTarget(const base::Context::Ptr& ctx, std::chrono::milliseconds timeout,
                                    const std::string& ca_pem, const NetworkCheckTarget& target);

}  // namespace wrenmoor::services
