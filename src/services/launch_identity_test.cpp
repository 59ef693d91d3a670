#include "services/launch_identity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "jsonutil/record.h"

namespace wrenmoor::services {
namespace {

namespace c = chromium;

std::string Stored(ProfileLaunchIdentity identity) { return jsonutil::Encode(identity); }

TEST(LaunchIdentityTest, NormalizedIP) {
  const std::pair<std::string, std::string> cases[] = {
      {" 203.0.113.7 ", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"fe80::1%eth0", ""},
      {"203.0.113.07", ""},
      {"host.example", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizedLaunchIP(in), want) << in;
  EXPECT_EQ(KnownProfileLaunchIP(Stored({.ip = "::ffff:10.0.0.1"})), "10.0.0.1");
  EXPECT_EQ(KnownProfileLaunchIP("[1]"), "");
}

TEST(LaunchIdentityTest, GeoIdentity) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double lat, lon;
    bool kept;
  };
  const Case cases[] = {{0, 0, false}, {91, 10, false}, {-90, 180, true},
                        {0, 10, true}, {nan, 1, false}, {1, -181, false}};
  for (const auto& tc : cases) {
    auto geo = LaunchGeoIdentity({.Latitude = tc.lat, .Longitude = tc.lon});
    EXPECT_EQ(geo.latitude.has_value(), tc.kept) << tc.lat << "," << tc.lon;
    EXPECT_EQ(geo.longitude.has_value(), tc.kept);
  }
  auto geo =
      LaunchGeoIdentity({.CountryCode = " jp ", .Country = " Japan", .City = "Tokyo ", .TimeZone = " Asia/Tokyo "});
  EXPECT_EQ(jsonutil::Encode(geo), R"({"country_code":"JP","country":"Japan","city":"Tokyo","timezone":"Asia/Tokyo"})");
}

TEST(LaunchIdentityTest, GeoChanges) {
  const std::string stored = Stored({.ip = "1.1.1.1",
                                     .geo = ProfileLaunchGeoIdentity{.country_code = "JP",
                                                                     .country = "",
                                                                     .city = "Tokyo",
                                                                     .timezone = "Asia/Tokyo",
                                                                     .latitude = 35.6895,
                                                                     .longitude = 139.6917}});
  db::ProxyGeo same{.CountryCode = "jp",
                    .Country = "Japan",
                    .City = "Tokyo",
                    .Latitude = 35.68950000001,
                    .Longitude = 139.6917,
                    .TimeZone = "asia/tokyo"};
  EXPECT_TRUE(LaunchGeoIdentityChanges(stored, same).empty());
  db::ProxyGeo moved{.CountryCode = "US",
                     .City = "Ashburn",
                     .Latitude = 39.0438,
                     .Longitude = -77.4874,
                     .TimeZone = "America/New_York"};
  EXPECT_EQ(LaunchGeoIdentityChanges(stored, moved),
            (std::vector<std::string>{"国家 JP → US", "城市 Tokyo → Ashburn", "时区 Asia/Tokyo → America/New_York",
                                      "纬度 35.6895 → 39.0438", "经度 139.6917 → -77.4874"}));
  EXPECT_TRUE(LaunchGeoIdentityChanges(stored, std::nullopt).empty());
  EXPECT_TRUE(LaunchGeoIdentityChanges("nope", moved).empty());
  // An older record without details compares its country and zone alone.
  EXPECT_EQ(LaunchGeoIdentityChanges(Stored({.ip = "1.1.1.1", .country_code = "JP", .timezone = "Asia/Tokyo"}), moved),
            (std::vector<std::string>{"国家 JP → US", "时区 Asia/Tokyo → America/New_York"}));
}

TEST(LaunchIdentityTest, ExitIPAndNetwork) {
  c::Fingerprint fp;
  const db::ProxyGeo exit{.IP = "203.0.113.7"};
  struct Case {
    const char* name;
    LaunchIdentityInputs inputs;
    bool direct;
    LaunchCheckStatus want;
  };
  const Case cases[] = {
      {"first", {}, true, {"passed", "直连网络可用，首次检查出口 IP 203.0.113.7；启动成功后建立记录"}},
      {"mapped equal",
       {Stored({.ip = "::ffff:203.0.113.7"})},
       false,
       {"passed", "代理连接可用，出口 IP 203.0.113.7，与上次成功启动的出口 IP一致"}},
      {"proxy tested",
       {"", "203.0.113.7"},
       false,
       {"passed", "代理连接可用，出口 IP 203.0.113.7，与上次代理检测 IP一致"}},
      {"record without ip",
       {"{}", "198.51.100.1"},
       false,
       {"warning", "出口 IP 已变化（上次代理检测 IP）：198.51.100.1 → 203.0.113.7"}},
      {"bad record",
       {"{", "198.51.100.1"},
       false,
       {"warning", "上次启动的出口 IP 记录无效，无法确认是否发生变化；本次出口 203.0.113.7，确认启动后重新记录"}},
      {"bad ip",
       {Stored({.ip = "nope"})},
       true,
       {"warning", "上次启动的出口 IP 记录无效，无法确认是否发生变化；本次出口 203.0.113.7，确认启动后重新记录"}},
      {"changed",
       {Stored({.ip = "198.51.100.1"})},
       true,
       {"warning", "出口 IP 已变化（上次成功启动的出口 IP）：198.51.100.1 → 203.0.113.7"}},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(LaunchExitIPIdentityResult(tc.inputs, exit, tc.direct, fp), tc.want) << tc.name;

  fp.timezone.mode = "ip";
  fp.locale = {.mode = "ip", .ui_language = "langs"};
  fp.geo.mode = "ip";
  fp.webrtc.mode = "forward";
  EXPECT_EQ(LaunchIPDerivedSettings(fp),
            (std::vector<std::string>{"时区", "语言", "界面语言", "地理位置", "WebRTC 地址"}));
  const LaunchIdentityInputs moved{Stored({.ip = "198.51.100.1", .country_code = "DE"})};
  EXPECT_EQ(
      LaunchNetworkIdentityResult(moved, {.IP = "203.0.113.7", .CountryCode = "US"}, false, fp),
      (LaunchCheckStatus{"warning",
                         "出口 IP 已变化（上次成功启动的出口 IP）：198.51.100.1 → 203.0.113.7；继续启动将按新 IP "
                         "重新匹配：时区、语言、界面语言、地理位置、WebRTC 地址；出口 GEO 信息与上次成功启动不同："
                         "国家 DE → US"}));
}

TEST(LaunchIdentityTest, KernelResult) {
  const std::string stored =
      Stored({.kernel = ProfileLaunchKernelIdentity{.selected = "146", .full_version = "146.0.7680.80"}});
  EXPECT_EQ(LaunchKernelIdentityResult(stored, "146", "146.0.7680.80"),
            (LaunchCheckStatus{"passed", "Chromium 146.0.7680.80 已安装且可用"}));
  EXPECT_EQ(
      LaunchKernelIdentityResult(stored, "146", "146.0.7680.99"),
      (LaunchCheckStatus{"warning", "Chromium 146 的完整安装版本与上次成功启动不同：146.0.7680.80 → 146.0.7680.99"}));
  EXPECT_EQ(LaunchKernelIdentityResult(stored, "150", ""),
            (LaunchCheckStatus{"warning", "内核版本与上次成功启动不同：Chromium 146 → Chromium 150"}));
  EXPECT_EQ(LaunchKernelIdentityResult("garbage", "150", ""),
            (LaunchCheckStatus{"passed", "Chromium 150 已安装且可用"}));
  ProfileLaunchIdentity restore_only;
  restore_only.restore = ProfileLaunchRestoreSnapshot{.version = 1};
  restore_only.restore->fingerprint.kernel.major = 142;
  EXPECT_EQ(LaunchKernelIdentityResult(Stored(restore_only), "146", "146.0.1.2").message,
            "内核版本与上次成功启动不同：Chromium 142 → Chromium 146");
}

TEST(LaunchIdentityTest, SavedRecord) {
  base::testing::TempDir dir;
  auto opened = db::DB::Open(dir.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  db::DB& database = **opened;

  LaunchProfile profile{.id = "p1", .kernel_family = "larkspire"};
  profile.fingerprint.kernel = {.family = "larkspire", .major = 146};
  profile.fingerprint.generation.randomize_on_launch = true;
  profile.fingerprint.locale.mode = "ip";
  profile.settings.automation_controlled = true;
  profile.settings.virtual_camera = true;
  c::Fingerprint used = profile.fingerprint;
  used.locale.languages = c::Texts{"ja-JP"};
  used.noise.audio.seed = 42;

  const db::ProxyGeo exit{.IP = "::ffff:203.0.113.7", .CountryCode = "jp", .TimeZone = "Asia/Tokyo"};
  ASSERT_TRUE(SaveProfileLaunchIdentity(database, profile, exit, used, "146.0.7680.80").ok());
  auto text = database.GetSetting("larkspire_launch_identity:p1");
  ASSERT_TRUE(text.has_value());
  auto identity = DecodeProfileLaunchIdentity(*text);
  ASSERT_TRUE(identity.has_value()) << *text;
  EXPECT_EQ(identity->ip, "203.0.113.7");
  EXPECT_EQ(identity->country_code, "jp");
  EXPECT_EQ(identity->geo->country_code, "JP");
  EXPECT_EQ(identity->kernel, (ProfileLaunchKernelIdentity{"146", "146.0.7680.80"}));
  EXPECT_EQ(identity->fingerprint, SavedLaunchFingerprint(profile));
  ASSERT_TRUE(identity->effective_fingerprint);
  EXPECT_NE(identity->effective_fingerprint, identity->fingerprint);
  EXPECT_EQ(identity->locale->values.at("languages"), "ja-JP");
  EXPECT_TRUE(identity->restore->startup_random);
  EXPECT_EQ(identity->restore->settings.automation_controlled, true);
  EXPECT_FALSE(identity->restore->settings.virtual_camera);
  EXPECT_EQ(identity->restore->runtime_fingerprint, used);

  // No usable exit IP: no location at all; no used fingerprint: no effective record.
  ASSERT_TRUE(
      SaveProfileLaunchIdentity(database, profile, db::ProxyGeo{.IP = "x", .CountryCode = "JP"}, c::Fingerprint{}, "")
          .ok());
  identity = DecodeProfileLaunchIdentity(*database.GetSetting("larkspire_launch_identity:p1"));
  EXPECT_EQ(identity->ip, "");
  EXPECT_EQ(identity->country_code, "");
  EXPECT_FALSE(identity->geo);
  EXPECT_FALSE(identity->effective_fingerprint);
  EXPECT_FALSE(identity->locale);
  EXPECT_FALSE(identity->restore->runtime_fingerprint);
  EXPECT_EQ(identity->kernel->full_version, "");

  ASSERT_TRUE(database.Close().ok());
  auto err = SaveProfileLaunchIdentity(database, profile, std::nullopt, std::nullopt, "");
  EXPECT_TRUE(err.Is(ErrLaunchIdentitySave)) << err.message();
}

}  // namespace
}  // namespace wrenmoor::services
