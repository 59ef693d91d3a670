#include "api/profiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/test_backend.h"
#include "jsonutil/json.h"

namespace wrenmoor::api {
namespace {

using jsonutil::Json;
using ::testing::HasSubstr;

constexpr char kFingerprint[] =
    R"({"kernel":{"family":"larkspire","major":146},"noise":{"canvas":{"enabled":true,"seed":7}}})";

db::Profile MakeProfile(std::string id, std::string name, std::int64_t display_id, std::int64_t created) {
  db::Profile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.display_id = display_id;
  p.kernel_family = "larkspire";
  p.fingerprint.json = kFingerprint;
  p.status = "stopped";
  p.created_at = base::Time::Unix(1700000000 + created);
  p.updated_at = p.created_at;
  return p;
}

Json Body(const testing::HttpResult& res) {
  auto parsed = jsonutil::Parse(res.body);
  return parsed ? *parsed : Json();
}

class ProfilesTest : public testing::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    auto p = MakeProfile("a1", "Shop 12", 3, 10);
    p.cookies = "[{\"name\":\"sid\",\"value\":\"secret\"}]";
    p.proxy =
        db::ProxyEndpoint{{R"({"scheme":"socks5","host":"10.0.0.1","port":1080,"username":"u","password":"pw"})"}};
    p.tags = std::vector<std::string>{"x", "y"};
    p.group_id = "g1";
    backend_->profiles["a1"] = p;
    backend_->profiles["b2"] = MakeProfile("b2", "Mail", 12, 20);
    backend_->profiles["c3"] = MakeProfile("c3", "Other", 4, 20);
    backend_->profiles["c3"].proxy_id = "x1";
    backend_->groups["g1"] = db::Group{.ID = "g1", .Name = "Work", .Color = "#6366f1", .Icon = "folder"};
    backend_->groups["g2"] = db::Group{.ID = "g2", .Name = "Home", .Color = "#6366f1", .Icon = "folder"};
    backend_->proxies["x1"] = db::Proxy{.ID = "x1", .Name = "Proxy", .Protocol = "http", .Host = "h", .Port = 80};
    backend_->extension_groups.insert("e1");
  }

  db::Profile Stored(const std::string& id) {
    std::lock_guard lock(backend_->mu);
    return backend_->profiles.at(id);
  }

