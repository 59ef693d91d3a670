// The kernel launch of a profile on a runtime that records what it is asked
// to start: what the kernel is handed, the status and markers afterwards,
// the exit-IP values from a loopback trace server and a test GeoLite
// database, and the refusals.
#include "services/profile_launch.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "db/extensions.h"
#include "db/profiles.h"
#include "db/proxies.h"
#include "services/launch_identity.h"
#include "services/pending_markers.h"
#include "services/profile_launch_testutil.h"
#include "services/services_testutil.h"

namespace wrenmoor::services {
namespace {

namespace c = chromium;
namespace fs = std::filesystem;

std::string Key(std::string_view prefix, const std::string& id) { return std::string(prefix) + id; }

// The settings rows other than the runtime records, which the launch
// writes before anything else.
std::map<std::string, std::string> RowsBesideRuntime(db::DB& database) {
  auto rows = testing::SettingsRows(database);
  std::erase_if(rows, [](const auto& row) { return row.first.starts_with("larkspire_runtime"); });
  return rows;
}

db::ProxyGeo London() {
  db::ProxyGeo g;
  g.IP = "81.2.69.160";
  g.CountryCode = "GB";
  g.Country = "United Kingdom";
  g.TimeZone = "Europe/London";
  g.Latitude = 51.5142004;
  g.Longitude = -0.0931;
  g.HasLatitude = g.HasLongitude = true;
  return g;
}

TEST(ApplyLarkspireResolvedIP, FillsTheIPModesAndRefusesWhatTheyLack) {
  const std::string no_ip = "没有可用的 Larkspire 出口 IP";
  const std::string no_zone = "未能查询出口 IP 时区，请在设置中安装 GeoLite2 数据库或使用自定义时区";
  const std::string no_country = "未能查询出口 IP 国家，请使用自定义语言或安装 GeoLite2 数据库";
  const std::string no_position = "未能查询出口 IP 经纬度，请在设置中安装 GeoLite2 数据库或使用自定义位置";
  struct Case {
    std::string name;
    std::function<void(c::Fingerprint&)> modes;
    std::function<void(db::ProxyGeo&)> location;
    std::string error;
  };
  auto zone = [](c::Fingerprint& f) { f.timezone.mode = "ip"; };
  auto locale = [](c::Fingerprint& f) { f.locale.mode = "ip"; };
  auto position = [](c::Fingerprint& f) { f.geo.mode = "ip"; };
  auto keep = [](db::ProxyGeo&) {};
  const Case cases[] = {
      {"no IP", zone, [](db::ProxyGeo& g) { g.IP = ""; }, no_ip},
      {"IP that does not parse", [](c::Fingerprint&) {}, [](db::ProxyGeo& g) { g.IP = "81.2.69"; }, no_ip},
      {"time zone missing", zone, [](db::ProxyGeo& g) { g.TimeZone = ""; }, no_zone},
      {"country missing", locale, [](db::ProxyGeo& g) { g.CountryCode = ""; }, no_country},
      // Coordinates without a time zone are a position; a time zone without
      // coordinates is not.
      {"coordinates without a time zone", position, [](db::ProxyGeo& g) { g.TimeZone = ""; }, ""},
      {"time zone without coordinates", position,
       [](db::ProxyGeo& g) {
         g.HasLatitude = g.HasLongitude = false;
         g.Latitude = g.Longitude = 0;
       },
       no_position},
      {"latitude alone", position, [](db::ProxyGeo& g) { g.HasLongitude = false; }, no_position},
      {"every mode",
       [&](c::Fingerprint& f) {
         zone(f);
         locale(f);
         position(f);
         f.webrtc.mode = "proxy";
       },
       keep, ""},
  };
  for (const auto& tc : cases) {
    c::Fingerprint fp;
    fp.locale.accept_language = "de-DE";
    tc.modes(fp);
    const c::Fingerprint before = fp;
    db::ProxyGeo location = London();
    tc.location(location);
    auto err = ApplyLarkspireResolvedIP(fp, location);
    EXPECT_EQ(err.message(), tc.error) << tc.name;
    if (!tc.error.empty()) continue;
    if (fp.timezone.mode) {
      EXPECT_EQ(fp.timezone.value, "Europe/London") << tc.name;
    }
    if (fp.geo.mode) {
      EXPECT_EQ(fp.geo.position, (c::Coordinates{51.5142, -0.0931, 100})) << tc.name;
    }
    if (fp.locale.mode) {
      EXPECT_EQ(fp.locale.languages, (std::vector<std::string>{"en-GB", "en"})) << tc.name;
      EXPECT_EQ(fp.locale.accept_language, "") << tc.name;
    } else {
      EXPECT_EQ(fp.locale, before.locale) << tc.name;
    }
    if (fp.webrtc.mode) {
      EXPECT_EQ(fp.webrtc.address, "81.2.69.160") << tc.name;
    }
  }
  c::Fingerprint fp;
  EXPECT_EQ(ApplyLarkspireResolvedIP(fp, std::nullopt).message(), no_ip);
  // A country without a locale of its own speaks American English; a
  // section in another mode keeps its values.
  fp.locale.mode = "ip";
  fp.timezone = {.mode = "custom", .value = "Asia/Tokyo"};
  db::ProxyGeo elsewhere{.IP = "2001:db8::1", .CountryCode = "ZZ"};
  ASSERT_TRUE(ApplyLarkspireResolvedIP(fp, elsewhere).ok());
  EXPECT_EQ(fp.locale.languages, (std::vector<std::string>{"en-US", "en"}));
  EXPECT_EQ(fp.timezone.value, "Asia/Tokyo");
  EXPECT_FALSE(fp.webrtc.address);
}

using testing::ExitNetwork;
using testing::ProfileEdit;
using testing::StoredProfile;
using testing::StoredStatus;

class ProfileLaunchTest : public testing::ServiceTest {
 protected:
  void ExitIP(std::string ip) { network_.ExitIP(std::move(ip)); }
  db::Profile Created(const ProfileEdit& edit = {}) { return StoredProfile(*service_, *db_, 156, edit); }
  std::string Status(const std::string& id) { return StoredStatus(*db_, id); }
  std::string Setting(const std::string& key) { return db_->GetSetting(key).value_or("<error>"); }
  base::Error LaunchChecked(const db::Profile& profile, const std::optional<db::ProxyGeo>& location,
                            std::span<const std::string> camera_paths = {}) {
    KernelLock lock(*service_);
    return service_->launcher()->LaunchCheckedLocked(profile, location, camera_paths);
  }
  const browser::LarkspireLaunchOptions& Last() {
    started_ = runtime_->Started();
    EXPECT_FALSE(started_.empty());
    if (started_.empty()) started_.emplace_back();
    return started_.back();
  }

