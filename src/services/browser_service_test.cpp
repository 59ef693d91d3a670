#include "services/browser_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "appevents/events.h"
#include "base/testing/temp_dir.h"
#include "browser/resources.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/profiles.h"
#include "db/proxies.h"
#include "services/services_testutil.h"

namespace wrenmoor::services {
namespace {

namespace c = chromium;

using testing::FakeRuntime;

class BrowserServiceTest : public ::testing::Test {
 protected:
  BrowserServiceTest() {
    auto opened = db::DB::Open(dir_.path());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    service_ = std::make_unique<BrowserService>(
        *db_, dir_.path(),
        BrowserService::Options{.runtime = runtime_, .monitor_interval = std::chrono::milliseconds(20)});
  }
  ~BrowserServiceTest() override {
    service_.reset();
    (void)db_->Close();
  }

  db::Profile Created(const std::string& name, std::optional<std::string> proxy_id = std::nullopt) {
    db::Profile p;
    p.name = name;
    p.kernel_family = "larkspire";
    p.proxy_id = std::move(proxy_id);
    EXPECT_TRUE(db::Profiles(*db_).CreateProfile(p).ok());
    return p;
  }
  std::string Status(const std::string& id) {
    auto p = db::Profiles(*db_).GetProfile(id);
    return p.has_value() && *p ? (*p)->status : "<none>";
  }
  db::Proxy SavedProxy() {
    db::Proxy proxy{.Name = "dante", .Protocol = "socks5", .Host = "127.0.0.1", .Port = 1080};
    EXPECT_TRUE(db::Proxies(*db_).CreateProxy(proxy).ok());
    return proxy;
  }

  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  std::unique_ptr<BrowserService> service_;
};

TEST_F(BrowserServiceTest, ExitsBecomeTrafficSessions) {
  const db::Proxy proxy = SavedProxy();
  db::Profile profile = Created("one", proxy.ID);
  runtime_->Run(profile.id);
  int acknowledged = 0;
  KernelExit exit{.profile_id = profile.id,
                  .session_id = "s-1",
                  .proxy_id = proxy.ID,
                  .proxy_key = "saved:" + proxy.ID,
                  .proxy_label = "socks5://127.0.0.1:1080",
                  .started_at = base::Time::Now().Add(-std::chrono::seconds(5)),
                  .stats = ProxyTrafficStats{.total_rx = 1000, .total_tx = 200},
                  .acknowledge_traffic = [&] {
                    ++acknowledged;
                    return base::Error{};
                  }};
  ASSERT_TRUE(runtime_->HasCallback());
  runtime_->Exit(exit);
  runtime_->Exit(exit);  // a repeated report counts once
  EXPECT_EQ(acknowledged, 2);
  EXPECT_EQ(Status(profile.id), "stopped");
  auto totals = service_->GetProfileTrafficTotals(profile.id);
  ASSERT_TRUE(totals.has_value()) << totals.error().message();
  EXPECT_EQ(*totals, (ProfileTrafficTotals{"saved:" + proxy.ID, 1000, 200}));
  auto page = service_->GetProfileTrafficHistoryPage(profile.id, 1, 0);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->Total, 1);
  auto proxy_page = service_->GetProxyTrafficHistoryPage(proxy.ID, 1, 0);
  EXPECT_EQ(proxy_page->Total, 1);

  // Another route: another key, nothing counted yet.
  profile.proxy_id.reset();
  ASSERT_TRUE(db::Profiles(*db_).UpdateProfile(profile).ok());
  EXPECT_EQ(*service_->GetProfileTrafficTotals(profile.id), (ProfileTrafficTotals{"direct", 0, 0}));
  EXPECT_TRUE(service_->GetProfileTrafficTotals("missing").error().Is(db::ErrNotFound));