  bool Wrote() {
    for (const auto& c : backend_->Calls()) {
      if (c.starts_with("UpdateProfile") || c.starts_with("PatchProfile") || c.starts_with("CreateProfile")) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(ProfilesTest, PatchMergesTheRequestIntoTheStoredRecord) {
  struct Case {
    const char* name;
    std::string body;
    std::function<void(const db::Profile&)> check;
  };
  const std::vector<Case> cases = {
      {"group null unbinds", R"({"group_id":null})", [](const db::Profile& p) { EXPECT_FALSE(p.group_id); }},
      {"proxy object keeps the rest", R"({"proxy":{"host":"10.0.0.2"}})",
       [](const db::Profile& p) {
         ASSERT_TRUE(p.proxy);
         auto proxy = jsonutil::Parse(p.proxy->json).value();
         EXPECT_EQ(proxy["host"], "10.0.0.2");
         EXPECT_EQ(proxy["password"], "pw");
         EXPECT_EQ(proxy["port"], 1080);
       }},
      {"proxy null removes it", R"({"proxy":null})", [](const db::Profile& p) { EXPECT_FALSE(p.proxy); }},
      {"nested null removes a key", R"({"fingerprint":{"noise":{"canvas":null}}})",
       [](const db::Profile& p) {
         auto fp = jsonutil::Parse(p.fingerprint.json).value();
         EXPECT_FALSE(fp["noise"].contains("canvas"));
         EXPECT_EQ(fp["kernel"]["major"], 146);
       }},
      {"nested value merges", R"({"fingerprint":{"noise":{"canvas":{"seed":9}}}})",
       [](const db::Profile& p) {
         auto fp = jsonutil::Parse(p.fingerprint.json).value();
         EXPECT_EQ(fp["noise"]["canvas"]["seed"], 9);
         EXPECT_EQ(fp["noise"]["canvas"]["enabled"], true);
       }},
      {"array replaces", R"({"tags":["z"]})",
       [](const db::Profile& p) { EXPECT_EQ(p.tags, std::vector<std::string>{"z"}); }},
      {"scalar replaces", R"({"notes":"hello","name":"  Renamed  "})",
       [](const db::Profile& p) {
         EXPECT_EQ(p.notes, "hello");
         EXPECT_EQ(p.name, "  Renamed  ");
         EXPECT_EQ(p.cookies, "[{\"name\":\"sid\",\"value\":\"secret\"}]");
       }},
      {"known extension group", R"({"extension_group_id":"e1","proxy_id":"x1","group_id":"g2"})",
       [](const db::Profile& p) {
         EXPECT_EQ(p.extension_group_id.value_or(""), "e1");
         EXPECT_EQ(p.proxy_id.value_or(""), "x1");
         EXPECT_EQ(p.group_id.value_or(""), "g2");
       }},
  };
  const db::Profile original = Stored("a1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(backend_->mu);
      backend_->profiles["a1"] = original;
    }
    auto res = Authed("PATCH", "/api/v1/profiles/a1", c.body);
    ASSERT_EQ(res.status, 200) << res.body;
    const db::Profile stored = Stored("a1");
    c.check(stored);
    EXPECT_EQ(stored.id, "a1");
    EXPECT_EQ(stored.display_id, 3);
    EXPECT_EQ(Body(res)["cookies"], "");
    EXPECT_EQ(Body(res)["status"], "stopped");
  }
}

TEST_F(ProfilesTest, RefusedWritesChangeNothing) {
  const std::string name201 = "  " + std::string(196, 'n') + "   ";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", 400, "invalid_json", "A nonempty JSON object is required"},
      {"read-only id", R"({"id":"z"})", 400, "unknown_field", "Request contains an unknown or read-only field"},
      {"read-only created_at", R"({"created_at":"2020-01-01T00:00:00Z"})", 400, "unknown_field", ""},
      {"unknown member", R"({"colour":"red"})", 400, "unknown_field", ""},
      {"null name", R"({"name":null})", 422, "invalid_input", "Only association IDs may be null"},
      {"null tags", R"({"tags":null})", 422, "invalid_input", "Only association IDs may be null"},
      {"wrong type", R"({"name":5})", 422, "invalid_input", "Request field types are invalid"},
      {"object onto text", R"({"name":{}})", 422, "invalid_input", "Request field types are invalid"},
      {"unknown nested key", R"({"fingerprint":{"noise":{"sparkle":true}}})", 422, "invalid_input",
       "Request field types are invalid"},
      {"unknown proxy key", R"({"proxy":{"secret":"x"}})", 422, "invalid_input", "Request field types are invalid"},
      {"nested wrong type", R"({"kernel_settings":{"proxy_chain":[{"port":"80"}]}})", 422, "invalid_input",
       "Request field types are invalid"},
      {"blank name", R"({"name":"   "})", 422, "invalid_input", "name must contain 1..200 bytes"},
      {"name of 201 bytes", R"({"name":")" + name201 + R"("})", 422, "invalid_input", "name must contain 1..200 bytes"},
      {"unknown family", R"({"kernel_family":"chrome"})", 422, "unknown_kernel_family", ""},
      {"family mismatch", R"({"kernel_family":"other"})", 422, "invalid_configuration",
       "fingerprint.kernel.family must match kernel_family"},
      {"retired major", R"({"fingerprint":{"kernel":{"major":120}}})", 422, "kernel_version_unsupported",
       "Chrome 120 is no longer supported. Choose another kernel."},
      {"bad version text", R"({"fingerprint":{"kernel":{"selected_version":"abc"}}})", 422, "invalid_input",
       "Select a valid Chromium kernel version."},
      {"unsupported by the family", R"({"fingerprint":{"kernel":{"major":999}}})", 422, "invalid_configuration",
       "The selected kernel version is not supported by this family"},
      {"refused by the validator", R"({"fingerprint":{"identity":{"user_agent":"bad"}}})", 422, "invalid_configuration",
       "Invalid saved fingerprint"},
      {"unknown group", R"({"group_id":"nope"})", 422, "invalid_input", "group_id does not refer to an existing group"},
      {"unknown proxy", R"({"proxy_id":"nope"})", 422, "invalid_input", "proxy_id does not refer to an existing proxy"},
      {"unknown extension group", R"({"extension_group_id":"nope"})", 422, "invalid_input",
       "extension_group_id does not refer to an existing extension group"},
  };
  const db::Profile original = Stored("a1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Authed("PATCH", "/api/v1/profiles/a1", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(Body(res)["error"]["code"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(Body(res)["error"]["message"], c.message);
    }
  }
  EXPECT_FALSE(Wrote());
  EXPECT_EQ(Stored("a1"), original);
}

// Without the service's own edit the handler merges into the record it read
// and stores it whole.
class ProfilesWithoutPatchTest : public ProfilesTest {
 protected:
  void ConfigureMore(ServerConfig& c) override { c.backend.PatchProfile = nullptr; }
};

