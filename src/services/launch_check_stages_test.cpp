#include "services/launch_check_stages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/extensions.h"
#include "db/proxies.h"
#include "proxy/engine/testing/peers.h"
#include "services/launch_check_testutil.h"
#include "services/profile_launch.h"

namespace wrenmoor::services {
namespace {

namespace c = chromium;

class LaunchStagesTest : public testing::LaunchCheckFixture {
 public:
  db::Proxy SavedProxy(db::Proxy p) {
    EXPECT_TRUE(db::Proxies(*db_).CreateProxy(p).ok());
    return p;
  }
  db::Proxy ProxyRow(const std::string& id) { return **db::Proxies(*db_).GetProxy(id); }
  db::Extension SavedExtension(const std::string& name) {
    db::Extension extension{.name = name, .version = "1.0", .path = "/opt/extensions/" + name};
    EXPECT_TRUE(db::Extensions(*db_).CreateExtension(extension).ok());
    return extension;
  }
  void Assign(const std::string& profile_id, const std::vector<std::string>& extension_ids) {
    for (const auto& id : extension_ids) {
      ASSERT_TRUE(db::Extensions(*db_).AssignExtensionToProfile(profile_id, id).ok());
    }
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec(sql).ok()) << sql; }

  LaunchSnapshotDigest DigestOf(const std::string& profile_id) {
    auto snapshot = TakeProfileLaunchSnapshot(*service_, profile_id);
    EXPECT_TRUE(snapshot.has_value()) << snapshot.error().message();
    if (!snapshot.has_value()) return {};
    auto digest = ProfileLaunchSnapshotDigest(*snapshot);
    EXPECT_TRUE(digest.has_value()) << digest.error().message();
    return digest.value_or(LaunchSnapshotDigest{});
  }
};

TEST_F(LaunchStagesTest, TheDigestMovesOnlyWithWhatALaunchReads) {
  const db::Proxy upstream = SavedProxy({.Name = "first hop", .Protocol = "socks5", .Host = "10.0.0.1", .Port = 1080});
  const db::Proxy other = SavedProxy({.Name = "other hop", .Protocol = "http", .Host = "10.0.0.2", .Port = 3128});
  const db::Proxy saved = SavedProxy({.Name = "exit",
                                      .Protocol = "socks5",
                                      .Host = "10.0.0.3",
                                      .Port = 1080,
                                      .Username = "user",
                                      .Password = "secret",
                                      .UpstreamProxyID = upstream.ID});
  const db::Profile profile = Stored(Generated(), [&](db::Profile& p) { p.proxy_id = saved.ID; });
  const db::Extension a = SavedExtension("alpha");
  const db::Extension b = SavedExtension("beta");
  Assign(profile.id, {a.id, b.id});

  auto edit_proxy = [this](const std::string& id, std::function<void(db::Proxy&)> edit) {
    db::Proxy p = ProxyRow(id);
    edit(p);
    ASSERT_TRUE(db::Proxies(*db_).UpdateProxy(p).ok());
  };
  struct Case {
    std::string name;
    std::function<void()> change;
    bool moves;
  };
  const std::string where_saved = " WHERE id='" + saved.ID + "'";
  const std::vector<Case> cases = {
      {"renaming the proxy", [&] { edit_proxy(saved.ID, [](db::Proxy& p) { p.Name = "renamed"; }); }, false},
      {"a new test latency", [&] { Exec("UPDATE proxies SET latency_ms=87, last_status='ok'" + where_saved); }, false},
      {"new traffic", [&] { Exec("UPDATE proxies SET traffic_rx=1000, traffic_tx=2000" + where_saved); }, false},
      {"the host", [&] { edit_proxy(saved.ID, [](db::Proxy& p) { p.Host = "10.0.0.4"; }); }, true},
      {"the port", [&] { edit_proxy(saved.ID, [](db::Proxy& p) { p.Port = 1081; }); }, true},
      {"the user name", [&] { edit_proxy(saved.ID, [](db::Proxy& p) { p.Username = "someone"; }); }, true},
      {"the password", [&] { edit_proxy(saved.ID, [](db::Proxy& p) { p.Password = "other"; }); }, true},
      {"the options", [&] { edit_proxy(saved.ID, [](db::Proxy& p) { p.ConfigJSON = R"({"udp":true})"; }); }, true},
      {"the upstream", [&] { edit_proxy(saved.ID, [&](db::Proxy& p) { p.UpstreamProxyID = other.ID; }); }, true},
      {"the upstream's host", [&] { edit_proxy(other.ID, [](db::Proxy& p) { p.Host = "10.0.0.5"; }); }, true},
      {"the last exit IP without a launch identity",
       [&] { Exec("UPDATE proxies SET geo_ip='203.0.113.9'" + where_saved); }, true},
      {"a first successful launch", [&] { Launched(profile.id, FingerprintOf(profile.id)); }, true},
      {"the last exit IP with a launch identity",
       [&] { Exec("UPDATE proxies SET geo_ip='203.0.113.10'" + where_saved); }, false},
      {"the same extensions assigned again in the other order",
       [&] {
         ASSERT_TRUE(db::Extensions(*db_).RemoveExtensionFromProfile(profile.id, a.id).ok());
         ASSERT_TRUE(db::Extensions(*db_).RemoveExtensionFromProfile(profile.id, b.id).ok());
         Assign(profile.id, {b.id, a.id});
       },
       false},
      {"a newer extension version", [&] { Exec("UPDATE extensions SET version='1.1' WHERE id='" + a.id + "'"); }, true},
      {"a new extension path",
       [&] { Exec("UPDATE extensions SET path='/opt/extensions/beta-2' WHERE id='" + b.id + "'"); }, true},
      {"the profile's status", [&] { ASSERT_TRUE(db::Profiles(*db_).UpdateProfileStatus(profile.id, "running").ok()); },
       false},
      {"the profile's update time",
       [&] { Exec("UPDATE profiles SET updated_at=datetime('now', '+1 day') WHERE id='" + profile.id + "'"); }, false},
      {"the cookies", [&] { Exec("UPDATE profiles SET cookies='a=b' WHERE id='" + profile.id + "'"); }, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const LaunchSnapshotDigest before = DigestOf(profile.id);
    EXPECT_EQ(DigestOf(profile.id), before);
    tc.change();
    EXPECT_EQ(DigestOf(profile.id) != before, tc.moves);
  }
}

TEST_F(LaunchStagesTest, ASnapshotThatCannotBeTakenBlocksTheCheck) {
  struct Case {
    std::string name;
    std::function<void(const db::Profile&)> break_it;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a node removed from its subscription",
       [&](const db::Profile& p) { Exec("UPDATE proxies SET subscription_missing=1 WHERE id='" + *p.proxy_id + "'"); },
       "关联节点已从订阅移除，请选择其他代理"},
      {"corrupt camera settings",
       [&](const db::Profile&) { ASSERT_TRUE(db_->SetSetting(kCameraRuntimeSettingsKey, "[").ok()); },
       "虚拟摄像头运行时设置已损坏，请重新保存"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(db_->SetSetting(kCameraRuntimeSettingsKey, "").ok());
    const db::Proxy proxy = SavedProxy({.Name = "p", .Protocol = "socks5", .Host = "127.0.0.1", .Port = 9});
    const db::Profile profile = Stored(Generated(), [&](db::Profile& p) { p.proxy_id = proxy.ID; });
    tc.break_it(profile);
    const ProfileLaunchCheck view = Checked(profile.id);
    EXPECT_EQ(view.status, "blocked");
    EXPECT_EQ(view.restore_fingerprint_reason, "请先修复阻止启动的异常并重新检测");
    EXPECT_FALSE(view.can_restore_fingerprint);
    EXPECT_EQ(Statuses(view),
              (std::vector<std::string>{"error", "skipped", "skipped", "skipped", "skipped", "skipped"}));
    ASSERT_EQ(view.checks.size(), 6u);
    EXPECT_EQ(view.checks[0].message, tc.error);
    EXPECT_EQ(view.checks[1].message, "请先修复环境配置");
    EXPECT_EQ(view.checks[2].message, "请先修复环境配置");
    for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(view.checks[i].message, "请先修复前面的异常");
  }
  EXPECT_TRUE(trace_.Requests().empty());
}

TEST_F(LaunchStagesTest, AProxyChainIsNeverProbed) {
  struct Case {
    std::string name;
    std::string timezone;
    std::string job;
    std::vector<std::string> statuses;
    std::string network;
  };
  const std::vector<Case> cases = {
      {"time zone from the exit IP",
       R"({"mode":"ip"})",
       "blocked",
       {"passed", "passed", "passed", "error", "skipped", "skipped"},
       "代理链暂不支持基于出口 IP 的地区解析，请改用自定义地区设置"},
      {"a custom time zone",
       R"({"mode":"custom","value":"Europe/London"})",
       "ready",
       {"passed", "passed", "passed", "warning", "skipped", "passed"},
       "代理链连接暂未检测，请确认链路配置后继续"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c::Fingerprint fp = Generated();
    fp.timezone = *jsonutil::Decode<c::Timezone>(tc.timezone);
    const db::Profile profile = Stored(fp, [](db::Profile& p) {
      p.kernel_settings.json = R"({"proxy_chain":[{"scheme":"socks5","host":"127.0.0.1","port":9}]})";
    });
    const ProfileLaunchCheck view = Checked(profile.id);
    EXPECT_EQ(view.status, tc.job) << Messages(view);
    EXPECT_EQ(Statuses(view), tc.statuses) << Messages(view);
    ASSERT_EQ(view.checks.size(), 6u);
    EXPECT_EQ(view.checks[3].message, tc.network);
  }
  EXPECT_TRUE(trace_.Requests().empty());
}

TEST_F(LaunchStagesTest, TheExitIsProbedDirectlyOrThroughTheSavedProxy) {
  proxy::engine::testing::Peer microsocks;
  const std::uint16_t port = proxy::engine::testing::FreePort();
  std::string error;
  ASSERT_TRUE(microsocks.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, port, &error)) << error;
  const db::Proxy socks = SavedProxy({.Name = "microsocks", .Protocol = "socks5", .Host = "127.0.0.1", .Port = port});

  InstallGeoLite();
  struct Case {
    std::string name;
    std::optional<std::string> proxy_id;
    bool randomise;
    std::vector<std::string> statuses;
    std::string network;
    std::string locale = "地区设置可用，未发现出口匹配异常";
    std::optional<std::string> timezone = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"direct",
       std::nullopt,
       false,
       {"passed", "passed", "passed", "passed", "passed", "passed"},
       "直连网络可用，首次检查出口 IP 81.2.69.160；启动成功后建立记录"},
      {"through microsocks",
       socks.ID,
       false,
       {"passed", "passed", "passed", "passed", "passed", "passed"},
       "代理连接可用，首次检查出口 IP 81.2.69.160；启动成功后建立记录"},
      {"a fingerprint re-rolled at every launch only warns",
       std::nullopt,
       true,
       {"passed", "passed", "warning", "passed", "passed", "passed"},
       "直连网络可用，首次检查出口 IP 81.2.69.160；启动成功后建立记录"},
      {"a custom time zone away from the exit's",
       std::nullopt,
       false,
       {"passed", "passed", "passed", "passed", "warning", "passed"},
       "直连网络可用，首次检查出口 IP 81.2.69.160；启动成功后建立记录",
       "自定义时区与出口 IP 时区不一致",
       R"({"mode":"custom","value":"Asia/Tokyo"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::size_t requests = trace_.Requests().size();
    c::Fingerprint fp = Generated();
    if (tc.randomise) fp.generation.randomize_on_launch = true;
    if (tc.timezone) fp.timezone = *jsonutil::Decode<c::Timezone>(*tc.timezone);
    const db::Profile profile = Stored(fp, [&](db::Profile& p) { p.proxy_id = tc.proxy_id; });
    const ProfileLaunchCheck view = Checked(profile.id);
    EXPECT_EQ(view.status, "ready") << Messages(view);
    EXPECT_EQ(Statuses(view), tc.statuses) << Messages(view);
    ASSERT_EQ(view.checks.size(), 6u);
    EXPECT_EQ(view.checks[3].message, tc.network);
    EXPECT_EQ(view.checks[4].message, tc.locale);
    EXPECT_EQ(view.warning_count, tc.randomise || tc.timezone ? 1 : 0);
    EXPECT_GT(trace_.Requests().size(), requests);
  }
}

TEST_F(LaunchStagesTest, TheNetworkStageReportsAFailedProbe) {
  const std::string secret = "s3cret-pass";
  MakeService(
      [&](const base::Context::Ptr&, const std::optional<c::ProxyEndpoint>& endpoint) -> base::Result<db::ProxyGeo> {
        if (!endpoint) return db::ProxyGeo{.IP = "not an address"};
        return base::Fail(base::Error::New("socks5://agent:" + secret + "@127.0.0.1:9 refused the password " + secret));
      });
  const db::Proxy proxy = SavedProxy(
      {.Name = "p", .Protocol = "socks5", .Host = "127.0.0.1", .Port = 9, .Username = "agent", .Password = secret});
  struct Case {
    std::string name;
    bool proxied;
    std::string timezone;
    std::string status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a refusal", true, R"({"mode":"custom","value":"Europe/London"})", "warning",
       "未能验证网络出口，请检查连接后决定是否继续：[代理地址已隐藏]@127.0.0.1:9 refused the password [已隐藏]"},
      {"a refusal with the time zone from the exit", true, R"({"mode":"ip"})", "error",
       "无法解析出口 IP，当前基于 IP 的设置无法启动：[代理地址已隐藏]@127.0.0.1:9 refused the password "
       "[已隐藏]"},
      {"no usable exit IP", false, R"({"mode":"custom","value":"Europe/London"})", "warning",
       "未获得有效出口 IP，无法核对地区匹配"},
      {"no usable exit IP with the time zone from the exit", false, R"({"mode":"ip"})", "error",
       "没有获得有效出口 IP，当前基于 IP 的设置无法启动"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c::Fingerprint fp = Generated();
    fp.timezone = *jsonutil::Decode<c::Timezone>(tc.timezone);
    const db::Profile profile = Stored(fp, [&](db::Profile& p) {
      if (tc.proxied) p.proxy_id = proxy.ID;
    });
    const ProfileLaunchCheck view = Checked(profile.id);
    ASSERT_EQ(view.checks.size(), 6u);
    EXPECT_EQ(view.checks[3].status, tc.status) << Messages(view);
    EXPECT_EQ(view.checks[3].message, tc.message);
    EXPECT_EQ(view.status, tc.status == "error" ? "blocked" : "ready") << Messages(view);
  }
}

TEST_F(LaunchStagesTest, TheLocaleStageTakesItsValuesFromTheExit) {
  const db::ProxyGeo london = testing::LondonExit();
  db::ProxyGeo exit = london;
  MakeService([&](const base::Context::Ptr&, const std::optional<c::ProxyEndpoint>&) -> base::Result<db::ProxyGeo> {
    return exit;
  });
  // Stored with the values of an earlier exit in Tokyo; the last launch ran
  // with London's, so a stage that kept the stored values would warn.
  c::Fingerprint stored = Generated();
  stored.timezone = {.mode = "ip", .value = "Asia/Tokyo"};
  stored.locale = {.mode = "ip", .languages = c::Texts{"ja-JP", "ja"}, .accept_language = ""};
  stored.geo = {.mode = "ip", .position = c::Coordinates{35.68, 139.69, 100}};
  stored.webrtc = {.mode = "proxy", .address = "203.0.113.1"};
  c::Fingerprint ran = stored;
  ASSERT_TRUE(ApplyLarkspireResolvedIP(ran, london).ok());

  struct Case {
    std::string name;
    std::function<void(db::ProxyGeo&)> exit;
    std::function<void(c::Fingerprint&)> fingerprint;
    std::string status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an exit with every value", [](db::ProxyGeo&) {}, [](c::Fingerprint&) {}, "passed",
       "地区设置可用，未发现出口匹配异常"},
      {"an exit without coordinates",
       [](db::ProxyGeo& g) {
         g.HasLatitude = false;
         g.HasLongitude = false;
       },
       [](c::Fingerprint&) {}, "error", "未能查询出口 IP 经纬度，请在设置中安装 GeoLite2 数据库或使用自定义位置"},
      {"an exit with a time zone and only a latitude", [](db::ProxyGeo& g) { g.HasLongitude = false; },
       [](c::Fingerprint&) {}, "error", "未能查询出口 IP 经纬度，请在设置中安装 GeoLite2 数据库或使用自定义位置"},
      {"coordinates without a time zone for a custom one", [](db::ProxyGeo& g) { g.TimeZone.clear(); },
       [](c::Fingerprint& fp) { fp.timezone = {.mode = "custom", .value = "Europe/London"}; }, "warning",
       "未获得出口 IP 时区，无法核对自定义时区"},
      {"an exit without a time zone", [](db::ProxyGeo& g) { g.TimeZone.clear(); }, [](c::Fingerprint&) {}, "error",
       "未能查询出口 IP 时区，请在设置中安装 GeoLite2 数据库或使用自定义时区"},
      {"an exit without a country", [](db::ProxyGeo& g) { g.CountryCode.clear(); }, [](c::Fingerprint&) {}, "error",
       "未能查询出口 IP 国家，请使用自定义语言或安装 GeoLite2 数据库"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    exit = london;
    tc.exit(exit);
    c::Fingerprint fp = stored;
    tc.fingerprint(fp);
    c::Fingerprint used = ran;
    tc.fingerprint(used);
    const db::Profile profile = Stored(fp);
    Launched(profile.id, used);
    const ProfileLaunchCheck view = Checked(profile.id);
    ASSERT_EQ(view.checks.size(), 6u);
    EXPECT_EQ(view.checks[4].status, tc.status) << Messages(view);
    EXPECT_EQ(view.checks[4].message, tc.message);
    const bool blocked = tc.status == "error";
    EXPECT_EQ(view.status, blocked ? "blocked" : "ready") << Messages(view);
    EXPECT_EQ(view.checks[5].status, blocked ? "skipped" : "passed") << Messages(view);
  }
}

}  // namespace
}  // namespace wrenmoor::services
