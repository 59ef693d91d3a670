#include "services/profile_service.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "appevents/events.h"
#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/profiles.h"
#include "locales/messages.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"
#include "services/kernel_alignment.h"
#include "services/pending_markers.h"
#include "services/services_testutil.h"

namespace wrenmoor::services {
namespace {

namespace c = chromium;
namespace fs = std::filesystem;

class ProfileServiceTest : public testing::ProfileServiceFixture {
 protected:
  ProfileServiceTest() : ProfileServiceFixture("profile-service") {}

  db::Profile Sample(const std::string& name, const c::Fingerprint& fp) {
    db::Profile p;
    p.name = name;
    p.kernel_family = "larkspire";
    p.fingerprint.json = *c::EncodeFingerprint(fp);
    p.cookies = "[]";
    p.open_urls = std::vector<std::string>{"https://a.example/", "https://b.example/"};
    p.tags = std::vector<std::string>{"shop"};
    return p;
  }
  db::Profile Created(const std::string& name = "one") {
    auto created = profiles_->CreateProfile(Sample(name, fingerprint_));
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return created.has_value() ? *created : db::Profile{};
  }
  std::map<std::string, std::string> Markers(const std::string& id) {
    std::map<std::string, std::string> out;
    for (auto prefix : {kCookiePendingKeyPrefix, kTabsPendingKeyPrefix}) {
      auto value = *db_->GetSetting(std::string(prefix) + id);
      if (!value.empty()) out[std::string(prefix)] = value;
    }
    return out;
  }
  // A refused write changes no row and emits nothing.
  base::Error Refused(const std::function<base::Error()>& write) {
    const auto settings = testing::SettingsRows(*db_);
    const auto profiles = *db::Profiles(*db_).ListProfiles();
    const int changes = changes_;
    base::Error err = write();
    EXPECT_TRUE(err);
    EXPECT_EQ(testing::SettingsRows(*db_), settings);
    EXPECT_EQ(*db::Profiles(*db_).ListProfiles(), profiles);
    EXPECT_EQ(changes_, changes);
    return err;
  }
};

TEST_F(ProfileServiceTest, CreateReadListDuplicate) {
  auto created = profiles_->CreateProfile(Sample(" \t ", fingerprint_));
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(created->name, "未命名环境");
  EXPECT_EQ(created->status, "stopped");
  EXPECT_EQ(changes_, 1);
  auto details = browser_->FingerprintDeviceDetails("larkspire", *chromium::EncodeFingerprint(fingerprint_));
  ASSERT_TRUE(details.has_value());
  EXPECT_EQ(created->device_details.has_value(), details->has_value());

  auto copy = profiles_->DuplicateProfile(created->id, "  ");
  ASSERT_TRUE(copy.has_value()) << copy.error().message();
  EXPECT_EQ(copy->name, "  ");
  EXPECT_NE(copy->id, created->id);
  EXPECT_NE(copy->display_id, created->display_id);
  EXPECT_EQ(*c::DecodeFingerprint(copy->fingerprint.json), *c::DecodeFingerprint(created->fingerprint.json));
  EXPECT_EQ(copy->cookies, created->cookies);
  EXPECT_EQ(copy->open_urls, created->open_urls);
  EXPECT_EQ(copy->tags, created->tags);
  EXPECT_TRUE(Markers(copy->id).empty());
  EXPECT_EQ(changes_, 2);

  auto list = profiles_->ListProfiles();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  for (const auto& p : *list) EXPECT_EQ(p.device_details, created->device_details);

  EXPECT_FALSE(*profiles_->GetProfile("missing"));
  EXPECT_EQ(profiles_->DuplicateProfile("missing", "x").error().message(), "profile missing not found");
  EXPECT_EQ(profiles_->DuplicateProfile(created->id, "").error().message(), "new profile name cannot be empty");
  EXPECT_EQ(*profiles_->DeleteProfileTag("nobody"), 0);
  EXPECT_EQ(*profiles_->DeleteProfileTag(" shop "), 2);
}

// Repeated lists reuse the details of the last one; whatever the stored rows
// become meanwhile, each list is what a service that never listed gives.
TEST_F(ProfileServiceTest, RepeatedListsFollowTheStoredFingerprints) {
  c::GenerateRequest request;
  request.target.kernel = fingerprint_.kernel;
  request.target.os = "macos";
  request.target.os_version = "15";
  request.seed = "other";
  auto mac = browser_->GenerateFingerprint("larkspire", request);
  ASSERT_TRUE(mac.has_value()) << mac.error().message();
  const std::string mac_json = *c::EncodeFingerprint(*mac);
  const db::Profile a = Created("a");
  const db::Profile b = Created("b");
  auto set_fingerprint = [&](const db::Profile& p, const std::string& json) {
    ASSERT_TRUE(db_->Exec("UPDATE profiles SET fingerprint = ? WHERE id = ?", json, p.id).ok());
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"first list", [] {}},
      {"unchanged", [] {}},
      {"one fingerprint replaced", [&] { set_fingerprint(a, mac_json); }},
      {"both alike", [&] { set_fingerprint(b, mac_json); }},
      {"one not decodable", [&] { set_fingerprint(b, R"({"kernel":{"major":"x"}})"); }},
      {"mended again", [&] { set_fingerprint(b, a.fingerprint.json); }},
      {"another kernel family", [&] { ASSERT_TRUE(db_->Exec("UPDATE profiles SET kernel_family = 'other'").ok()); }},
      {"family back", [&] { ASSERT_TRUE(db_->Exec("UPDATE profiles SET kernel_family = 'larkspire'").ok()); }},
  };
  bool some_details = false;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    auto got = profiles_->ListProfiles();
    auto want = ProfileService(*db_, browser_.get()).ListProfiles();
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error().message(), want.error().message());
      continue;
    }
    EXPECT_EQ(*got, *want);
    for (const auto& p : *want) some_details = some_details || p.device_details.has_value();
  }
  EXPECT_TRUE(some_details);
}

