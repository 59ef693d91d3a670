#include "services/launch_restore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/proxies.h"
#include "jsonutil/clone.h"
#include "services/config_write_guards.h"
#include "services/launch_check_stages.h"
#include "services/launch_check_testutil.h"

namespace wrenmoor::services {
namespace {

namespace c = chromium;

constexpr std::string_view kOffered = "恢复上次成功启动的指纹并关闭每次启动随机；网络与代理设置保持当前选择";
constexpr std::string_view kAlreadyRestored = "当前指纹已与上次成功启动一致；恢复指纹不会恢复出口 IP";

class LaunchRestoreTest : public testing::LaunchCheckFixture {
 public:
  LaunchRestoreTest() {
    MakeService([](const base::Context::Ptr&, const std::optional<c::ProxyEndpoint>&) -> base::Result<db::ProxyGeo> {
      return testing::LondonExit();
    });
    proxy_ = db::Proxy{.Name = "p", .Protocol = "socks5", .Host = "127.0.0.1", .Port = 9};
    EXPECT_TRUE(db::Proxies(*db_).CreateProxy(proxy_).ok());
  }

  // A profile with a proxy, cookies and tabs, launched once with `launched`
  // as it was stored and `used` as the kernel ran it.
  db::Profile LaunchedProfile(const c::Fingerprint& launched, const std::optional<c::Fingerprint>& used) {
    const db::Profile profile = Stored(launched, [&](db::Profile& p) {
      p.proxy_id = proxy_.ID;
      p.cookies = "session=1";
      p.open_urls = std::vector<std::string>{"https://example.com/"};
    });
    Launched(profile.id, used);
    return profile;
  }
  void EditIdentity(const std::string& profile_id, const std::function<void(ProfileLaunchIdentity&)>& edit) {
    const std::string key = std::string(kLaunchIdentityKeyPrefix) + profile_id;
    auto identity = DecodeProfileLaunchIdentity(*db_->GetSetting(key));
    ASSERT_TRUE(identity.has_value());
    edit(*identity);
    ASSERT_TRUE(db_->SetSetting(key, jsonutil::Encode(*identity)).ok());
  }
  ProfileLaunchSnapshot SnapshotOf(const std::string& profile_id) {
    auto snapshot = TakeProfileLaunchSnapshot(*service_, profile_id);
    EXPECT_TRUE(snapshot.has_value()) << snapshot.error().message();
    return snapshot.value_or(ProfileLaunchSnapshot{});
  }
  // The stored profile without the members a write refreshes.
  db::Profile Comparable(const std::string& id) {
    db::Profile p = *Read(id);
    p.updated_at = base::Time{};
    return p;
  }

