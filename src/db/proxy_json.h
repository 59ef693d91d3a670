// JSON forms of the proxy and subscription records. Members come in record
// order and every member is always written; reading ignores unknown
// members, leaves a member alone when the input holds null and fails on a
// value of the wrong type.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/result.h"
#include "db/proxy.h"
#include "db/subscription.h"
#include "jsonutil/fields.h"

namespace wrenmoor::db {

constexpr auto JsonFields(jsonutil::Tag<ProxyGeo>) {
  using jsonutil::Field;
  return std::tuple{Field("IP", &ProxyGeo::IP),
                    Field("CountryCode", &ProxyGeo::CountryCode),
                    Field("Country", &ProxyGeo::Country),
                    Field("Region", &ProxyGeo::Region),
                    Field("City", &ProxyGeo::City),
                    Field("Latitude", &ProxyGeo::Latitude),
                    Field("Longitude", &ProxyGeo::Longitude),
                    Field("TimeZone", &ProxyGeo::TimeZone)};
}

constexpr auto JsonFields(jsonutil::Tag<Proxy>) {
  using jsonutil::Field;
  return std::tuple{Field("id", &Proxy::ID),
                    Field("name", &Proxy::Name),
                    Field("protocol", &Proxy::Protocol),
                    Field("host", &Proxy::Host),
                    Field("port", &Proxy::Port),
                    Field("username", &Proxy::Username),
                    Field("password", &Proxy::Password),
                    Field("config_json", &Proxy::ConfigJSON),
                    Field("upstream_proxy_id", &Proxy::UpstreamProxyID),
                    Field("source", &Proxy::Source),
                    Field("subscription_id", &Proxy::SubscriptionID),
                    Field("subscription_node_id", &Proxy::SubscriptionNodeID),
                    Field("subscription_name", &Proxy::SubscriptionName),
                    Field("subscription_missing", &Proxy::SubscriptionMissing),
                    Field("latency_ms", &Proxy::LatencyMs),
                    Field("download_mbps", &Proxy::DownloadMbps),
                    Field("traffic_rx", &Proxy::TrafficRx),
                    Field("traffic_tx", &Proxy::TrafficTx),
                    Field("created_at", &Proxy::CreatedAt),
                    Field("geo_ip", &Proxy::GeoIP),
                    Field("geo_country_code", &Proxy::GeoCountryCode),
                    Field("geo_country_name", &Proxy::GeoCountryName),
                    Field("geo_region", &Proxy::GeoRegion),
                    Field("geo_city", &Proxy::GeoCity),
                    Field("geo_latitude", &Proxy::GeoLatitude),
                    Field("geo_longitude", &Proxy::GeoLongitude),
                    Field("geo_time_zone", &Proxy::GeoTimeZone),
                    Field("last_status", &Proxy::LastStatus)};
}

constexpr auto JsonFields(jsonutil::Tag<ProxySubscription>) {
  using jsonutil::Field;
  using S = ProxySubscription;
  return std::tuple{Field("id", &S::ID),
                    Field("name", &S::Name),
                    Field("url", &S::URL),
                    Field("refresh_interval_minutes", &S::RefreshIntervalMinutes),
                    Field("enabled", &S::Enabled),
                    Field("revision", &S::Revision),
                    Field("format", &S::Format),
                    Field("created_at", &S::CreatedAt),
                    Field("last_refresh_at", &S::LastRefreshAt),
                    Field("next_refresh_at", &S::NextRefreshAt),
                    Field("last_error", &S::LastError),
                    Field("warnings", &S::Warnings),
                    Field("upload_bytes", &S::UploadBytes),
                    Field("download_bytes", &S::DownloadBytes),
                    Field("total_bytes", &S::TotalBytes),
                    Field("expires_at", &S::ExpiresAt),
                    Field("node_count", &S::NodeCount),
                    Field("imported_count", &S::ImportedCount)};
}

constexpr auto JsonFields(jsonutil::Tag<SubscriptionNode>) {
  using jsonutil::Field;
  using N = SubscriptionNode;
  return std::tuple{Field("id", &N::ID),
                    Field("subscription_id", &N::SubscriptionID),
                    Field("node_key", &N::NodeKey),
                    Field("proxy", &N::Proxy),
                    Field("status", &N::Status),
                    Field("imported_proxy_id", &N::ImportedProxyID),
                    Field("last_status", &N::LastStatus),
                    Field("latency_ms", &N::LatencyMs),
                    Field("download_mbps", &N::DownloadMbps),
                    Field("test_error", &N::TestError),
                    Field("tested_at", &N::TestedAt)};
}

constexpr auto JsonFields(jsonutil::Tag<SubscriptionDeleteResult>) {
  using jsonutil::Field;
  using R = SubscriptionDeleteResult;
  return std::tuple{Field("nodes_deleted", &R::NodesDeleted), Field("proxies_deleted", &R::ProxiesDeleted),
                    Field("proxies_kept", &R::ProxiesKept), Field("kept_proxy_names", &R::KeptProxyNames),
                    Field("deleted_node_ids", &R::DeletedNodeIDs)};
}

// The stored forms: `data_json` of a node and `geo_json`.
std::string EncodeProxyJSON(const Proxy& p);
std::string EncodeProxyGeoJSON(const ProxyGeo& g);
base::Result<Proxy> DecodeProxyJSON(std::string_view text);
base::Result<ProxyGeo> DecodeProxyGeoJSON(std::string_view text);

}  // namespace wrenmoor::db