TEST_F(ProfilesWithoutPatchTest, ChangeIsStoredThroughTheManager) {
  auto res = Authed("PATCH", "/api/v1/profiles/a1", R"({"tags":["z"],"fingerprint":{"noise":{"canvas":null}}})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Stored("a1").tags, std::vector<std::string>{"z"});
  EXPECT_THAT(backend_->Calls(), ::testing::ElementsAre("UpdateProfile a1"));
  EXPECT_EQ(Authed("PATCH", "/api/v1/profiles/a1", R"({"group_id":"nope"})").status, 422);
  EXPECT_EQ(backend_->Calls().size(), 1u);
}

TEST_F(ProfilesTest, RunningProfileIsRefusedBeforeTheBodyIsRead) {
  backend_->running.insert("a1");
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"PATCH", "not json at all"}, {"PATCH", R"({"name":"x"})"}, {"DELETE", std::nullopt}}) {
    auto res = Authed(method, "/api/v1/profiles/a1", body);
    EXPECT_EQ(res.status, 409) << method;
    EXPECT_EQ(Body(res)["error"]["code"], "profile_running");
    EXPECT_EQ(Body(res)["error"]["message"], "Stop the browser before changing this resource");
  }
  EXPECT_TRUE(backend_->Calls().empty());
  EXPECT_EQ(Authed("PATCH", "/api/v1/profiles/zz", R"({"name":"x"})").status, 404);
}

TEST_F(ProfilesTest, ListFiltersSortsAndPages) {
  backend_->running.insert("b2");
  struct Case {
    std::string query;
    std::vector<std::string> ids;
    int total;
  };
  const std::vector<Case> cases = {
      {"", {"b2", "c3", "a1"}, 3},  // newest first, equal times by id
      {"?q=12", {"b2", "a1"}, 2},   // display number 12 and a name holding 12
      {"?q=SHOP", {"a1"}, 1},
      {"?q=c3", {"c3"}, 1},
      {"?group_id=g1", {"a1"}, 1},
      {"?proxy_id=x1", {"c3"}, 1},
      {"?status=running", {"b2"}, 1},
      {"?status=stopped&page_size=1", {"c3"}, 2},
      {"?page=2&page_size=2", {"a1"}, 3},
      {"?page=3&page_size=2", {}, 3},
      {"?page=%2B02&page_size=002", {"a1"}, 3},
      {"?group_id=", {"b2", "c3", "a1"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = Authed("GET", "/api/v1/profiles" + c.query);
    ASSERT_EQ(res.status, 200) << res.body;
    const Json body = Body(res);
    std::vector<std::string> ids;
    for (const auto& item : body["items"]) ids.push_back(item["id"]);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(body["total"], c.total);
    EXPECT_TRUE(body["items"].is_array());
  }
  auto list = Body(Authed("GET", "/api/v1/profiles"));
  EXPECT_EQ(list["items"][0]["status"], "running");
  EXPECT_EQ(list["items"][2]["cookies"], "");
  EXPECT_EQ(list["items"][2]["proxy"]["password"], nullptr);
  EXPECT_EQ(list["page"], 1);
  EXPECT_EQ(list["page_size"], 50);

  for (const auto& [query, message] : std::vector<std::pair<std::string, std::string>>{
           {"?status=Running", "status must be running or stopped"},
           {"?page=1&page=2", "Unsupported or repeated query parameter"},
           {"?sort=name", "Unsupported or repeated query parameter"},
           {"?page_size=201", "page must be 1..1000000 and page_size must be 1..200"},
           {"?page=0", "page must be 1..1000000 and page_size must be 1..200"}}) {
    auto res = Authed("GET", "/api/v1/profiles" + query);
    EXPECT_EQ(res.status, 422) << query;
    EXPECT_EQ(Body(res)["error"]["message"], message) << query;
  }
  backend_->fail_list = true;
  auto failed = Authed("GET", "/api/v1/profiles");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Body(failed)["error"]["message"], "Operation failed");
}

TEST_F(ProfilesTest, ReadShowsLiveStatusAndNoSecrets) {
  {
    std::lock_guard lock(backend_->mu);
    auto& p = backend_->profiles["a1"];
    p.status = "running";  // stale: the launcher decides
    p.proxy = db::ProxyEndpoint{{R"({"scheme":"VLESS","host":"h","port":443,"username":"uuid","password":"pw"})"}};
    p.kernel_settings.json = R"({"proxy_chain":[{"scheme":"shadowsocks","host":"s","port":8388,"password":"k",)"
                             R"("config_json":"{\"shadowsocks\":{\"method\":\"aes-256-gcm\",\"password\":\"k\"}}"}],)"
                             R"("persist_extensions":{"kind":"object","object":[{"name":"Password","value":)"
                             R"({"kind":"number","number":5}},{"name":"list","value":{"kind":"array","array":[)"
                             R"({"kind":"object","object":[{"name":"proxy_password","value":{"kind":"string",)"
                             R"("string":"s3"}}]}]}}]}})";
  }
  auto res = Authed("GET", "/api/v1/profiles/a1");
  ASSERT_EQ(res.status, 200) << res.body;
  const Json p = Body(res);
  EXPECT_EQ(p["status"], "stopped");
  EXPECT_EQ(p["cookies"], "");
  EXPECT_FALSE(p["proxy"].contains("username"));
  EXPECT_FALSE(p["proxy"].contains("password"));
  EXPECT_EQ(p["proxy"]["host"], "h");
  const Json& hop = p["kernel_settings"]["proxy_chain"][0];
  EXPECT_FALSE(hop.contains("password"));
  EXPECT_EQ(hop["host"], "s");
  EXPECT_EQ(jsonutil::Parse(hop["config_json"].get<std::string>()).value(),
            jsonutil::Parse(R"({"shadowsocks":{"method":"aes-256-gcm","password":""}})").value());
  const Json& vendor = p["kernel_settings"]["persist_extensions"];
  EXPECT_EQ(vendor["object"][0]["value"], jsonutil::Parse(R"({"kind":"string"})").value());
  EXPECT_EQ(vendor["object"][1]["value"]["array"][0]["object"][0]["value"],
            jsonutil::Parse(R"({"kind":"string"})").value());
  EXPECT_EQ(Authed("GET", "/api/v1/profiles/none").status, 404);
}

