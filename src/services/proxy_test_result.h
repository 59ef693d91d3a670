// The answer of a proxy test, for a saved proxy and for a profile's proxy
// alike: the probe's exit IP, country and latency with the exit's GeoLite
// location.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "jsonutil/fields.h"
#include "proxy/probe.h"

namespace wrenmoor::geo {
struct GeoIPResult;
}

namespace wrenmoor::services {

struct TestProxyResult {
  std::string ip{};
  std::string country{};
  std::int64_t latency_ms = 0;
  std::string country_name{};
  std::string region{};
  std::string city{};
  std::string time_zone{};
  std::optional<double> latitude{};
  std::optional<double> longitude{};
  friend bool operator==(const TestProxyResult&, const TestProxyResult&) = default;
};
constexpr auto JsonFields(jsonutil::Tag<TestProxyResult>) {
  using R = TestProxyResult;
  using jsonutil::kOmitEmpty;
  return std::tuple{jsonutil::Field("ip", &R::ip),
                    jsonutil::Field("country", &R::country),
                    jsonutil::Field("latency_ms", &R::latency_ms),
                    jsonutil::Field("country_name", &R::country_name, kOmitEmpty),
                    jsonutil::Field("region", &R::region, kOmitEmpty),
                    jsonutil::Field("city", &R::city, kOmitEmpty),
                    jsonutil::Field("time_zone", &R::time_zone, kOmitEmpty),
                    jsonutil::Field("latitude", &R::latitude, kOmitEmpty),
                    jsonutil::Field("longitude", &R::longitude, kOmitEmpty)};
}

// The probe's answer located by `found` (null: the exit IP is unknown to
// the database); the probe's country wins over the database's.
TestProxyResult TestProxyResultOf(const proxy::TestResult& tested, const geo::GeoIPResult* found);

}  // namespace wrenmoor::services