  // Zero bytes, an unknown start, a deleted profile, a failing acknowledgement.
  exit.session_id = "s-2";
  exit.stats = ProxyTrafficStats{};
  runtime_->Exit(exit);
  EXPECT_EQ(service_->GetProfileTrafficHistoryPage(profile.id, 1, 0)->Total, 1);
  EXPECT_EQ(acknowledged, 3);
  exit.session_id = "s-3";
  exit.stats = ProxyTrafficStats{.total_rx = 5};
  exit.started_at = base::Time{};
  runtime_->Exit(exit);
  page = service_->GetProfileTrafficHistoryPage(profile.id, 1, 0);
  ASSERT_EQ(page->Total, 2);
  EXPECT_EQ(page->Sessions.front().StartedAt, page->Sessions.front().StoppedAt);
  ASSERT_TRUE(db::Profiles(*db_).DeleteProfile(profile.id).ok());
  exit.session_id = "s-4";
  exit.acknowledge_traffic = [&] {
    ++acknowledged;
    return base::Error::New("gone");
  };
  runtime_->Exit(exit);
  EXPECT_EQ(acknowledged, 5);
}

TEST_F(BrowserServiceTest, FailedPersistenceIsNotAcknowledged) {
  db::Profile profile = Created("one");
  runtime_->Run(profile.id);
  bool acknowledged = false;
  ASSERT_TRUE(db_->Exec("DROP TABLE traffic_sessions").ok());
  runtime_->Exit({.profile_id = profile.id,
                  .session_id = "s",
                  .proxy_key = "direct",
                  .stats = ProxyTrafficStats{.total_rx = 1},
                  .acknowledge_traffic = [&] {
                    acknowledged = true;
                    return base::Error{};
                  }});
  EXPECT_FALSE(acknowledged);
  EXPECT_EQ(Status(profile.id), "stopped");
}

TEST_F(BrowserServiceTest, RunningStatesAndStatusRefresh) {
  db::Profile a = Created("a"), b = Created("b");
  runtime_->Run(a.id);
  const std::vector<std::string> ids{"..", "a/b", a.id, "x:y", std::string("n\0l", 3)};
  EXPECT_EQ(service_->GetProfileRunningStates(ids), (std::map<std::string, bool>{{a.id, true}}));
  EXPECT_TRUE(service_->IsProfileRunning(a.id));
  EXPECT_FALSE(service_->IsProfileRunning(b.id));
  EXPECT_FALSE(service_->IsProfileRunning("missing"));
  // A kernel left running for a deleted profile is no running profile.
  runtime_->Run("deleted");
  EXPECT_FALSE(service_->IsProfileRunning("deleted"));
  runtime_->Exit({.profile_id = "deleted"});

  ASSERT_TRUE(db::Profiles(*db_).UpdateProfileStatus(b.id, "running").ok());
  service_->RefreshProfileStatuses();
  EXPECT_EQ(Status(a.id), "running");
  EXPECT_EQ(Status(b.id), "stopped");

  // The monitor runs from start-up until shutdown.
  ASSERT_TRUE(service_->ServiceStartup(base::Context::Background()).ok());
  runtime_->Run(b.id);
  for (int i = 0; i < 500 && Status(b.id) != "running"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Status(b.id), "running");
  auto err = service_->ServiceShutdown();
  EXPECT_EQ(err.message(), "stop " + std::min(a.id, b.id) + "\nstop " + std::max(a.id, b.id));
  EXPECT_TRUE(service_->context()->Done());
  EXPECT_FALSE(runtime_->IsRunning(a.id));
}

TEST_F(BrowserServiceTest, LaunchAndStop) {
  db::Profile profile = Created("one");
  EXPECT_TRUE(service_->LaunchProfile("missing").Is(db::ErrNotFound));
  // A profile without a fingerprint is refused before anything is set up.
  EXPECT_EQ(service_->LaunchProfile(profile.id).message(),
            "invalid local fingerprint request: unsupported Larkspire version or family");
  EXPECT_TRUE(runtime_->Started().empty());
  runtime_->Run(profile.id);
  ASSERT_TRUE(db::Profiles(*db_).UpdateProfileStatus(profile.id, "running").ok());
  EXPECT_TRUE(service_->StopProfile(profile.id).ok());
  EXPECT_EQ(Status(profile.id), "stopped");
  EXPECT_TRUE(service_->StopProfile("missing").Is(db::ErrNotFound));
  db::Profile other = Created("other");
  other.kernel_family = "chromium";
  ASSERT_TRUE(db::Profiles(*db_).UpdateProfile(other).ok());
  EXPECT_EQ(service_->StopProfile(other.id).message(), "unknown Chromium kernel: chromium");
  EXPECT_EQ(service_->LaunchProfile(other.id).message(), "unknown Chromium kernel: chromium");
  runtime_->stop_error_ = base::Error::New("stuck");
  ASSERT_TRUE(db::Profiles(*db_).UpdateProfileStatus(profile.id, "running").ok());
  EXPECT_EQ(service_->StopProfile(profile.id).message(), "stuck");
  EXPECT_EQ(Status(profile.id), "running");

  runtime_->SetStats(profile.id, {1, 2, 3, 4});
  EXPECT_EQ(service_->GetProxyTrafficStats(profile.id), (ProxyTrafficStats{1, 2, 3, 4}));
  EXPECT_FALSE(service_->GetProxyTrafficStats(other.id));
}

TEST_F(BrowserServiceTest, ActionProxy) {
  db::Proxy first{.Name = "first", .Protocol = "socks5", .Host = "10.0.0.1", .Port = 1080};
  ASSERT_TRUE(db::Proxies(*db_).CreateProxy(first).ok());
  db::Proxy last{.Name = "last", .Protocol = "http", .Host = "10.0.0.2", .Port = 3128, .UpstreamProxyID = first.ID};
  ASSERT_TRUE(db::Proxies(*db_).CreateProxy(last).ok());
  db::Profile profile = Created("one", last.ID);
  profile.proxy = db::ProxyEndpoint{{R"({"scheme":"","ip_channel":"geolite2"})"}};
  auto endpoint = service_->ProfileActionProxy(profile);
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message();
  ASSERT_TRUE(*endpoint);
  EXPECT_EQ((*endpoint)->host, "10.0.0.2");
  EXPECT_EQ((*endpoint)->ip_channel, "geolite2");
  ASSERT_EQ((*endpoint)->upstreams.size(), 1u);
  EXPECT_EQ((*endpoint)->upstreams[0].host, "10.0.0.1");

  profile.proxy_id = "gone";
  EXPECT_EQ(service_->ProfileActionProxy(profile).error().message(), "关联代理不存在，请重新选择代理");
  profile.proxy_id.reset();
  EXPECT_EQ((*service_->ProfileActionProxy(profile))->ip_channel, "geolite2");
  EXPECT_TRUE(service_->ProfileForActions("missing").error().Is(db::ErrNotFound));
}

TEST(BrowserServiceTables, LocalesAndArguments) {
  EXPECT_EQ(LocaleForCountry(" gb ", ""), "en-GB");
  EXPECT_EQ(LocaleForCountry("XX", "fr-FR"), "fr-FR");
  EXPECT_EQ(LocaleForCountry("XX", "  "), "en-US");
  EXPECT_EQ(LanguagesForLocale(""), (std::vector<std::string>{"en-US", "en"}));
  EXPECT_EQ(LanguagesForLocale("ja"), (std::vector<std::string>{"ja"}));
  EXPECT_EQ(LanguagesForLocale(" zh-Hant-TW "), (std::vector<std::string>{"zh-Hant-TW", "zh"}));

  EXPECT_EQ(ArgumentMapValues({{"lang", "de"}, {"--incognito", ""}}),
            (std::vector<std::string>{"--incognito", "--lang=de"}));
  const std::vector<std::string> args{"  --window-size=800,600 ", "=x", "--enable-features=B", "-", "--"};
  EXPECT_EQ(AppendArgumentMap(std::map<std::string, std::string>{{"enable-features", "A"}}, args),
            (std::map<std::string, std::string>{{"-", ""}, {"enable-features", "A,B"}, {"window-size", "800,600"}}));

  c::Fingerprint fp;
  EXPECT_EQ(SelectedKernelVersion(fp), "");
  fp.kernel.major = 146;
  EXPECT_EQ(SelectedKernelVersion(fp), "146");

  EXPECT_EQ(FFmpegVersionOf("ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024\n"), "5.1.6-0+deb12u1");
  EXPECT_EQ(FFmpegVersionOf("banner\nffmpeg version n7.1\n"), "n7.1");
  EXPECT_EQ(FFmpegVersionOf("xffmpeg version 1"), "");
  EXPECT_TRUE(ValidGroupColor("#0aF09b"));
  EXPECT_FALSE(ValidGroupColor("#0aF09"));
  EXPECT_EQ(CriOSVersion("Mozilla/5.0 (iPhone) CriOS/146.0.7680.80 Mobile"), "146.0.7680.80");
  EXPECT_EQ(CriOSVersion("CriOS/146.0.7680"), "");
}

TEST_F(BrowserServiceTest, IconTheme) {
  EXPECT_EQ(*service_->GetBrowserIconTheme(), "teal");
  ASSERT_TRUE(db_->SetSetting("browser_icon_theme", "Teal").ok());
  EXPECT_EQ(*service_->GetBrowserIconTheme(), "teal");
  EXPECT_EQ(service_->SetBrowserIconTheme("Teal").message(), "请选择有效的浏览器图标配色");
  EXPECT_EQ(*db_->GetSetting("browser_icon_theme"), "Teal");
  ASSERT_TRUE(service_->SetBrowserIconTheme("  forest-mint ").ok());
  EXPECT_EQ(*db_->GetSetting("browser_icon_theme"), "forest-mint");
  EXPECT_EQ(*service_->GetBrowserIconTheme(), "forest-mint");
  ASSERT_TRUE(db_->SetSetting("browser_icon_theme", "sunset").ok());
  EXPECT_EQ(*service_->GetBrowserIconTheme(), "teal");
}

TEST_F(BrowserServiceTest, CameraRuntime) {
  c::Fingerprint fp;
  fp.kernel.major = 153;
  c::LaunchSettings settings;
  settings.virtual_camera = true;
  // Kernel 153 needs nothing and checks nothing.
  EXPECT_FALSE(CameraNeedsFFmpeg(fp, settings));
  EXPECT_EQ(*service_->ResolveCameraRuntime("/not/there", fp, settings), "/not/there");
  fp.kernel.major = 154;
  EXPECT_TRUE(CameraNeedsFFmpeg(fp, settings));
  settings.browser_settings_mode = " Custom ";
  EXPECT_TRUE(CameraNeedsFFmpeg(fp, settings));
  settings.browser_settings_mode = "default";
  EXPECT_FALSE(CameraNeedsFFmpeg(fp, settings));
  settings.browser_settings_mode = "";

  // No managed runtime installed.
  auto missing = service_->ResolveCameraRuntime("", fp, settings);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("虚拟摄像头需要 FFmpeg 兼容运行时，请在设置的组件管理中安装"))
      << missing.error().message();

