// Saved proxies: the record of one row of `proxies` and the exit location
// that a test reports.
#pragma once

#include <cstdint>
#include <string>

#include "base/time.h"

namespace wrenmoor::db {

// An exit location as a proxy test reports it. Stored in a proxy's geo
// columns and, as JSON keyed by the field names, in a subscription node.
// Whether the coordinates are known is carried only from a fresh GeoLite
// lookup to the launch that uses them; it is never stored.
struct ProxyGeo {
  std::string IP;
  std::string CountryCode;
  std::string Country;
  std::string Region;
  std::string City;
  double Latitude = 0;
  double Longitude = 0;
  std::string TimeZone;
  bool HasLatitude = false;
  bool HasLongitude = false;

  friend bool operator==(const ProxyGeo&, const ProxyGeo&) = default;
};

// One saved proxy. Its identity is the set of connection fields (Protocol,
// Host, Port, Username, Password, ConfigJSON); the test fields and the exit
// location describe the identity that was last tested.
struct Proxy {
  std::string ID;
  std::string Name;
  std::string Protocol;
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string ConfigJSON;          // engine options as JSON text; "{}" when none
  std::string UpstreamProxyID;     // empty: reached directly
  std::string Source;              // "manual" or "subscription"
  std::string SubscriptionID;      // empty when not imported
  std::string SubscriptionNodeID;  // empty when not imported or detached
  std::string SubscriptionName;    // read only
  bool SubscriptionMissing = false;
  int64_t LatencyMs = 0;
  double DownloadMbps = 0;
  int64_t TrafficRx = 0;
  int64_t TrafficTx = 0;
  base::Time CreatedAt;  // set by the table at insert; zero until then
  std::string GeoIP;
  std::string GeoCountryCode;
  std::string GeoCountryName;
  std::string GeoRegion;
  std::string GeoCity;
  double GeoLatitude = 0;
  double GeoLongitude = 0;
  std::string GeoTimeZone;
  std::string LastStatus;

  friend bool operator==(const Proxy&, const Proxy&) = default;
};

// The test fields of a proxy copied into a geo value, and back.
ProxyGeo GeoOf(const Proxy& p);
void SetGeo(Proxy& p, const ProxyGeo& geo);

}  // namespace wrenmoor::db