  db::Proxy proxy_;
};

// The check offers a restore only from the snapshot of a successful launch
// whose fingerprint differs from the current one (or is re-rolled at every
// launch); a profile never launched has nothing to restore from.
TEST_F(LaunchRestoreTest, TheOfferNeedsAnEarlierLaunchWithAnotherFingerprint) {
  const std::string nothing_yet = "缺少可完整恢复的历史指纹快照；下次成功启动后才能恢复";
  struct Case {
    std::string name;
    bool random;
    bool launched_before;
    bool edited_since;
    bool offered;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"first launch", false, false, false, false, nothing_yet},
      {"first launch, re-rolled at every launch", true, false, false, false, nothing_yet},
      {"launched before, unchanged since", false, true, false, false, std::string(kAlreadyRestored)},
      {"launched before, edited since", false, true, true, true, std::string(kOffered)},
      {"launched before, re-rolled at every launch", true, true, false, true, std::string(kOffered)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c::Fingerprint fp = Generated();
    fp.generation.randomize_on_launch = tc.random;
    const db::Profile profile = Stored(fp, [&](db::Profile& p) { p.proxy_id = proxy_.ID; });
    if (tc.launched_before) Launched(profile.id, fp);
    if (tc.edited_since) {
      c::Fingerprint edited = fp;
      edited.hardware.cpu_cores = fp.hardware.cpu_cores == 4 ? 8 : 4;
      SetFingerprint(profile.id, edited);
    }
    const ProfileLaunchCheck view = Checked(profile.id);
    ASSERT_EQ(view.status, "ready") << Messages(view);
    EXPECT_EQ(view.can_restore_fingerprint, tc.offered);
    EXPECT_EQ(view.restore_fingerprint_reason, tc.reason);
    if (!tc.offered) {
      EXPECT_EQ(service_->RestoreProfileLaunchFingerprint(view.id).message(), tc.reason);
    }
  }
}

TEST_F(LaunchRestoreTest, AnEditedProfileGetsTheFingerprintOfItsLastLaunchBack) {
  const c::Fingerprint launched = Generated();
  const db::Profile profile = LaunchedProfile(launched, launched);
  c::Fingerprint edited = launched;
  edited.hardware.cpu_cores = 4;
  edited.noise.canvas.seed = 11;
  edited.features.launch_args = c::TextMap{{"window-size", "--window-size=1280,800"}};
  SetFingerprint(profile.id, edited);
  const db::Profile before = Comparable(profile.id);

  const ProfileLaunchCheck view = Checked(profile.id);
  ASSERT_EQ(view.status, "ready") << Messages(view);
  EXPECT_TRUE(view.can_restore_fingerprint);
  EXPECT_EQ(view.restore_fingerprint_reason, kOffered);

  ASSERT_TRUE(service_->RestoreProfileLaunchFingerprint(view.id).ok());
  const ProfileLaunchCheck restored = View(view.id);
  EXPECT_EQ(restored.status, "restored");
  EXPECT_EQ(restored.error, "");
  EXPECT_FALSE(restored.can_restore_fingerprint);
  EXPECT_EQ(restored.restore_fingerprint_reason, "已恢复指纹并关闭启动随机，请重新检测后确认启动");
  EXPECT_TRUE(service_->LaunchCheckedProfile(view.id, true).Is(ErrLaunchCheckChanged));

  c::Fingerprint expected = launched;
  expected.features.launch_args = edited.features.launch_args;
  EXPECT_EQ(FingerprintOf(profile.id), expected);
  db::Profile after = Comparable(profile.id);
  after.fingerprint = before.fingerprint;
  EXPECT_EQ(after, before) << "only the fingerprint changes";

  const ProfileLaunchCheck again = Checked(profile.id);
  ASSERT_EQ(again.status, "ready") << Messages(again);
  EXPECT_FALSE(again.can_restore_fingerprint);
  EXPECT_EQ(again.restore_fingerprint_reason, kAlreadyRestored);
  EXPECT_EQ(service_->RestoreProfileLaunchFingerprint(again.id).message(), kAlreadyRestored);
  EXPECT_EQ(View(again.id).status, "ready");
}

TEST_F(LaunchRestoreTest, AReRolledLaunchRestoresWhatTheKernelRanWithAndTheExitValuesOfBefore) {
  c::Fingerprint launched = Generated();
  launched.generation.randomize_on_launch = true;
  launched.timezone = {.mode = "ip", .value = "Europe/London"};
  launched.locale.mode = "ip";
  launched.locale.languages = c::Texts{"en-GB", "en"};
  launched.locale.accept_language = "en-GB,en";
  launched.geo = {.mode = "ip", .position = c::Coordinates{51.5142, -0.0931, 100}};
  launched.webrtc = {.mode = "proxy", .address = "81.2.69.160"};
  c::Fingerprint ran = Generated("re-rolled");
  ran.timezone = {.mode = "ip", .value = "Asia/Tokyo"};
  ran.locale = {.mode = "ip", .languages = c::Texts{"ja-JP", "ja"}, .accept_language = ""};
  ran.geo = {.mode = "ip", .position = c::Coordinates{35.68, 139.69, 100}};
  ran.webrtc = {.mode = "proxy", .address = "203.0.113.1"};
  ran.generation.randomize_on_launch = true;
  const db::Profile profile = LaunchedProfile(launched, ran);

  const ProfileLaunchCheck view = Checked(profile.id);
  ASSERT_EQ(view.status, "ready") << Messages(view);
  ASSERT_TRUE(view.can_restore_fingerprint) << view.restore_fingerprint_reason;
  ASSERT_TRUE(service_->RestoreProfileLaunchFingerprint(view.id).ok());

  c::Fingerprint expected = ran;
  expected.timezone.value = "Europe/London";
  expected.locale.languages = launched.locale.languages;
  expected.locale.accept_language = launched.locale.accept_language;
  expected.geo.position = launched.geo.position;
  expected.webrtc.address = launched.webrtc.address;
  expected.generation.randomize_on_launch = false;
  expected.features.launch_args = launched.features.launch_args;
  EXPECT_EQ(jsonutil::Encode(FingerprintOf(profile.id)), jsonutil::Encode(expected));
}

TEST_F(LaunchRestoreTest, TheRestoredFingerprintMustFindItsIPValuesInTheCheckedExit) {
  MakeService([](const base::Context::Ptr&, const std::optional<c::ProxyEndpoint>&) -> base::Result<db::ProxyGeo> {
    db::ProxyGeo without_coordinates = testing::LondonExit();
    without_coordinates.HasLatitude = without_coordinates.HasLongitude = false;
    return without_coordinates;
  });
  c::Fingerprint launched = Generated();
  launched.geo = {.mode = "ip", .position = c::Coordinates{51.5142, -0.0931, 100}};
  const db::Profile profile = LaunchedProfile(launched, launched);
  c::Fingerprint edited = launched;
  edited.geo = {.mode = "custom", .position = c::Coordinates{48.8566, 2.3522, 100}};
  SetFingerprint(profile.id, edited);

  const ProfileLaunchCheck view = Checked(profile.id);
  ASSERT_EQ(view.status, "ready") << Messages(view);
  EXPECT_FALSE(view.can_restore_fingerprint);
  EXPECT_EQ(view.restore_fingerprint_reason,
            "暂时无法恢复指纹：未能查询出口 IP 经纬度，请在设置中安装 GeoLite2 数据库或使用自定义位置");
  EXPECT_EQ(FingerprintOf(profile.id), edited);
}

TEST_F(LaunchRestoreTest, ARestoreNeedsACompleteSnapshotThatMatchesItsRecords) {
  struct Case {
    std::string name;
    bool random;
    std::function<void(LaunchRestoreTest&, const db::Profile&)> damage;
    std::string reason;
  };
  const std::string missing = "缺少可完整恢复的历史指纹快照；下次成功启动后才能恢复";
  const std::string incomplete = "历史指纹快照不完整或不属于当前环境；下次成功启动后才能恢复";
  auto edit = [](std::function<void(ProfileLaunchIdentity&)> f) {
    return [f](LaunchRestoreTest& t, const db::Profile& p) { t.EditIdentity(p.id, f); };
  };
  const std::vector<Case> cases = {
      {"no launch yet", false,
       [](LaunchRestoreTest& t, const db::Profile& p) {
         ASSERT_TRUE(t.db_->SetSetting(std::string(kLaunchIdentityKeyPrefix) + p.id, "").ok());
       },
       missing},
      {"an identity that does not decode", false,
       [](LaunchRestoreTest& t, const db::Profile& p) {
         ASSERT_TRUE(t.db_->SetSetting(std::string(kLaunchIdentityKeyPrefix) + p.id, "{").ok());
       },
       missing},
      {"a launch without a restore snapshot", false, edit([](ProfileLaunchIdentity& i) { i.restore.reset(); }),
       missing},
      {"a fingerprint record of version 1", false, edit([](ProfileLaunchIdentity& i) { i.fingerprint->version = 1; }),
       incomplete},
      {"a snapshot of another version", false, edit([](ProfileLaunchIdentity& i) { i.restore->version = 2; }),
       incomplete},
      {"a snapshot of another profile", false,
       edit([](ProfileLaunchIdentity& i) { i.restore->profile_id = "someone-else"; }), incomplete},
      {"a snapshot without a kernel major", false,
       edit([](ProfileLaunchIdentity& i) { i.restore->fingerprint.kernel.major = 0; }), incomplete},
      {"a snapshot that differs from its record", false,
       edit([](ProfileLaunchIdentity& i) { i.restore->fingerprint.hardware.cpu_cores = 2; }),
       "历史完整快照与已记录的指纹不一致，无法安全恢复"},
      {"a random launch without what the kernel ran with", true,
       edit([](ProfileLaunchIdentity& i) { i.restore->runtime_fingerprint.reset(); }),
       "上次启动启用了随机指纹，但未保存实际运行值；下次成功启动后才能恢复"},
      {"a random launch without an effective record", true,
       edit([](ProfileLaunchIdentity& i) { i.effective_fingerprint.reset(); }),
       "上次启动启用了随机指纹，但未保存实际运行值；下次成功启动后才能恢复"},
      {"a random launch whose run differs from its record", true,
       edit([](ProfileLaunchIdentity& i) { i.restore->runtime_fingerprint->noise.audio.seed = 1; }),
       "上次随机启动的实际指纹记录不一致，无法安全恢复"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c::Fingerprint fp = Generated();
    fp.generation.randomize_on_launch = tc.random;
    c::Fingerprint ran = fp;
    ran.noise.canvas.seed = 99;
    const db::Profile profile = LaunchedProfile(fp, ran);
    tc.damage(*this, profile);
    auto candidate = ProfileFingerprintRestoreCandidate(SnapshotOf(profile.id));
    ASSERT_FALSE(candidate.has_value());
    EXPECT_EQ(candidate.error().message(), tc.reason);
  }

  const db::Profile profile = LaunchedProfile(Generated(), std::nullopt);
  EditIdentity(profile.id, [](ProfileLaunchIdentity& i) { i.restore.reset(); });
  const ProfileLaunchCheck view = Checked(profile.id);
  ASSERT_EQ(view.status, "ready") << Messages(view);
  EXPECT_FALSE(view.can_restore_fingerprint);
  EXPECT_EQ(view.restore_fingerprint_reason, missing);
}

TEST_F(LaunchRestoreTest, WhatHappensBetweenCheckAndRestore) {
  struct Case {
    std::string name;
    std::function<void(LaunchRestoreTest&, const db::Profile&)> meanwhile;
    std::string error;
    std::string job;
  };
  const std::vector<Case> cases = {
      {"nothing", [](LaunchRestoreTest&, const db::Profile&) {}, "", "restored"},
      {"an edit of the profile",
       [](LaunchRestoreTest& t, const db::Profile& p) {
         ASSERT_TRUE(t.db_->Exec("UPDATE profiles SET notes='edited' WHERE id=?", p.id).ok());
       },
       "环境或启动历史已变更，或诊断已过期，请重新检测后恢复", "error"},
      {"a new launch", [](LaunchRestoreTest& t, const db::Profile& p) { t.Launched(p.id, t.FingerprintOf(p.id)); },
       "环境或启动历史已变更，或诊断已过期，请重新检测后恢复", "error"},
      {"the browser started", [](LaunchRestoreTest& t, const db::Profile& p) { t.runtime_->Run(p.id); },
       ErrProfileRunning.message(), "error"},
      {"more than two minutes", [](LaunchRestoreTest& t, const db::Profile&) { t.Advance(std::chrono::seconds(121)); },
       "仅能从当前已完成的启动诊断恢复指纹，请重新检测", "error"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const c::Fingerprint launched = Generated();
    const db::Profile profile = LaunchedProfile(launched, launched);
    c::Fingerprint edited = launched;
    edited.hardware.memory_gb = 4;
    SetFingerprint(profile.id, edited);
    const ProfileLaunchCheck view = Checked(profile.id);
    ASSERT_TRUE(view.can_restore_fingerprint) << view.restore_fingerprint_reason;
    tc.meanwhile(*this, profile);
    const db::Profile before = Comparable(profile.id);

    EXPECT_EQ(service_->RestoreProfileLaunchFingerprint(view.id).message(), tc.error);
    const ProfileLaunchCheck after = View(view.id);
    EXPECT_EQ(after.status, tc.job);
    EXPECT_FALSE(after.can_restore_fingerprint);
    if (tc.error.empty()) {
      EXPECT_EQ(FingerprintOf(profile.id), launched);
      continue;
    }
    EXPECT_EQ(Comparable(profile.id), before);
    if (tc.name != "more than two minutes") {
      EXPECT_EQ(after.error, tc.error);
      EXPECT_EQ(after.restore_fingerprint_reason, "恢复未完成，请重新检测后重试");
    }
    (void)runtime_->Stop(profile.id);
  }
  EXPECT_EQ(service_->RestoreProfileLaunchFingerprint("unknown").message(), "启动诊断不存在，请重新检测");
}

}  // namespace
}  // namespace wrenmoor::services