  // A custom executable: saved trimmed, refused once it stops being one.
  const std::string tool = dir_.path() + "/ffmpeg";
  std::ofstream(tool) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(tool.c_str(), 0700), 0);
  auto saved = service_->SaveCameraRuntimeSettings({"  " + tool + " "});
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->ffmpeg_path, tool);
  EXPECT_EQ(*db_->GetSetting("camera:runtime-settings"), R"({"ffmpeg_path":")" + tool + R"("})");
  EXPECT_EQ(*service_->LaunchCameraRuntime(fp, settings), tool);
  EXPECT_FALSE(service_->SaveCameraRuntimeSettings({"relative/ffmpeg"}).has_value());
  EXPECT_EQ(service_->GetCameraRuntimeSettings()->ffmpeg_path, tool);

  const std::vector<std::string> expected{tool};
  EXPECT_TRUE(service_->LaunchCameraRuntimeChecked(expected, fp, settings).error.ok());
  const std::vector<std::string> other{"/usr/bin/ffmpeg"};
  auto changed = service_->LaunchCameraRuntimeChecked(other, fp, settings);
  EXPECT_EQ(changed.path, tool);
  EXPECT_EQ(changed.error.message(), "环境、代理或扩展配置已变更，或诊断已过期，请重新检测");
  EXPECT_TRUE(service_->LaunchCameraRuntimeChecked({}, fp, settings).error.ok());

  ASSERT_EQ(::chmod(tool.c_str(), 0600), 0);
  auto refused = service_->LaunchCameraRuntime(fp, settings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("已配置的自定义 FFmpeg 不可用：")) << refused.error().message();

  ASSERT_TRUE(db_->SetSetting("camera:runtime-settings", "{bad").ok());
  EXPECT_EQ(service_->GetCameraRuntimeSettings().error().message(), "虚拟摄像头运行时设置已损坏，请重新保存");
  ASSERT_TRUE(db_->SetSetting("camera:runtime-settings", R"({"ffmpeg_path":" /x ","other":1})").ok());
  EXPECT_EQ(service_->GetCameraRuntimeSettings()->ffmpeg_path, "/x");
}