// A long list works its rows out on several threads; each row still gets
// what reading it alone gives, and the error is the first failing row's.
TEST_F(ProfileServiceTest, ALongListGivesEachRowItsOwnDetailsAndTheFirstError) {
  const db::Profile first = Created("first");
  for (int i = 0; i < 699; ++i) ASSERT_TRUE(profiles_->DuplicateProfile(first.id, "copy").has_value());
  // Trailing blanks keep every fingerprint decodable but each text distinct.
  ASSERT_TRUE(db_->Exec("UPDATE profiles SET fingerprint = fingerprint || printf('%*s', rowid, '')").ok());
  auto listed = profiles_->ListProfiles();
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 700u);
  for (const auto& p : *listed) {
    auto alone = profiles_->GetProfile(p.id);
    ASSERT_TRUE(alone.has_value() && *alone);
    ASSERT_EQ(p.device_details, (*alone)->device_details) << p.id;
  }

  const std::string early = (*listed)[300].id, late = (*listed)[600].id;
  ASSERT_TRUE(db_->Exec("UPDATE profiles SET fingerprint = ? WHERE id = ?", R"({"kernel":{"major":true}})", late).ok());
  ASSERT_TRUE(db_->Exec("UPDATE profiles SET fingerprint = ? WHERE id = ?", R"({"kernel":{"major":"x"}})", early).ok());
  const auto want = profiles_->GetProfile(early);
  ASSERT_FALSE(want.has_value());
  ASSERT_NE(want.error().message(), profiles_->GetProfile(late).error().message());
  for (int round = 0; round < 2; ++round) {
    auto failed = profiles_->ListProfiles();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), want.error().message());
  }
}

TEST_F(ProfileServiceTest, UpdateMarkers) {
  const db::Profile stored = Created();
  struct Case {
    std::string name;
    std::function<void(db::Profile&)> edit;
    bool replace_cookies = false, replace_tabs = false;
    bool cookie_marker = false, tabs_marker = false;
  };
  const Case cases[] = {
      {"unchanged", [](db::Profile&) {}},
      {"replace cookies asked", [](db::Profile&) {}, true, false, true, false},
      {"tabs differ only before normalising",
       [](db::Profile& p) {
         p.open_urls = std::vector<std::string>{" https://a.example/ ", "", "https://b.example/"};
       }},
      {"tabs changed", [](db::Profile& p) { p.open_urls = std::vector<std::string>{"https://b.example/"}; }, false,
       false, false, true},
      {"replace tabs asked", [](db::Profile&) {}, false, true, false, true},
      {"cookies changed by a trailing blank", [](db::Profile& p) { p.cookies += " "; }, false, false, true, false},
  };
  const db::Profile original = *db::Profiles(*db_).GetProfile(stored.id).value();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    db::Profile reset = original;
    ASSERT_TRUE(db::Profiles(*db_).UpdateProfile(reset).ok());
    for (auto prefix : {kCookiePendingKeyPrefix, kTabsPendingKeyPrefix}) {
      ASSERT_TRUE(db_->Exec("DELETE FROM settings WHERE key = ?", std::string(prefix) + stored.id).ok());
    }
    db::Profile edited = original;
    tc.edit(edited);
    edited.name = "  renamed  ";
    const int changes = changes_;
    auto err = profiles_->UpdateProfileWithBrowserData(edited, tc.replace_cookies, tc.replace_tabs);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(changes_, changes + 1);
    const db::Profile after = *db::Profiles(*db_).GetProfile(stored.id).value();
    EXPECT_EQ(after.name, "renamed");
    EXPECT_EQ(after.open_urls, NormalizeLarkspireTabs(*edited.open_urls));
    auto markers = Markers(stored.id);
    EXPECT_EQ(markers.contains(std::string(kCookiePendingKeyPrefix)), tc.cookie_marker);
    EXPECT_EQ(markers.contains(std::string(kTabsPendingKeyPrefix)), tc.tabs_marker);
    if (tc.cookie_marker) {
      EXPECT_EQ(markers[std::string(kCookiePendingKeyPrefix)], LarkspireCookieDigest(after.cookies));
    }
    if (tc.tabs_marker) {
      EXPECT_EQ(markers[std::string(kTabsPendingKeyPrefix)], LarkspireTabsDigest(*after.open_urls));
    }
  }
}

