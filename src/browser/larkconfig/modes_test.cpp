#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "browser/larkconfig/config.h"
#include "browser/larkconfig/internal.h"

namespace wrenmoor::browser::larkconfig {
namespace {

using ::testing::HasSubstr;

Input WithFingerprint(Json fp) {
  Input in;
  in.id = "ab12";
  in.profile_dir = "/tmp/wrenmoor-larkconfig-test/modes";
  in.fingerprint = std::move(fp);
  in.now = [] { return base::Time::Unix(1700000000); };
  return in;
}

base::Result<Config> BuildFp(Json fp) { return Build(WithFingerprint(std::move(fp))); }
std::string ErrorOf(Json fp) {
  auto built = BuildFp(std::move(fp));
  return built ? std::string() : built.error().message();
}

TEST(ModesTest, ValidatesAndNormalisesModes) {
  EXPECT_EQ(ErrorOf(Json{{"langs_mode", "REAL"}}), "");
  EXPECT_EQ(ErrorOf(Json{{"webrtc", "teleport"}}),
            "invalid Larkspire configuration: 不支持的 webrtc 模式 \"teleport\"");
  auto built = BuildFp(Json{{"langs_mode", " Real "}, {"hardware_concurrency_mode", "real"}});
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->static_config.contains("Langs"));
  EXPECT_FALSE(built->extended.contains("AcceptLang"));
  EXPECT_FALSE(built->static_config.contains("HardwareConcurrency"));
}

TEST(ModesTest, TimeZonesAndPositions) {
  struct Case {
    Json fp;
    std::string zone;  // expected TimeZone, or the error's sentence
    bool ok;
  } cases[] = {
      {{{"timezone", "Europe/Berlin"}}, "Europe/Berlin", true},
      {{{"timezone", "CET"}, {"timezone_value", "Asia/Tokyo"}}, "Asia/Tokyo", true},
      {{{"timezone", "UTC"}}, "UTC", true},
      {{{"timezone", "GMT"}}, "GMT", true},
      {{{"timezone", "Mars/Olympus"}}, "时区必须是有效 IANA 时区", false},
      {{{"timezone", "../../../etc/passwd"}}, "时区必须是有效 IANA 时区", false},
      {{{"timezone", "Europe/../../../../etc/passwd"}}, "时区必须是有效 IANA 时区", false},
      {{{"timezone_mode", "ip"}}, "尚未获得所选模式的时区，请检查出口 IP 查询结果", false},
      {{{"timezone_mode", "real"}, {"timezone", "Nope/Nope"}}, "", true},
  };
  for (const auto& c : cases) {
    auto built = BuildFp(c.fp);
    ASSERT_EQ(bool(built), c.ok) << c.fp.dump();
    if (!c.ok) {
      EXPECT_THAT(built.error().message(), HasSubstr(c.zone));
    } else if (!c.zone.empty()) {
      EXPECT_EQ(built->extended["TimeZone"], c.zone);
      EXPECT_EQ(built->dynamic["TimeZone"], c.zone);
      EXPECT_FALSE(built->static_config.contains("TimeZone"));
    }
  }
  struct Geo {
    std::string position;
    std::string error;
  } positions[] = {{"91,0,10", "地理位置超出有效范围"},
                   {"1,2", "地理位置需要纬度、经度和精度三个数值"},
                   {"NaN,0,1", "地理位置必须是有限数字"},
                   {"1,2,5000", ""},
                   {"1,2,5000.1", "地理位置超出有效范围"}};
  for (const auto& g : positions) {
    auto built = BuildFp(Json{{"geoposition", g.position}});
    if (g.error.empty()) {
      ASSERT_TRUE(built) << g.position;
      EXPECT_EQ(built->dynamic["Geoposition"], g.position);
      EXPECT_FALSE(built->static_config.contains("Geoposition"));
    } else {
      ASSERT_FALSE(built) << g.position;
      EXPECT_THAT(built.error().message(), HasSubstr(g.error));
    }
  }
  auto blocked = BuildFp(Json{{"geolocation", "block"}});
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->static_config["GeolocationSetting"], "block");
}