TEST_F(BrowserServiceTest, ProfileResources) {
  // This test process stands in for a running kernel.
  runtime_->Run("p", ::getpid());
  service_->ResetProfileResources();
  const std::vector<std::string> ids{"p", "q"};
  auto first = service_->GetProfileResources(ids);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first["p"].MemoryReady);
  EXPECT_GT(first["p"].MemoryBytes, 0u);
  EXPECT_FALSE(first["p"].CPUReady);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto second = service_->GetProfileResources(ids);
  EXPECT_TRUE(second["p"].CPUReady);
  service_->ResetProfileResources();
  EXPECT_FALSE(service_->GetProfileResources(ids)["p"].CPUReady);
}

TEST_F(BrowserServiceTest, DeleteStopsTheKernelFirst) {
  db::Profile profile = Created("one");
  runtime_->Run(profile.id);
  int events = 0;
  auto unsubscribe = appevents::Subscribe([&](std::string_view name, const std::any& payload) {
    if (name == appevents::kProfilesChanged && !payload.has_value()) ++events;
  });
  ASSERT_TRUE(db_->SetSetting("larkspire_runtime:" + profile.id, "kept").ok());

  runtime_->stop_error_ = base::Error::New("stuck");
  EXPECT_EQ(service_->DeleteLarkspireProfile(profile.id).message(), "stuck");
  EXPECT_EQ(Status(profile.id), "stopped");  // still there
  EXPECT_EQ(events, 0);

  runtime_->stop_error_ = {};
  runtime_->Run(profile.id);
  EXPECT_TRUE(service_->DeleteLarkspireProfile(profile.id).ok());
  EXPECT_FALSE(runtime_->IsRunning(profile.id));
  EXPECT_EQ(Status(profile.id), "<none>");
  EXPECT_EQ(events, 1);
  EXPECT_EQ(db_->GetSetting("larkspire_runtime:" + profile.id).value(), "kept");
  unsubscribe();
}

