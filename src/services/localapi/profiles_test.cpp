// Profile writes through the REST server over the adapter: a cookie and tab
// edit reaches the next launch, and a written profile's extension group
// must exist.
#include <gtest/gtest.h>

#include "chromium/fingerprint.h"
#include "db/extension.h"
#include "db/profiles.h"
#include "services/localapi/localapi_testutil.h"
#include "services/pending_markers.h"
#include "services/profile_launch_testutil.h"

namespace wrenmoor::services::localapi {
namespace {

using jsonutil::Json;
using testing::BodyOf;

class LocalAPIProfileRoutesTest : public testing::LocalAPIServerTest {
 protected:
  void SetUp() override {
    testing::LocalAPIServerTest::SetUp();
    network_ = std::make_unique<services::testing::ExitNetwork>(data_);
  }
  void TearDown() override {
    testing::LocalAPIServerTest::TearDown();
    network_.reset();
  }
  db::Profile Stored() {
    return services::testing::StoredProfile(*services_->browser, *db_, 150, [](chromium::Fingerprint&, db::Profile& p) {
      p.cookies = "[]";
      p.open_urls = std::vector<std::string>{"https://a.example/"};
    });
  }
  db::Profile Read(const std::string& id) {
    auto p = db::Profiles(*db_).GetProfile(id);
    EXPECT_TRUE(p.has_value() && *p);
    return p.has_value() && *p ? **p : db::Profile{};
  }
  std::string Setting(std::string_view prefix, const std::string& id) {
    return db_->GetSetting(std::string(prefix) + id).value_or("<error>");
  }

  std::unique_ptr<services::testing::ExitNetwork> network_;
};

TEST_F(LocalAPIProfileRoutesTest, ACookieAndTabEditReachesTheNextLaunch) {
  const db::Profile p = Stored();
  // An edit saved earlier is still pending.
  ASSERT_FALSE(db_->SetSetting(std::string(kCookiePendingKeyPrefix) + p.id, LarkspireCookieDigest("[]")));
  const std::string cookies = R"([{"name":"a","value":"1","domain":".example.com","path":"/"}])";
  const Json edit{{"cookies", cookies}, {"open_urls", {"  https://b.example/ ", "", "https://c.example/"}}};
  auto patched = Authed("PATCH", "/api/v1/profiles/" + p.id, edit.dump());
  ASSERT_EQ(patched.status, 200) << patched.body;
  const std::vector<std::string> tabs{"https://b.example/", "https://c.example/"};
  EXPECT_EQ(BodyOf(patched)["open_urls"], Json(tabs));

  auto launched = Authed("POST", "/api/v1/profiles/" + p.id + "/launch", R"({"skip_check":true})");
  ASSERT_EQ(launched.status, 200) << launched.body;
  EXPECT_EQ(BodyOf(launched)["status"], "running");
  const auto started = runtime_->kernel.Started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].cookies, cookies);
  EXPECT_TRUE(started[0].replace_cookies);
  EXPECT_EQ(started[0].open_urls, tabs);
  EXPECT_TRUE(started[0].replace_tabs);
  EXPECT_EQ(Setting(kCookiePendingKeyPrefix, p.id), "");
  EXPECT_EQ(Setting(kCookieAppliedKeyPrefix, p.id), LarkspireCookieDigest(cookies));
  EXPECT_EQ(Setting(kTabsPendingKeyPrefix, p.id), "");
  EXPECT_EQ(Setting(kTabsAppliedKeyPrefix, p.id), LarkspireTabsDigest(tabs));
  EXPECT_EQ(network_->TraceRequests(), 0u);

  // Applied once, the same cookies are not handed over again.
  ASSERT_EQ(Authed("POST", "/api/v1/profiles/" + p.id + "/stop", "{}").status, 200);
  ASSERT_EQ(Authed("POST", "/api/v1/profiles/" + p.id + "/launch", R"({"skip_check":true})").status, 200);
  const auto relaunched = runtime_->kernel.Started();
  ASSERT_EQ(relaunched.size(), 2u);
  EXPECT_EQ(relaunched[1].cookies, "");
  EXPECT_FALSE(relaunched[1].replace_cookies);
}