TEST_F(ProfileServiceTest, FingerprintChecks) {
  const db::Profile stored = Created();
  struct Case {
    std::string name;
    std::function<void(db::Profile&, c::Fingerprint&)> edit;
    std::string error;  // a prefix; empty: accepted
  };
  const Case cases[] = {
      {"empty fingerprint family", [](db::Profile&, c::Fingerprint& fp) { fp.kernel.family.clear(); },
       "!指纹内核 family 与环境不一致"},
      {"other fingerprint family", [](db::Profile&, c::Fingerprint& fp) { fp.kernel.family = "chromium"; },
       "指纹内核 family 与环境不一致"},
      {"retired kernel", [](db::Profile&, c::Fingerprint& fp) { fp.kernel.selected_version = "139"; },
       locales::KernelVersionUnsupported(139)},
      {"unknown profile family", [](db::Profile& p, c::Fingerprint&) { p.kernel_family = "chromium"; },
       "unknown Chromium kernel"},
      {"User-Agent in the command line",
       [](db::Profile& p, c::Fingerprint&) { p.kernel_settings.json = R"({"command_line":{"User-Agent":"X"}})"; },
       "启动参数中的 "},
      {"user-agent switch without a value",
       [](db::Profile& p, c::Fingerprint&) { p.launch_args = std::vector<std::string>{" --user-agent "}; },
       "启动参数中的 "},
      {"single dash is not examined",
       [](db::Profile& p, c::Fingerprint&) {
         p.launch_args = std::vector<std::string>{"-user-agent=X", "--"};
       },
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    db::Profile profile = Sample("checked", fingerprint_);
    c::Fingerprint fp = fingerprint_;
    tc.edit(profile, fp);
    profile.fingerprint.json = *c::EncodeFingerprint(fp);
    if (tc.error.empty()) {
      EXPECT_TRUE(browser_->ValidateProfileFingerprint(profile).ok());
      continue;
    }
    if (tc.error.starts_with("!")) {  // passes that check, whatever the family's validator says
      EXPECT_FALSE(browser_->ValidateProfileFingerprint(profile).message().starts_with(tc.error.substr(1)));
      continue;
    }
    EXPECT_TRUE(browser_->ValidateProfileFingerprint(profile).message().starts_with(tc.error))
        << browser_->ValidateProfileFingerprint(profile).message();
    EXPECT_TRUE(Refused([&] { return profiles_->CreateProfile(profile).error(); }).message().starts_with(tc.error));
    profile.id = stored.id;
    EXPECT_TRUE(Refused([&] { return profiles_->UpdateProfile(profile); }).message().starts_with(tc.error));
  }
  // A stored profile whose kernel was retired since cannot be duplicated.
  db::Profile retired = *db::Profiles(*db_).GetProfile(stored.id).value();
  c::Fingerprint old = fingerprint_;
  old.kernel.selected_version = "139";
  retired.fingerprint.json = *c::EncodeFingerprint(old);
  ASSERT_TRUE(db::Profiles(*db_).UpdateProfile(retired).ok());
  auto err = Refused([&] { return profiles_->DuplicateProfile(stored.id, "copy").error(); });
  EXPECT_NE(err.As<RetiredKernel>(), nullptr);
}

TEST_F(ProfileServiceTest, UpdateRefusals) {
  db::Profile stored = Created();
  runtime_->Run(stored.id);
  EXPECT_TRUE(Refused([&] { return profiles_->UpdateProfile(stored); }).Is(ErrProfileRunning));
  runtime_->Exit({.profile_id = stored.id});

  ProfileService without(*db_, nullptr);
  EXPECT_EQ(Refused([&] { return without.UpdateProfile(stored); }).message(), "浏览器服务未初始化，无法修改环境配置");
  auto listed = without.ListProfiles();
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_EQ(listed->front().device_details, stored.device_details);

  db::Profile gone = stored;
  gone.id = "gone";
  EXPECT_TRUE(Refused([&] { return profiles_->UpdateProfile(gone); }).Is(db::ErrNotFound));

  // Without a browser service a deletion goes straight to the store.
  const int changes = changes_;
  ASSERT_TRUE(without.DeleteProfile(stored.id).ok());
  EXPECT_EQ(changes_, changes + 1);
  EXPECT_FALSE(*profiles_->GetProfile(stored.id));
}

}  // namespace
}  // namespace wrenmoor::services