// Over a store that nothing wrote since the last pass, a pass asks only
// about the profiles stored other than stopped and those the runtime runs,
// and still sets what they need; a write, or a kernel the pass does not
// watch, makes the next pass read every profile again.
TEST_F(BrowserServiceTest, AStatusPassOverAnUnchangedStoreLooksOnlyAtWatchedProfiles) {
  runtime_->reports_known_ = true;
  std::vector<db::Profile> profiles;
  for (int i = 0; i < 40; ++i) profiles.push_back(Created("p" + std::to_string(i)));
  runtime_->Run(profiles[0].id);
  runtime_->Run(profiles[1].id);
  ASSERT_TRUE(db::Profiles(*db_).UpdateProfileStatus(profiles[2].id, "error").ok());
  service_->RefreshProfileStatuses();  // stores the two running
  service_->RefreshProfileStatuses();  // reads what that pass wrote
  EXPECT_EQ(Status(profiles[0].id), "running");
  EXPECT_EQ(Status(profiles[1].id), "running");

  auto asked = [&](auto pass) {
    const std::size_t before = runtime_->RunningAsked();
    pass();
    return runtime_->RunningAsked() - before;
  };
  EXPECT_EQ(asked([&] { service_->RefreshProfileStatuses(); }), 3u);

  // A kernel gone without its exit being told is still seen.
  ASSERT_TRUE(runtime_->Stop(profiles[1].id).ok());
  EXPECT_EQ(asked([&] { service_->RefreshProfileStatuses(); }), 3u);
  EXPECT_EQ(Status(profiles[1].id), "stopped");
  service_->RefreshProfileStatuses();
  EXPECT_EQ(asked([&] { service_->RefreshProfileStatuses(); }), 2u);

  // A kernel of a profile the pass does not watch.
  runtime_->Run(profiles[7].id);
  EXPECT_GE(asked([&] { service_->RefreshProfileStatuses(); }), 40u);
  EXPECT_EQ(Status(profiles[7].id), "running");

  // A status written by another connection to the store.
  service_->RefreshProfileStatuses();
  ASSERT_EQ(asked([&] { service_->RefreshProfileStatuses(); }), 3u);
  auto other = db::Conn::OpenFile(db_->path());
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->Exec("UPDATE profiles SET status='running' WHERE id=?", profiles[9].id).ok());
  EXPECT_GE(asked([&] { service_->RefreshProfileStatuses(); }), 40u);
  EXPECT_EQ(Status(profiles[9].id), "stopped");
}