TEST(ModesTest, Resolutions) {
  auto built = BuildFp(Json{{"resolution", "custom"}, {"resolution_value", "1920x1080"}, {"platform", "Win32"}});
  ASSERT_TRUE(built) << built.error().message();
  const Json& cl = built->static_config["command_line"];
  EXPECT_EQ(built->extended["ScreenSize"], "1920,1080");
  EXPECT_EQ(cl["window-size"], "1920,1080");
  EXPECT_EQ(cl["ash-host-window-bounds"], "1920x1080");
  EXPECT_EQ(cl["force-device-scale-factor"], "1");
  for (const char* bad : {"0x1080", "10000x10"}) {
    EXPECT_THAT(ErrorOf(Json{{"resolution", "custom"}, {"resolution_value", bad}}),
                HasSubstr("分辨率宽高必须是 1 到 9999 的正整数"));
  }
  built =
      BuildFp(Json{{"resolution", "preset"}, {"sys_resolution", "2560×1440"}, {"dpr", 2}, {"platform", "MacIntel"}});
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->extended["ScreenSize"], "5120,2880");
  EXPECT_EQ(built->static_config["command_line"]["force-device-scale-factor"], "2");
  EXPECT_FALSE(built->static_config["command_line"].contains("window-size"));
  EXPECT_THAT(ErrorOf(Json{{"resolution", "preset"}, {"sys_resolution", "1x1"}, {"dpr", 9}}),
              HasSubstr("设备像素比必须在 0 到 8 之间"));
}

TEST(ModesTest, MobileWindows) {
  const Json mobile{{"platform", "iPhone"},
                    {"kernel_version", "150"},
                    {"resolution", "preset"},
                    {"resolution_value", "1170x2532"},
                    {"dpr", 3},
                    {"user_agent", ""}};
  auto built = BuildFp(mobile);
  ASSERT_TRUE(built) << built.error().message();
  const Json& cl = built->static_config["command_line"];
  EXPECT_EQ(built->static_config["MaxTouchPoints"], 5);
  EXPECT_EQ(built->static_config["MobileModeFixedResolution"], "390,1014");
  EXPECT_EQ(cl["window-size"], "390,1014");
  EXPECT_FALSE(cl.contains("force-device-scale-factor"));
  EXPECT_EQ(built->static_config["DevtoolsPreferences"]["emulation.deviceWidth"], "390");
  EXPECT_EQ(built->static_config["DevtoolsPreferences"]["emulation.deviceUserAgent"], "\"\"");
  EXPECT_EQ(built->extended["Vendor"], "Apple Computer, Inc.");

  Input in = WithFingerprint(mobile);
  in.advanced = Json{{"newMobileMode", false}};
  built = Build(in);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->static_config["command_line"]["window-size"], "780,780");
  EXPECT_EQ(built->static_config["command_line"]["force-device-scale-factor"], "3");

  Json android = mobile;
  android["platform"] = "Linux armv81";
  android["kernel_version"] = "150";
  android["network_information_type"] = "wifi";
  android["gyroscope"] = "noise";
  in = WithFingerprint(android);
  in.kernel_release_date = 20260702;
  built = Build(in);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->static_config["NetworkInformation"], (Json{{"enabled", true}, {"type", "wifi"}}));
  EXPECT_EQ(built->static_config["command_line"]["enable-blink-features"], "NetworkInformation,NetInfoDownlinkMax");
  const Json& alpha = built->static_config["deviceorientationdata"]["alpha"];
  ASSERT_TRUE(alpha.is_array());
  EXPECT_LE(alpha[0].get<double>(), alpha[1].get<double>());
  EXPECT_GE(alpha[0].get<double>(), 0);
  EXPECT_LE(alpha[1].get<double>(), 360);

  EXPECT_THAT(ErrorOf(Json{{"platform", "iPhone"}}), HasSubstr("移动设备缺少有效分辨率，请重新生成指纹"));
  auto ipad = BuildFp(Json{{"platform", "iPad"}});
  ASSERT_TRUE(ipad);
  EXPECT_EQ(ipad->static_config["MaxTouchPoints"], 0);
}

TEST(ModesTest, DeviceNamesMediaAndFonts) {
  auto built = BuildFp(Json{{"device_name_mode", "ua"}});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->static_config["DeviceName"], "DESKTOP-AB12");
  EXPECT_EQ(built->static_config["ProductType"], "DESKTOP-AB12");
  built = BuildFp(Json{{"device_name_mode", "custom"}, {"device_name", "DESKTOP-7"}});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->static_config["ProductType"], "DESK-7");

  EXPECT_THAT(ErrorOf(Json{{"media_devices_mode", "custom"}, {"platform", "Win32"}}),
              HasSubstr("自定义媒体数量需要已有设备掩码"));
  built = BuildFp(Json{{"noise_media_devices", false}});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->static_config["MediaDevices"], Json::array());

  built = BuildFp(Json{{"font", "custom"}, {"fonts", {"Arial", "Roboto"}}, {"platform", "Win32"}});
  ASSERT_TRUE(built);
  const Json& disabled = built->static_config["DisabledFonts"];
  EXPECT_EQ(disabled.size(), 852u);
  EXPECT_EQ(disabled[0], "Segoe UI");
  const Json& fake = built->static_config["Fakefonts"];
  EXPECT_EQ(fake.size(), 56u);
  built = BuildFp(Json{{"font", "custom"}, {"fake_fonts", Json::object()}});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->static_config["Fakefonts"], Json::object());
}