  ExitNetwork network_{data_};
  std::vector<browser::LarkspireLaunchOptions> started_;
};

TEST_F(ProfileLaunchTest, HandsTheKernelItsPayloadAndCommitsTheMarkers) {
  db::Proxy saved{.Name = "socks", .Protocol = "socks5", .Host = "127.0.0.1", .Port = 1080};
  ASSERT_TRUE(db::Proxies(*db_).CreateProxy(saved).ok());
  db::Profile profile = Created([&](c::Fingerprint&, db::Profile& p) {
    p.proxy_id = saved.ID;
    p.cookies = R"([{"name":"a","value":"1","domain":".example.com","path":"/"}])";
    p.open_urls = std::vector<std::string>{" https://example.com/ ", "", "https://example.org/"};
    p.launch_args = std::vector<std::string>{"--lang=de"};
  });
  ASSERT_TRUE(
      db_->SetSetting(Key(kTabsPendingKeyPrefix, profile.id),
                      LarkspireTabsDigest(std::vector<std::string>{"https://example.com/", "https://example.org/"}))
          .ok());
  ASSERT_TRUE(service_->LaunchProfile(profile.id).ok());
  const auto& options = Last();
  EXPECT_EQ(options.profile_id, profile.id);
  EXPECT_EQ(options.profile_dir, LarkspireProfileDirectory(data_.string(), profile.id));
  EXPECT_FALSE(options.user_id.empty());
  EXPECT_EQ(options.session_id.size(), 36u);
  EXPECT_EQ(options.proxy_id, saved.ID);
  ASSERT_TRUE(options.proxy);
  EXPECT_EQ(options.proxy->port, 1080);
  EXPECT_EQ(options.kernel_version, "156");
  EXPECT_EQ(options.cookies, profile.cookies);
  EXPECT_FALSE(options.replace_cookies);
  EXPECT_EQ(options.open_urls, (std::vector<std::string>{"https://example.com/", "https://example.org/"}));
  EXPECT_TRUE(options.replace_tabs);
  EXPECT_EQ(options.settings.command_line.at("lang"), "de");
  EXPECT_TRUE(options.extra_args.empty());
  EXPECT_EQ(options.kernel_roots, (std::vector<std::string>{(data_ / "browsers" / "larkspire").string()}));
  ASSERT_TRUE(options.network_policy);
  EXPECT_EQ(options.network_policy->KernelLogPath, (data_ / "proxy-logs" / profile.id / "kernel.log").string());
  EXPECT_EQ(options.browser_icon_theme, "teal");
  EXPECT_TRUE(options.validator && options.applier && options.runtime);

  EXPECT_EQ(Status(profile.id), "running");
  EXPECT_EQ(Setting(Key(kCookieAppliedKeyPrefix, profile.id)), LarkspireCookieDigest(profile.cookies));
  EXPECT_EQ(Setting(Key(kTabsPendingKeyPrefix, profile.id)), "");
  EXPECT_EQ(Setting(Key(kTabsAppliedKeyPrefix, profile.id)), LarkspireTabsDigest(options.open_urls));
  // No value needed the exit IP, so none was looked up or recorded.
  EXPECT_EQ(network_.TraceRequests(), 0u);
  auto identity = DecodeProfileLaunchIdentity(Setting(Key(kLaunchIdentityKeyPrefix, profile.id)));
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->ip, "");
  ASSERT_TRUE(identity->kernel);
  EXPECT_EQ(identity->kernel->selected, "156");
  // The stored profile keeps its own values.
  EXPECT_EQ(db::Profiles(*db_).GetProfile(profile.id).value()->fingerprint, profile.fingerprint);
}

TEST_F(ProfileLaunchTest, CasesAtTheEdges) {
  const c::JSONValue stun_list{.kind = "array", .array = {c::JSONValue{.kind = "string", .string = "stun:x:3478"}}};
  struct Case {
    std::string name;
    std::function<void(c::Fingerprint&, db::Profile&)> edit;
    // Runs once the profile is stored, before the launch.
    std::function<void(const db::Profile&)> before;
    std::string error;
    // Of the launch asked for, when there was one; the profile as launched.
    std::function<void(const browser::LarkspireLaunchOptions&, const db::Profile&)> check;
  };
  auto extension = [&](const std::string& name, const std::string& type, const std::string& path) {
    db::Extension e{.name = name, .version = "1", .path = path, .browser_type = type};
    EXPECT_TRUE(db::Extensions(*db_).CreateExtension(e).ok());
    return e.id;
  };
  const std::string emptied = LarkspireCookieDigest("");
  const Case cases[] = {
      {"already running", {}, [&](const db::Profile& p) { runtime_->Run(p.id); }, "", {}},
      {"only an emptied cookie text pending",
       {},
       [&](const db::Profile& p) { ASSERT_TRUE(db_->SetSetting(Key(kCookiePendingKeyPrefix, p.id), emptied).ok()); },
       "",
       [&](const browser::LarkspireLaunchOptions& o, const db::Profile& p) {
         EXPECT_EQ(o.cookies, "");
         EXPECT_TRUE(o.replace_cookies);
         EXPECT_EQ(Setting(Key(kCookieAppliedKeyPrefix, p.id)), emptied);
         EXPECT_EQ(Setting(Key(kCookiePendingKeyPrefix, p.id)), "");
       }},
      {"applied cookies", [](c::Fingerprint&, db::Profile& p) { p.cookies = "a=1"; },
       [&](const db::Profile& p) {
         ASSERT_TRUE(db_->SetSetting(Key(kCookieAppliedKeyPrefix, p.id), LarkspireCookieDigest("a=1")).ok());
       },
       "",
       [&](const browser::LarkspireLaunchOptions& o, const db::Profile& p) {
         EXPECT_EQ(o.cookies, "");
         EXPECT_FALSE(o.replace_cookies);
         EXPECT_EQ(Setting(Key(kCookieAppliedKeyPrefix, p.id)), LarkspireCookieDigest("a=1"));
       }},
      {"changed cookies without a pending marker", [](c::Fingerprint&, db::Profile& p) { p.cookies = "a=2"; },
       [&](const db::Profile& p) {
         ASSERT_TRUE(db_->SetSetting(Key(kCookieAppliedKeyPrefix, p.id), LarkspireCookieDigest("a=1")).ok());
       },
       "",
       [&](const browser::LarkspireLaunchOptions& o, const db::Profile& p) {
         EXPECT_EQ(o.cookies, "a=2");
         EXPECT_FALSE(o.replace_cookies);
         EXPECT_EQ(Setting(Key(kCookieAppliedKeyPrefix, p.id)), LarkspireCookieDigest("a=2"));
       }},
      {"a pending marker of other cookies",
       [](c::Fingerprint&, db::Profile& p) { p.cookies = "a=3"; },
       [&](const db::Profile& p) { ASSERT_TRUE(db_->SetSetting(Key(kCookiePendingKeyPrefix, p.id), emptied).ok()); },
       "Cookie 修改待应用标记无效，请重新保存 Cookie",
       {}},
      {"forward without TURN",
       [&](c::Fingerprint& f, db::Profile&) {
         f.webrtc.mode = "forward";
         f.webrtc.stun = stun_list;
       },
       {},
       "",
       [&](const browser::LarkspireLaunchOptions& o, const db::Profile&) {
         EXPECT_EQ(o.fingerprint.webrtc.mode, "disable_udp");
         EXPECT_EQ(network_.TraceRequests(), 0u);
       }},
      {"forward with STUN and TURN",
       [&](c::Fingerprint& f, db::Profile&) {
         f.webrtc.mode = "forward";
         f.webrtc.stun = f.webrtc.turn = stun_list;
       },
       {},
       "",
       [&](const browser::LarkspireLaunchOptions& o, const db::Profile&) {
         EXPECT_EQ(o.fingerprint.webrtc.mode, "forward");
         EXPECT_EQ(o.fingerprint.webrtc.address, "81.2.69.160");
       }},
      {"time zone from an exit IP the database knows",
       [](c::Fingerprint& f, db::Profile&) { f.timezone.mode = "ip"; },
       {},
       "",
       [&](const browser::LarkspireLaunchOptions& o, const db::Profile& p) {
         EXPECT_EQ(o.fingerprint.timezone.value, "Europe/London");
         auto identity = DecodeProfileLaunchIdentity(Setting(Key(kLaunchIdentityKeyPrefix, p.id)));
         ASSERT_TRUE(identity);
         EXPECT_EQ(identity->ip, "81.2.69.160");
         EXPECT_EQ(identity->timezone, "Europe/London");
       }},
      {"time zone from an exit IP the database lacks",
       [](c::Fingerprint& f, db::Profile&) { f.timezone.mode = "ip"; },
       [&](const db::Profile&) { ExitIP("203.0.113.9"); },
       "未能查询出口 IP 时区，请在设置中安装 GeoLite2 数据库或使用自定义时区",
       {}},
      {"position from an exit IP the database lacks",
       [](c::Fingerprint& f, db::Profile&) { f.geo.mode = "ip"; },
       [&](const db::Profile&) { ExitIP("203.0.113.9"); },
       "未能查询出口 IP 经纬度，请在设置中安装 GeoLite2 数据库或使用自定义位置",
       {}},
      {"no exit IP",
       [](c::Fingerprint& f, db::Profile&) { f.locale.mode = "ip"; },
       [&](const db::Profile&) { ExitIP("none"); },
       "解析 Larkspire 出口 IP 设置：无法查询有效的直连出口 IP",
       {}},
      {"an IP channel not served",
       [](c::Fingerprint& f, db::Profile& p) {
         f.locale.mode = "ip";
         p.proxy = db::ProxyEndpoint{{R"({"scheme":"direct","ip_channel":"ipinfo"})"}};
       },
       {},
       "解析 Larkspire 出口 IP 设置：IP 查询渠道 \"ipinfo\" 尚未接入，请选择 GeoLite2（Cloudflare 出口 IP）",
       {}},
      {"extension types and empty paths",
       [&](c::Fingerprint&, db::Profile& p) {
         p.extension_ids =
             std::vector<std::string>{extension("a", "chromium", "/ext/a"), extension("b", "larkspire", ""),
                                      extension("c", "both", "/ext/c"), extension("d", "larkspire", "/ext/d")};
       },
       {},
       "",
       [&](const browser::LarkspireLaunchOptions& o, const db::Profile&) {
         EXPECT_EQ(o.settings.command_line.at("load-extension"), "/ext/a,/ext/c,/ext/d");
       }},
      {"no extension with a path",
       [&](c::Fingerprint&, db::Profile& p) {
         p.extension_ids = std::vector<std::string>{extension("e", "chromium", "")};
       },
       {},
       "",
       [&](const browser::LarkspireLaunchOptions& o, const db::Profile&) {
         EXPECT_FALSE(o.settings.command_line.contains("load-extension"));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ExitIP("81.2.69.160");
    const std::size_t before_count = runtime_->Started().size();
    db::Profile profile = Created(tc.edit);
    if (tc.before) tc.before(profile);
    const auto settings_before = RowsBesideRuntime(*db_);
    auto err = service_->LaunchProfile(profile.id);
    EXPECT_EQ(err.message(), tc.error);
    const auto started = runtime_->Started();
    if (!tc.check) {
      // Nothing was started and nothing changed.
      EXPECT_EQ(started.size(), before_count);
      EXPECT_EQ(RowsBesideRuntime(*db_), settings_before);
      EXPECT_EQ(Status(profile.id), "stopped");
      continue;
    }
    ASSERT_EQ(started.size(), before_count + 1);
    EXPECT_EQ(Status(profile.id), "running");
    tc.check(started.back(), profile);
    (void)service_->StopProfile(profile.id);
  }
}

TEST_F(ProfileLaunchTest, StatusAfterAFailedStartOrIdentity) {
  db::Profile profile = Created([](c::Fingerprint&, db::Profile& p) { p.cookies = "a=1"; });
  runtime_->start_error_ = base::Error::New("no kernel");
  EXPECT_EQ(service_->LaunchProfile(profile.id).message(), "no kernel");
  EXPECT_EQ(Status(profile.id), "error");
  runtime_->start_error_ = {};
  runtime_->gone_after_start_ = true;
  EXPECT_EQ(service_->LaunchProfile(profile.id).message(),
            "Larkspire 启动后退出，请查看环境目录中的 .wrenmoor/browser.log");
  EXPECT_EQ(Status(profile.id), "error");
  // The markers wait for a kernel that ran.
  EXPECT_EQ(Setting(Key(kCookieAppliedKeyPrefix, profile.id)), "");

  // A launch identity that cannot be stored: the kernel runs on.
  runtime_->gone_after_start_ = false;
  ASSERT_TRUE(db_->Exec(R"sql(CREATE TRIGGER refuse_identity BEFORE INSERT ON settings
                              WHEN NEW.key LIKE 'larkspire_launch_identity:%'
                              BEGIN SELECT RAISE(ABORT, 'identity refused'); END)sql")
                  .ok());
  auto err = service_->LaunchProfile(profile.id);
  EXPECT_TRUE(err.Is(ErrLaunchIdentitySave)) << err.message();
  EXPECT_TRUE(err.message().starts_with("浏览器已启动，但本次出口 IP 和指纹记录保存失败：")) << err.message();
  EXPECT_EQ(Status(profile.id), "running");
  EXPECT_TRUE(runtime_->IsRunning(profile.id));
  EXPECT_EQ(Setting(Key(kCookieAppliedKeyPrefix, profile.id)), LarkspireCookieDigest("a=1"));
}

TEST_F(ProfileLaunchTest, CheckedLaunches) {
  db::Profile profile = Created([](c::Fingerprint& f, db::Profile&) { f.geo.mode = "ip"; });
  // The check's location is used as it is: no lookup of its own.
  db::ProxyGeo located = London();
  located.TimeZone = "";
  ASSERT_TRUE(LaunchChecked(profile, located).ok());
  EXPECT_EQ(Last().fingerprint.geo.position, (c::Coordinates{51.5142, -0.0931, 100}));
  EXPECT_EQ(network_.TraceRequests(), 0u);
  ASSERT_TRUE(service_->StopProfile(profile.id).ok());
  located = London();
  located.HasLatitude = located.HasLongitude = false;
  EXPECT_EQ(LaunchChecked(profile, located).message(),
            "未能查询出口 IP 经纬度，请在设置中安装 GeoLite2 数据库或使用自定义位置");

  db::Profile gone = profile;
  gone.id = "gone";
  EXPECT_EQ(LaunchChecked(gone, std::nullopt).message(), "环境已删除，无法启动");
  db::Profile other = profile;
  other.kernel_family = "chromium";
  EXPECT_EQ(LaunchChecked(other, std::nullopt).message(), "环境内核已变更，请重新启动");

  // A camera runtime other than the one the check resolved starts nothing.
  const fs::path ffmpeg = root_ / "ffmpeg";
  fs::copy_file("/bin/true", ffmpeg);
  ASSERT_TRUE(service_->SaveCameraRuntimeSettings({ffmpeg.string()}));
  db::Profile camera =
      Created([](c::Fingerprint&, db::Profile& p) { p.kernel_settings.json = R"({"virtual_camera":true})"; });
  const std::size_t before = runtime_->Started().size();
  const std::vector<std::string> checked{(root_ / "other-ffmpeg").string()};
  EXPECT_EQ(LaunchChecked(camera, std::nullopt, checked).message(),
            "环境、代理或扩展配置已变更，或诊断已过期，请重新检测");
  EXPECT_EQ(runtime_->Started().size(), before);
  EXPECT_EQ(Status(camera.id), "stopped");
  const std::vector<std::string> same{ffmpeg.string()};
  ASSERT_TRUE(LaunchChecked(camera, std::nullopt, same).ok());
  EXPECT_EQ(Last().ffmpeg_path, ffmpeg.string());
}

}  // namespace
}  // namespace wrenmoor::services