TEST_F(BrowserServiceTest, ErrorStaysUntilAProcessAppears) {
  db::Profile failed = Created("failed"), idle = Created("idle");
  ASSERT_TRUE(db::Profiles(*db_).UpdateProfileStatus(failed.id, "error").ok());
  db::Profile other = Created("other family");
  other.kernel_family = "chromium";
  ASSERT_TRUE(db::Profiles(*db_).UpdateProfile(other).ok());
  ASSERT_TRUE(db::Profiles(*db_).UpdateProfileStatus(other.id, "running").ok());
  service_->RefreshProfileStatuses();
  EXPECT_EQ(Status(failed.id), "error");
  EXPECT_EQ(Status(idle.id), "stopped");
  EXPECT_EQ(Status(other.id), "running");  // no binding: left alone
  runtime_->Run(failed.id);
  service_->RefreshProfileStatuses();
  EXPECT_EQ(Status(failed.id), "running");

  // Stopping a profile that does not run still stores "stopped".
  ASSERT_TRUE(db::Profiles(*db_).UpdateProfileStatus(idle.id, "error").ok());
  EXPECT_TRUE(service_->StopLarkspireProfile(idle.id).ok());
  EXPECT_EQ(Status(idle.id), "stopped");
}

TEST_F(BrowserServiceTest, TheFirstRefreshRunsAtStartUp) {
  service_.reset();
  service_ = std::make_unique<BrowserService>(
      *db_, dir_.path(), BrowserService::Options{.runtime = runtime_, .monitor_interval = std::chrono::hours(1)});
  db::Profile profile = Created("one");
  ASSERT_TRUE(db::Profiles(*db_).UpdateProfileStatus(profile.id, "running").ok());
  ASSERT_TRUE(service_->ServiceStartup(base::Context::Background()).ok());
  for (int i = 0; i < 500 && Status(profile.id) != "stopped"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Status(profile.id), "stopped");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(service_->ServiceShutdown().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(BrowserServiceTest, AnExitWithoutBytesStoresNoSession) {
  db::Profile profile = Created("one");
  runtime_->Run(profile.id);
  ASSERT_TRUE(db::Profiles(*db_).UpdateProfileStatus(profile.id, "running").ok());
  int acknowledged = 0;
  for (auto stats : {std::optional<ProxyTrafficStats>(), std::optional<ProxyTrafficStats>(ProxyTrafficStats{})}) {
    runtime_->Exit({.profile_id = profile.id,
                    .session_id = "s",
                    .proxy_key = "direct",
                    .stats = stats,
                    .acknowledge_traffic = [&] {
                      ++acknowledged;
                      return base::Error{};
                    }});
  }
  EXPECT_EQ(acknowledged, 2);
  EXPECT_EQ(service_->GetProfileTrafficHistoryPage(profile.id, 1, 0)->Total, 0);
  EXPECT_EQ(Status(profile.id), "stopped");

  // A kernel launched again meanwhile keeps its status.
  runtime_->Run(profile.id);
  ASSERT_TRUE(db::Profiles(*db_).UpdateProfileStatus(profile.id, "running").ok());
  service_->HandleExit({.profile_id = profile.id, .session_id = "old"});
  EXPECT_EQ(Status(profile.id), "running");
}

}  // namespace
}  // namespace wrenmoor::services
