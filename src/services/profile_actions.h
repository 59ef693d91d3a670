// Actions on one profile's proxy: the proxy test (exit IP, country, latency
// and the exit's GeoLite location, stored on the saved proxy while the
// profile still uses it) and the configuration export another installation
// can import.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "jsonutil/fields.h"

namespace wrenmoor::services {

struct TestProxyResult {
  std::string ip;
  std::string country;
  std::int64_t latency_ms = 0;
  std::string country_name;
  std::string region;
  std::string city;
  std::string time_zone;
  std::optional<double> latitude;
  std::optional<double> longitude;
  friend bool operator==(const TestProxyResult&, const TestProxyResult&) = default;
};

constexpr auto JsonFields(jsonutil::Tag<TestProxyResult>) {
  using R = TestProxyResult;
  using jsonutil::Field;
  return std::tuple{Field("ip", &R::ip),
                    Field("country", &R::country),
                    Field("latency_ms", &R::latency_ms),
                    Field("country_name", &R::country_name),
                    Field("region", &R::region),
                    Field("city", &R::city),
                    Field("time_zone", &R::time_zone, jsonutil::kOmitEmpty),
                    Field("latitude", &R::latitude, jsonutil::kOmitEmpty),
                    Field("longitude", &R::longitude, jsonutil::kOmitEmpty)};
}

}  // namespace wrenmoor::services