TEST_F(LocalAPIProfileRoutesTest, AWrittenProfilesExtensionGroupMustExist) {
  auto group = services_->extensions->CreateExtensionGroup("tools", "larkspire");
  ASSERT_TRUE(group) << group.error().message();
  const db::Profile p = Stored();
  const std::string path = "/api/v1/profiles/" + p.id;
  const std::string unknown = "no-such-group";
  const std::string refusal = "extension_group_id does not refer to an existing extension group";

  struct Case {
    std::string what;
    std::string method;
    std::string path;
    Json body;
    int status;
  };
  const Case cases[] = {
      {"an unknown group", "PATCH", path, {{"extension_group_id", unknown}}, 422},
      {"a known group", "PATCH", path, {{"extension_group_id", group->id}}, 200},
      {"none", "PATCH", path, {{"extension_group_id", nullptr}}, 200},
      {"a new profile in an unknown group", "POST", "/api/v1/profiles",
       Json{{"name", "new"},
            {"kernel_family", "larkspire"},
            {"extension_group_id", unknown},
            {"fingerprint", Json::parse(p.fingerprint.json)}},
       422},
      {"a new profile in a known group", "POST", "/api/v1/profiles",
       Json{{"name", "new"},
            {"kernel_family", "larkspire"},
            {"extension_group_id", group->id},
            {"fingerprint", Json::parse(p.fingerprint.json)}},
       201},
  };
  for (const auto& c : cases) {
    const db::Profile before = Read(p.id);
    auto res = Authed(c.method, c.path, c.body.dump());
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    if (c.status == 422) {
      EXPECT_EQ(BodyOf(res)["error"]["code"], "invalid_input") << c.what;
      EXPECT_EQ(BodyOf(res)["error"]["message"], refusal) << c.what;
      EXPECT_EQ(Read(p.id), before) << c.what;
    } else {
      const Json& wanted = c.body["extension_group_id"];
      EXPECT_EQ(BodyOf(res)["extension_group_id"], wanted) << c.what;
    }
  }
  auto listed = db::Profiles(*db_).ListProfiles();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);

  // A deleted group is gone for the check too.
  ASSERT_FALSE(services_->extensions->DeleteExtensionGroup(group->id));
  auto gone = Authed("PATCH", path, Json{{"extension_group_id", group->id}}.dump());
  EXPECT_EQ(gone.status, 422) << gone.body;
  EXPECT_EQ(Read(p.id).extension_group_id, std::nullopt);
}

// An import the browser will not keep whole is stored with warnings that
// say what it drops, and a refused text names its cause; both in the
// request's language.
TEST_F(LocalAPIProfileRoutesTest, CookieImportsSayWhatTheBrowserWillNotKeep) {
  const db::Profile p = Stored();
  auto cookie = [](const std::string& name, const std::string& value) {
    return Json{{"name", name}, {"value", value}, {"domain", ".a.example"}, {"path", "/"}};
  };
  Json many = Json::array();
  for (int i = 0; i < 10000; ++i) many.push_back(cookie("c" + std::to_string(i), "v"));
  struct Case {
    const char* what;
    Json cookies;
    std::vector<std::string> english;
    std::vector<std::string> chinese;
  };
  const Case cases[] = {
      {"one small cookie", Json::array({cookie("a", "1")}), {}, {}},
      {"a 1 MB value",
       Json::array({cookie("a", "1"), cookie("big", std::string(1 << 20, 'v'))}),
       {"1 cookies have a name and value of more than 4096 bytes together; the browser will not keep them (the first "
        "is item 2)"},
       {"1 个 Cookie 的名称和值合计超过 4096 字节，浏览器不会保存（首个为第 2 项）"}},
      {"10,000 cookies",
       many,
       {"The domain a.example has 10000 cookies; the browser keeps at most 180 per domain and drops the rest",
        "10000 cookies in all; the browser keeps at most 3300 and drops the rest"},
       {"域名 a.example 有 10000 个 Cookie，浏览器每个域名最多保存 180 个，其余会被清除",
        "共 10000 个 Cookie，浏览器最多保存 3300 个，其余会被清除"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [language, want] : {std::pair{"en", &c.english}, std::pair{"zh-CN", &c.chinese}}) {
      const Json body{{"content", jsonutil::Compact(c.cookies)}, {"format", "auto"}};
      auto answer = Authed("POST", "/api/v1/profiles/" + p.id + "/cookies", jsonutil::Compact(body),
                           {std::string("Accept-Language: ") + language});
      ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 400);
      const Json got = BodyOf(answer);
      EXPECT_EQ(got.value("status", ""), "imported");
      EXPECT_EQ(got.value("warnings", std::vector<std::string>{"<none>"}), *want);
    }
  }

  const Json refused{{"content", R"([{"name":"a","value":"1","domain":".a.example","path":"/","sameSite":"None"}])"}};
  for (const auto& [language, message] :
       {std::pair{"en", "invalid cookie input: item 1 needs Secure with SameSite=None"},
        std::pair{"zh-CN", "Cookie 内容无效：第 1 项使用 SameSite=None 时必须设置 Secure"}}) {
    auto answer = Authed("POST", "/api/v1/profiles/" + p.id + "/cookies", jsonutil::Compact(refused),
                         {std::string("Accept-Language: ") + language});
    EXPECT_EQ(answer.status, 422) << answer.body;
    const Json got = BodyOf(answer);
    EXPECT_EQ(got["error"].value("code", ""), "invalid_configuration") << answer.body;
    EXPECT_EQ(got["error"].value("message", ""), message) << answer.body;
  }
}

}  // namespace
}  // namespace wrenmoor::services::localapi