TEST(ModesTest, FontDocumentIsTheCatalogPlusRealNames) {
  auto doc = jsonutil::Parse(FontListDocument());
  ASSERT_TRUE(doc);
  const Json& all = (*doc)["all"];
  ASSERT_EQ(all.size(), 854u);
  const std::vector<std::string> leading{"Roboto", "Google Sans", "sans-serif"};
  EXPECT_EQ(all[0], "Roboto");
  EXPECT_EQ(all[4], "Google Sans");
  EXPECT_EQ(all[12], "fantasy");
  std::set<std::string> names(all.begin(), all.end());
  EXPECT_EQ(names.size(), 854u);
  std::set<std::string> catalog;
  for (const char* key : {"win32", "darwin", "linux", "mobile"}) {
    for (const auto& n : (*doc)[key]) {
      catalog.insert(n.get<std::string>());
      EXPECT_TRUE(names.contains(n.get<std::string>())) << n;
    }
  }
  EXPECT_EQ(catalog.size(), 375u);
  EXPECT_EQ((*doc)["win32"].size(), 56u);
  EXPECT_EQ((*doc)["darwin"].size(), 158u);
  EXPECT_EQ((*doc)["linux"].size(), 176u);
  EXPECT_EQ((*doc)["mobile"].size(), 12u);
}

TEST(ModesTest, WebRTC) {
  auto built = BuildFp(Json{{"webrtc", "proxy"}});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->dynamic["DisableWebRTC"], true);
  EXPECT_EQ(built->extended["DisableWebRTC"], false);
  built = BuildFp(Json{{"webrtc", "replace"}, {"webrtc_address", "2001:db8:0:0::1"}});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->dynamic["WebRTCAddress"], "2001:db8::1");
  EXPECT_THAT(ErrorOf(Json{{"webrtc", "forward"}, {"webrtc_stun", ""}, {"webrtc_turn", "t"}}),
              HasSubstr("WebRTC 转发需要 STUN/TURN 中继配置"));
  EXPECT_THAT(ErrorOf(Json{{"webrtc", "proxy"}, {"webrtc_local_address", "nope"}}), HasSubstr("WebRTC 本地地址无效"));

  struct Case {
    std::string mode;
    std::int64_t release;
    bool port;
    bool socks_udp;
  } cases[] = {{"disable_udp", 20260422, true, true},
               {"disable_udp", 20260421, true, false},
               {"disable_udp", 20260422, false, false},
               {"Proxy_UDP", 20260422, true, true}};
  for (const auto& c : cases) {
    Input in = WithFingerprint(Json{{"webrtc", c.mode}, {"kernel_version", "145"}});
    in.kernel_release_date = c.release;
    in.proxy = Json{{"proxy_type", "socks5h"}, {"host", "1.2.3.4"}, {"username", "u"}};
    if (c.port) in.proxy["port"] = 1080;
    built = Build(in);
    if (!c.port) {
      // The chain itself refuses a proxy without a port.
      ASSERT_FALSE(built);
      continue;
    }
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->static_config.contains("WebRTCSocks5UdpProxy"), c.socks_udp) << c.mode << c.release;
    EXPECT_EQ(built->static_config["command_line"].contains("webrtc-ip-handling-policy"), !c.socks_udp);
    if (c.socks_udp) {
      EXPECT_EQ(built->static_config["WebRTCSocks5UdpProxy"],
                (Json{{"host", "1.2.3.4"}, {"port", "1080"}, {"account", "u"}, {"password", ""}}));
    }
  }
}

