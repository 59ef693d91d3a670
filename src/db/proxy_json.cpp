#include "db/proxy_json.h"

#include "jsonutil/record.h"

namespace wrenmoor::db {

namespace {

// Stored JSON is read the way it was always read: member names match
// without regard to letter case.
jsonutil::DecodeOptions StoredForm() {
  jsonutil::DecodeOptions options;
  options.case_insensitive = true;
  return options;
}

}  // namespace

ProxyGeo GeoOf(const Proxy& p) {
  return ProxyGeo{p.GeoIP,       p.GeoCountryCode, p.GeoCountryName, p.GeoRegion, p.GeoCity,
                  p.GeoLatitude, p.GeoLongitude,   p.GeoTimeZone,    false,       false};
}

void SetGeo(Proxy& p, const ProxyGeo& g) {
  p.GeoIP = g.IP;
  p.GeoCountryCode = g.CountryCode;
  p.GeoCountryName = g.Country;
  p.GeoRegion = g.Region;
  p.GeoCity = g.City;
  p.GeoLatitude = g.Latitude;
  p.GeoLongitude = g.Longitude;
  p.GeoTimeZone = g.TimeZone;
}

std::string EncodeProxyJSON(const Proxy& p) { return jsonutil::Encode(p); }

std::string EncodeProxyGeoJSON(const ProxyGeo& g) { return jsonutil::Encode(g); }

base::Result<Proxy> DecodeProxyJSON(std::string_view text) { return jsonutil::Decode<Proxy>(text, StoredForm()); }

base::Result<ProxyGeo> DecodeProxyGeoJSON(std::string_view text) {
  return jsonutil::Decode<ProxyGeo>(text, StoredForm());
}

}  // namespace wrenmoor::db