TEST_F(ProfilesTest, CreateValidatesAndAnswersWithLocation) {
  auto created = Authed(
      "POST", "/api/v1/profiles",
      std::string(R"({"name":"New","kernel_family":"larkspire","group_id":null,"fingerprint":)") + kFingerprint + "}");
  ASSERT_EQ(created.status, 201) << created.body;
  const Json body = Body(created);
  EXPECT_EQ(created.Header("location"), "/api/v1/profiles/" + body["id"].get<std::string>());
  EXPECT_EQ(body["name"], "New");

  struct Case {
    std::string body;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"name":"New","kernel_family":"larkspire"})", "invalid_input", "fingerprint is required"},
      {R"({"name":"New","fingerprint":{"kernel":{"family":"larkspire","major":146}}})", "unknown_kernel_family",
       "kernel_family must identify a registered kernel family"},
      {R"({"name":"New","kernel_family":"other","fingerprint":{"kernel":{"family":"larkspire","major":146}}})",
       "invalid_configuration", "fingerprint.kernel.family must match kernel_family"},
      {R"({"name":"New","kernel_family":"larkspire","fingerprint":{"kernel":{"family":"larkspire"},"x":1}})",
       "invalid_input", "Request field types are invalid"},
      {R"({"name":"New","notes":null,"kernel_family":"larkspire","fingerprint":{}})", "invalid_input",
       "Only association IDs may be null"},
  };
  for (const auto& c : cases) {
    auto res = Authed("POST", "/api/v1/profiles", c.body);
    EXPECT_EQ(res.status, 422) << c.body;
    EXPECT_EQ(Body(res)["error"]["code"], c.code) << c.body;
    EXPECT_EQ(Body(res)["error"]["message"], c.message) << c.body;
  }
  EXPECT_EQ(Authed("POST", "/api/v1/profiles", R"({"status":"running"})").status, 400);
}

TEST_F(ProfilesTest, DuplicateTrimsTheNameFirstAndDeleteAnswersNoContent) {
  const std::string padded = "  " + std::string(196, 'n') + "   ";
  auto copy = Authed("POST", "/api/v1/profiles/a1/duplicate", R"({"name":")" + padded + R"("})");
  ASSERT_EQ(copy.status, 201) << copy.body;
  EXPECT_EQ(Body(copy)["name"], std::string(196, 'n'));
  EXPECT_EQ(Body(copy)["cookies"], "");
  EXPECT_EQ(copy.Header("location"), "/api/v1/profiles/" + Body(copy)["id"].get<std::string>());
  EXPECT_EQ(Authed("POST", "/api/v1/profiles/a1/duplicate", R"({"name":"  "})").status, 422);
  EXPECT_EQ(Authed("POST", "/api/v1/profiles/a1/duplicate", R"({"name":"x","id":"y"})").status, 400);
  EXPECT_EQ(Authed("POST", "/api/v1/profiles/none/duplicate", R"({"name":"x"})").status, 404);

  auto gone = Authed("DELETE", "/api/v1/profiles/b2");
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());
  EXPECT_EQ(Authed("DELETE", "/api/v1/profiles/b2").status, 404);
}

}  // namespace
}  // namespace wrenmoor::api