TEST(UserAgentTest, ChecksAndMetadata) {
  const std::string win =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/150.0.7000.1 Safari/537.36";
  const std::string iphone =
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1";
  struct Case {
    Json fp;
    std::string error;  // empty when it passes
  } cases[] = {
      {{{"user_agent", win}, {"kernel_version", "150"}, {"platform", "Win32"}}, ""},
      {{{"user_agent", win + " Chrome/149.0.1"}, {"kernel_version", "150"}, {"platform", "Win32"}},
       "User-Agent 的 Chrome/CriOS 主版本必须与内核版本一致"},
      {{{"user_agent", win}, {"kernel_version", "0150"}}, "请选择有效的 Larkspire 内核版本"},
      {{{"user_agent", iphone}, {"kernel_version", "150"}, {"platform", "iPhone"}, {"resolution_value", "390x844"}},
       ""},
      {{{"user_agent", iphone}, {"kernel_version", "150"}, {"platform", "Win32"}},
       "User-Agent 缺少 Chrome/CriOS 版本且不是有效的 iOS Safari UA"},
      {{{"user_agent", win}, {"kernel_version", "150"}, {"platform", "Win32"}, {"client_hints", "{\"mobile\": true}"}},
       "Client Hints 移动设备标记与 User-Agent 不一致，请重新生成指纹"},
      {{{"user_agent", win}, {"kernel_version", "150"}, {"platform", "Win32"}, {"client_hints", "[1]"}},
       "Client Hints 不是有效 JSON 对象"},
      {{{"user_agent", win}, {"kernel_version", "150"}, {"platform", "MacIntel"}},
       "操作系统选择与 User-Agent 不一致，请重新生成指纹"},
      {{{"user_agent", win},
        {"kernel_version", "150"},
        {"platform", "Win32"},
        {"client_hints", {{"ua_full_version", "151.0"}}}},
       "Client Hints 版本与内核不一致"},
  };
  for (const auto& c : cases) {
    auto built = BuildFp(c.fp);
    if (c.error.empty()) {
      ASSERT_TRUE(built) << c.fp.dump() << built.error().message();
    } else {
      ASSERT_FALSE(built) << c.fp.dump();
      EXPECT_THAT(built.error().message(), HasSubstr(c.error));
    }
  }
  auto built = BuildFp(Json{{"user_agent", win}, {"kernel_version", "150"}, {"platform", "Win32"}});
  ASSERT_TRUE(built);
  EXPECT_EQ(
      built->static_config["UserAgentMetadata"],
      (Json{{"platform", "Windows"}, {"platformVersion", ""}, {"architecture", ""}, {"model", ""}, {"mobile", false}}));
  EXPECT_THAT(built->args, ::testing::Contains("--user-agent=" + win));
  built = BuildFp(Json{{"user_agent", iphone},
                       {"kernel_version", "150"},
                       {"platform", "iPhone"},
                       {"resolution_value", "390x844"},
                       {"client_hints", {{"ua_full_version", "17.4"}}}});
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->static_config["UserAgentMetadata"]["platformVersion"], "17.4.0");
  EXPECT_FALSE(built->static_config["UserAgentMetadata"].contains("uaFullVersion"));
  EXPECT_EQ(built->static_config["UserAgentMetadata"]["mobile"], true);
}

TEST(UserAgentTest, SpeechVoices) {
  struct Case {
    std::string lang;
    std::string voice;  // empty: none marked
  } cases[] = {{"en", "Fiona"}, {"en-NZ", "Alex"}, {"zh", "Mei-Jia"}, {"es-419", "Diego"}, {"xx", ""}};
  for (const auto& c : cases) {
    auto voices = SelectSpeechVoices(c.lang);
    ASSERT_TRUE(voices);
    ASSERT_EQ(voices->size(), 67u);
    std::vector<std::string> marked;
    for (const auto& v : *voices) {
      EXPECT_EQ(v["default"], v["localService"]);
      if (v["default"].get<bool>()) marked.push_back(v["name"]);
    }
    EXPECT_EQ(marked, c.voice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.voice}) << c.lang;
  }
  auto built = BuildFp(Json{{"langs", "zh-CN,zh"}, {"langs_mode", "real"}});
  ASSERT_TRUE(built);
  for (const auto& v : built->static_config["TTSEngines"]) EXPECT_EQ(v["default"], false);
  built = BuildFp(Json{{"noise_speech_voices", false}});
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->static_config.contains("TTSEngines"));
  built = BuildFp(Json::object());
  ASSERT_TRUE(built);
  for (const auto& v : built->static_config["TTSEngines"]) EXPECT_EQ(v["default"], false);
}

}  // namespace
}  // namespace wrenmoor::browser::larkconfig
