#include "db/proxy_json.h"

#include <gtest/gtest.h>

#include "jsonutil/json.h"
#include "jsonutil/record.h"

namespace wrenmoor::db {
namespace {

Proxy Sample() {
  Proxy p;
  p.ID = "p1";
  p.Name = "东京 <01>";
  p.Protocol = "vless";
  p.Host = "example.test";
  p.Port = 443;
  p.Username = "u";
  p.Password = "p\"w";
  p.ConfigJSON = R"({"flow":"xtls"})";
  p.UpstreamProxyID = "up";
  p.Source = "subscription";
  p.SubscriptionID = "s";
  p.SubscriptionNodeID = "n";
  p.SubscriptionName = "sub";
  p.SubscriptionMissing = true;
  p.LatencyMs = 120;
  p.DownloadMbps = 12.5;
  p.TrafficRx = 1 << 20;
  p.TrafficTx = 7;
  p.CreatedAt = base::Time::Date(2026, 3, 1, 8, 30, 0);
  p.GeoIP = "203.0.113.9";
  p.GeoCountryCode = "JP";
  p.GeoCountryName = "Japan";
  p.GeoRegion = "Tokyo";
  p.GeoCity = "Tokyo";
  p.GeoLatitude = 35.6;
  p.GeoLongitude = 139.7;
  p.GeoTimeZone = "Asia/Tokyo";
  p.LastStatus = "ok";
  return p;
}

TEST(ProxyJSON, KeysInRecordOrderAndRoundTrip) {
  Proxy p = Sample();
  std::string text = EncodeProxyJSON(p);
  auto j = jsonutil::ParseOrdered(text).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> want = {"id",
                                         "name",
                                         "protocol",
                                         "host",
                                         "port",
                                         "username",
                                         "password",
                                         "config_json",
                                         "upstream_proxy_id",
                                         "source",
                                         "subscription_id",
                                         "subscription_node_id",
                                         "subscription_name",
                                         "subscription_missing",
                                         "latency_ms",
                                         "download_mbps",
                                         "traffic_rx",
                                         "traffic_tx",
                                         "created_at",
                                         "geo_ip",
                                         "geo_country_code",
                                         "geo_country_name",
                                         "geo_region",
                                         "geo_city",
                                         "geo_latitude",
                                         "geo_longitude",
                                         "geo_time_zone",
                                         "last_status"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(j["created_at"], "2026-03-01T08:30:00Z");
  auto back = DecodeProxyJSON(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, p);

  p.CreatedAt = base::Time::Date(2026, 3, 1, 8, 30, 0, 120000000);
  EXPECT_EQ(jsonutil::Parse(EncodeProxyJSON(p)).value()["created_at"], "2026-03-01T08:30:00.12Z");
  ASSERT_EQ(DecodeProxyJSON(EncodeProxyJSON(p))->CreatedAt, p.CreatedAt);
}

TEST(ProxyJSON, ZeroTimeRoundTrips) {
  Proxy p;
  auto j = jsonutil::Parse(EncodeProxyJSON(p)).value();
  EXPECT_EQ(j["created_at"], "0001-01-01T00:00:00Z");
  auto back = DecodeProxyJSON(EncodeProxyJSON(p));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->CreatedAt.IsZero());
}

TEST(SubscriptionJSON, ListsAreNeverAbsent) {
  EXPECT_EQ(jsonutil::Encode(SubscriptionDeleteResult{}),
            R"({"nodes_deleted":0,"proxies_deleted":0,"proxies_kept":0,"kept_proxy_names":[],"deleted_node_ids":[]})");
  SubscriptionNode n;
  n.ID = "n1";
  auto j = jsonutil::ParseOrdered(jsonutil::Encode(n)).value();
  EXPECT_EQ(j.begin().key(), "id");
  EXPECT_TRUE(j["proxy"].is_object());
  EXPECT_EQ(j["proxy"]["created_at"], "0001-01-01T00:00:00Z");
}

TEST(ProxyJSON, Decode) {
  struct Case {
    const char* text;
    bool ok;
    int64_t port;
    int64_t created_unix;
  };
  const Case cases[] = {
      {R"({"port":8080,"unknown":[1],"name":null})", true, 8080, -62135596800},
      {R"({"PORT":2,"created_at":"0001-01-01T00:00:00Z"})", true, 2, -62135596800},
      {R"({"port":1,"created_at":"2026-03-01T09:30:00.123+01:00"})", true, 1, 1772353800},
      {R"({"port":1,"created_at":"2026-03-01 08:30:00"})", false, 0, 0},
      {R"({"port":"8080"})", false, 0, 0},
      {R"({"port":1.5})", false, 0, 0},
      {R"({"port":18446744073709551615})", false, 0, 0},
      {R"({"subscription_missing":1})", false, 0, 0},
      {R"([])", false, 0, 0},
      {R"({"port":1)", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeProxyJSON(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->Port, c.port);
    EXPECT_EQ(got->CreatedAt.unix_seconds(), c.created_unix);
  }
}

TEST(ProxyGeoJSON, FieldNamesAsKeys) {
  ProxyGeo g{"1.2.3.4", "DE", "Germany", "Hesse", "Frankfurt", 50.1, 8.6, "Europe/Berlin"};
  std::string text = EncodeProxyGeoJSON(g);
  EXPECT_EQ(text, R"({"IP":"1.2.3.4","CountryCode":"DE","Country":"Germany","Region":"Hesse",)"
                  R"("City":"Frankfurt","Latitude":50.1,"Longitude":8.6,"TimeZone":"Europe/Berlin"})");
  EXPECT_EQ(
      EncodeProxyGeoJSON({}),
      R"({"IP":"","CountryCode":"","Country":"","Region":"","City":"","Latitude":0,"Longitude":0,"TimeZone":""})");
  auto back = DecodeProxyGeoJSON(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, g);
  auto empty = DecodeProxyGeoJSON("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, ProxyGeo{});
  EXPECT_FALSE(DecodeProxyGeoJSON(R"({"Latitude":"x"})").has_value());
}

}  // namespace
}  // namespace wrenmoor::db
