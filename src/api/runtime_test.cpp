#include "api/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "api/launch_check.h"
#include "api/test_backend.h"
#include "jsonutil/json.h"

namespace wrenmoor::api {
namespace {

using jsonutil::Json;
using ::testing::ElementsAre;

const base::Error ErrEndpointNotReady = base::Error::New("automation endpoint is not ready");

Json Body(const testing::HttpResult& res) {
  auto parsed = jsonutil::Parse(res.body);
  return parsed ? *parsed : Json();
}

db::Profile MakeProfile(std::string id, std::int64_t major = 146) {
  db::Profile p;
  p.id = std::move(id);
  p.name = "P " + p.id;
  p.kernel_family = "larkspire";
  p.fingerprint.json = R"({"kernel":{"family":"larkspire","major":)" + std::to_string(major) + "}}";
  p.created_at = base::Time::Unix(1700000000);
  return p;
}

ProfileLaunchCheck Report(std::string id, std::string status, int warnings, int errors) {
  ProfileLaunchCheck c{.profile_id = std::move(id), .status = std::move(status), .completed = 6, .total = 6};
  c.checks = {
      {"profile", "环境与数据目录", "passed", ""},
      {"fingerprint", "指纹一致性", warnings ? "warning" : "passed", warnings ? "诊断发现提醒项，请确认后再启动" : ""}};
  c.warning_count = warnings;
  c.error_count = errors;
  c.can_launch = c.status == "ready" && warnings == 0 && errors == 0;
  return c;
}

base::Error Refusal(int status, std::string code, std::string message, ProfileLaunchCheck check) {
  return ProfileLaunchCheckError{APIError{status, std::move(code), std::move(message)}, std::move(check)}.AsError();
}

class RuntimeTest : public testing::ResourceTest {
 protected:
  void ConfigureMore(ServerConfig& c) override {
    auto b = backend_;
    c.backend.Runtime = [this, b](const std::string& id) -> base::Result<RuntimeInfo> {
      if (not_ready_.contains(id)) return base::Fail(base::Wrap(ErrEndpointNotReady, id));
      if (broken_.contains(id)) return base::Fail(base::Error::New("process table unreadable"));
      if (!b->IsProfileRunning(id) || exits_.contains(id)) return RuntimeInfo{.profile_id = id, .status = "stopped"};
      return RuntimeInfo{.profile_id = id,
                         .status = "running",
                         .pid = 4242,
                         .debug_port = 9333,
                         .cdp_url = "http://127.0.0.1:9333",
                         .ws_endpoint = "ws://127.0.0.1:9333/devtools/browser/abc"};
    };
    c.backend.LaunchCheckedProfile = [this, b](const base::Context::Ptr& ctx, const std::string& id) -> base::Error {
      EXPECT_TRUE(ctx);
      checked_launches_.push_back(id);
      if (auto it = refusals_.find(id); it != refusals_.end()) return it->second;
      return b->LaunchProfile(id);
    };
    c.backend.CheckProfileLaunch = [this](const base::Context::Ptr&,
                                          const std::string& id) -> base::Result<ProfileLaunchCheck> {
      if (auto it = reports_.find(id); it != reports_.end()) return it->second;
      return Report(id, "ready", 0, 0);
    };
    c.backend.ClassifyError = [](const base::Error& err) -> std::optional<APIError> {
      if (err.Is(ErrEndpointNotReady)) {
        return APIError{503, "browser_not_ready", "The browser automation endpoint is not ready; retry shortly"};
      }
      return std::nullopt;
    };
    c.backend.ImportCookies = [this](const std::string& id, const std::string& content,
                                     const std::string& format) -> base::Result<std::vector<std::string>> {
      imports_.push_back(id + "|" + content + "|" + format);
      return std::vector<std::string>{};
    };
    c.backend.ExportCookies = [](const std::string&, const std::string& format) -> base::Result<CookieExportResult> {
      return CookieExportResult{.format = format, .source = "pending_import", .content = "[]"};
    };
    c.backend.ClearCache = [](const std::string&) -> base::Result<JSONText> {
      return JSONText(R"({"cache_bytes":0,"data_dir":"/d","data_exists":true,"running":false,"total_bytes":12})");
    };
  }

  void SetUp() override {
    ResourceTest::SetUp();
    for (const char* id : {"a", "b", "c"}) backend_->profiles[id] = MakeProfile(id);
  }

  std::vector<std::string> Launches() {
    std::vector<std::string> out;
    for (const auto& c : backend_->Calls()) {
      if (c.starts_with("LaunchProfile")) out.push_back(c);
    }
    return out;
  }

  std::set<std::string> not_ready_, broken_, exits_;
  std::map<std::string, base::Error> refusals_;
  std::map<std::string, ProfileLaunchCheck> reports_;
  std::vector<std::string> checked_launches_, imports_;
};

TEST_F(RuntimeTest, LaunchRunsTheCheckUnlessSkipped) {
  struct Case {
    std::optional<std::string> body;
    int status;
    bool checked;
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 200, true, ""},
      {"{}", 200, true, ""},
      {R"({"skip_check":false})", 200, true, ""},
      {R"({"skip_check":true})", 200, false, ""},
      {R"({"skip_check":null})", 422, false, "skip_check must be a boolean"},
      {R"({"skip_check":"true"})", 422, false, "skip_check must be a boolean"},
      {R"({"skip_check":1})", 422, false, "skip_check must be a boolean"},
      {R"({"force":true})", 400, false, "Expected one JSON object with supported fields and types"},
      {"[]", 400, false, "Expected one JSON object with supported fields and types"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.value_or("(none)"));
    checked_launches_.clear();
    backend_->running.clear();
    auto res = c.body ? Authed("POST", "/api/v1/profiles/a/launch", c.body)
                      : Authed("POST", "/api/v1/profiles/a/launch", std::nullopt, {"Content-Length: 0"});
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(checked_launches_.size(), c.checked ? 1u : 0u);
    if (c.status == 200) {
      EXPECT_EQ(Body(res), Json::parse(R"({"profile_id":"a","status":"running","pid":4242,"debug_port":9333,)"
                                       R"("cdp_url":"http://127.0.0.1:9333",)"
                                       R"("ws_endpoint":"ws://127.0.0.1:9333/devtools/browser/abc"})"));
    } else {
      EXPECT_EQ(Body(res)["error"]["message"], c.message);
    }
  }
  // Already running: nothing is started.
  backend_->running = {"a"};
  const auto before = Launches().size();
  EXPECT_EQ(Authed("POST", "/api/v1/profiles/a/launch", R"({"skip_check":true})").status, 200);
  EXPECT_EQ(Launches().size(), before);
}

TEST_F(RuntimeTest, LaunchRefusalsKeepTheirReport) {
  refusals_["a"] =
      Refusal(409, "launch_check_warning", "Browser launch checks require review; resolve warnings before starting",
              Report("a", "ready", 1, 0));
  refusals_["b"] = Refusal(422, "launch_check_failed", "Browser launch checks failed; review the check report",
                           Report("b", "blocked", 0, 1));
  refusals_["c"] = APIError{429, "launch_check_limit", "Too many browser launch checks; retry later"}.AsError();

  auto warned = Authed("POST", "/api/v1/profiles/a/launch", "{}");
  EXPECT_EQ(warned.status, 409);
  EXPECT_EQ(Body(warned)["error"]["code"], "launch_check_warning");
  EXPECT_EQ(Body(warned)["check"]["warning_count"], 1);
  EXPECT_EQ(Body(warned)["check"]["can_launch"], false);
  EXPECT_EQ(Body(warned)["check"]["checks"][1]["title"], "Fingerprint consistency");
  EXPECT_EQ(warned.Header("content-language"), "en");

  auto blocked = Authed("POST", "/api/v1/profiles/b/launch", "{}", {"Accept-Language: zh-CN,zh;q=0.9"});
  EXPECT_EQ(blocked.status, 422);
  EXPECT_EQ(Body(blocked)["error"]["code"], "launch_check_failed");
  EXPECT_EQ(Body(blocked)["error"]["message"], "启动诊断未通过，请查看诊断报告");
  EXPECT_EQ(Body(blocked)["check"]["checks"][1]["title"], "指纹一致性");
  EXPECT_EQ(blocked.Header("content-language"), "zh-cn");

  auto limited = Authed("POST", "/api/v1/profiles/c/launch");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(Body(limited), Json::parse(R"({"error":{"code":"launch_check_limit",)"
                                       R"("message":"Too many browser launch checks; retry later"}})"));
  EXPECT_TRUE(Launches().empty());
  const auto logged = Logged();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].ErrorCode, "launch_check_warning");
  EXPECT_EQ(logged[1].ErrorCode, "launch_check_failed");
}

TEST_F(RuntimeTest, LaunchChecksTheKernelAndTheOutcome) {
  backend_->profiles["old"] = MakeProfile("old", 120);
  backend_->profiles["none"] = MakeProfile("none", 0);
  backend_->profiles["odd"] = MakeProfile("odd");
  backend_->profiles["odd"].kernel_family = "chrome";
  backend_->profiles["gone"] = MakeProfile("gone");
  exits_.insert("gone");
  struct Case {
    std::string id;
    int status;
    std::string code;
  };
  for (const auto& c : std::vector<Case>{{"old", 422, "kernel_version_unsupported"},
                                         {"none", 422, "invalid_input"},
                                         {"odd", 422, "unknown_kernel_family"},
                                         {"gone", 503, "browser_not_ready"},
                                         {"missing", 404, "not_found"}}) {
    auto res = Authed("POST", "/api/v1/profiles/" + c.id + "/launch", R"({"skip_check":true})");
    EXPECT_EQ(res.status, c.status) << c.id << res.body;
    EXPECT_EQ(Body(res)["error"]["code"], c.code) << c.id;
  }
  EXPECT_THAT(Launches(), ElementsAre("LaunchProfile gone"));
}

TEST_F(RuntimeTest, StopTwiceAndItsBody) {
  backend_->running.insert("a");
  for (int i = 0; i < 2; ++i) {
    auto res = Authed("POST", "/api/v1/profiles/a/stop");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(Body(res), Json::parse(R"({"profile_id":"a","status":"stopped"})"));
  }
  EXPECT_EQ(Authed("POST", "/api/v1/profiles/a/stop", "{}").status, 200);
  auto member = Authed("POST", "/api/v1/profiles/a/stop", R"({"now":true})");
  EXPECT_EQ(member.status, 422);
  EXPECT_EQ(Body(member)["error"]["message"], "This action accepts an empty body or {}");
  EXPECT_EQ(Authed("POST", "/api/v1/profiles/a/stop", "null").status, 400);
}

TEST_F(RuntimeTest, RunningListLeavesOutABrowserNotReadyYet) {
  EXPECT_EQ(Body(Authed("GET", "/api/v1/profiles/running")), Json::parse(R"({"items":[]})"));
  backend_->running = {"a", "b", "c"};
  not_ready_.insert("b");
  auto res = Authed("GET", "/api/v1/profiles/running");
  ASSERT_EQ(res.status, 200) << res.body;
  const Json listed = Body(res);
  std::vector<std::string> ids;
  for (const auto& item : listed["items"]) ids.push_back(item["profile_id"]);
  EXPECT_THAT(ids, ElementsAre("a", "c"));

  broken_.insert("c");
  auto failed = Authed("GET", "/api/v1/profiles/running");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Body(failed)["error"]["code"], "internal_error");

  auto status = Authed("GET", "/api/v1/profiles/b/status");
  EXPECT_EQ(status.status, 503);
  EXPECT_EQ(Body(status)["error"]["code"], "browser_not_ready");
}

TEST_F(RuntimeTest, BatchWorksItemByItem) {
  refusals_["b"] =
      Refusal(409, "launch_check_warning", "Browser launch checks require review; resolve warnings before starting",
              Report("b", "ready", 1, 0));
  auto res = Authed("POST", "/api/v1/profiles/batch", R"({"action":"launch","ids":["a","missing","b","c"]})",
                    {"Accept-Language: zh-CN"});
  ASSERT_EQ(res.status, 200) << res.body;
  const Json body = Body(res);
  EXPECT_EQ(body["succeeded"], 2);
  EXPECT_EQ(body["failed"], 2);
  ASSERT_EQ(body["items"].size(), 4u);
  EXPECT_EQ(body["items"][0]["id"], "a");
  EXPECT_EQ(body["items"][0]["success"], true);
  EXPECT_EQ(body["items"][0]["data"]["status"], "running");
  EXPECT_EQ(body["items"][1]["error"], Json::parse(R"({"code":"not_found","message":"资源不存在"})"));
  EXPECT_FALSE(body["items"][1].contains("check"));
  EXPECT_EQ(body["items"][2]["error"]["code"], "launch_check_warning");
  EXPECT_EQ(body["items"][2]["check"]["checks"][1]["message"], "诊断发现提醒项，请确认后再启动");
  EXPECT_EQ(body["items"][2]["check"]["warning_count"], 1);
  EXPECT_EQ(body["items"][3]["success"], true);
  EXPECT_EQ(res.Header("content-language"), "zh-cn");
  const auto logged = Logged();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].BatchTotal, 4);
  EXPECT_EQ(logged[0].BatchFailed, 2);

  auto en = Body(Authed("POST", "/api/v1/profiles/batch", R"({"action":"launch","ids":["b"]})"));
  EXPECT_EQ(en["items"][0]["check"]["checks"][1]["message"], "The check found warnings; confirm them before launching");

  auto stopped = Body(Authed("POST", "/api/v1/profiles/batch", R"({"action":"stop","ids":["a","c"]})"));
  EXPECT_EQ(stopped["succeeded"], 2);
  EXPECT_TRUE(backend_->running.empty());
}

TEST_F(RuntimeTest, BatchRefusalsComeBeforeAnything) {
  std::string ids21;
  for (int i = 0; i < 21; ++i) ids21 += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"action":"launch","ids":[)" + ids21 + "]}", 422, "ID list is empty or exceeds the operation limit"},
      {R"({"action":"launch","ids":[]})", 422, "ID list is empty or exceeds the operation limit"},
      {R"({"action":"launch","ids":["a",""]})", 422, "IDs must be nonempty and distinct"},
      {R"({"action":"launch","ids":["a"," "]})", 422, "IDs must be nonempty and distinct"},
      {R"({"action":"launch","ids":["a","a"]})", 422, "IDs must be nonempty and distinct"},
      {R"({"action":"restart","ids":["a"]})", 422, "action must be launch or stop"},
      {R"({"action":"stop","ids":["a"],"skip_check":false})", 422, "skip_check is only supported for launch actions"},
      {R"({"action":"stop","ids":["a"],"skip_check":null})", 422, "skip_check is only supported for launch actions"},
      {R"({"action":"launch","ids":["a"],"skip_check":"yes"})", 422, "skip_check must be a boolean"},
      {R"({"action":"launch","ids":["a"],"extra":1})", 400, "Expected one JSON object with supported fields and types"},
  };
  for (const auto& c : cases) {
    auto res = Authed("POST", "/api/v1/profiles/batch", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(Body(res)["error"]["message"], c.message) << c.body;
  }
  EXPECT_TRUE(backend_->Calls().empty());
  EXPECT_TRUE(checked_launches_.empty());
}

TEST_F(RuntimeTest, LaunchCheckEndpointAnswersTheReport) {
  reports_["b"] = Report("b", "ready", 1, 0);
  reports_["c"] = Report("c", "blocked", 0, 1);
  EXPECT_EQ(Authed("POST", "/api/v1/profiles/a/launch-check", std::nullopt, {"Content-Length: 0"}).status, 200);
  auto plain = Authed("POST", "/api/v1/profiles/a/launch-check", "{}");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(Body(plain)["can_launch"], true);
  EXPECT_EQ(Body(plain)["checks"][0]["title"], "Profile and data directory");
  EXPECT_EQ(plain.Header("content-language"), "en");
  auto warned = Authed("POST", "/api/v1/profiles/b/launch-check", "{}", {"Accept-Language: en;q=0.5, zh-CN"});
  EXPECT_EQ(warned.status, 200);
  EXPECT_EQ(Body(warned)["can_launch"], false);
  EXPECT_EQ(Body(warned)["checks"][0]["title"], "环境与数据目录");
  EXPECT_EQ(warned.Header("content-language"), "zh-cn");
  EXPECT_EQ(Authed("POST", "/api/v1/profiles/c/launch-check", "{}").status, 200);
  EXPECT_EQ(Authed("POST", "/api/v1/profiles/a/launch-check", R"({"x":1})").status, 400);
  EXPECT_EQ(Authed("POST", "/api/v1/profiles/none/launch-check", "{}").status, 404);
  const auto logged = Logged();
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_EQ(logged[2].ErrorCode, "launch_check_warning");
  EXPECT_EQ(logged[3].ErrorCode, "launch_check_failed");
  EXPECT_TRUE(Launches().empty());
}

TEST_F(RuntimeTest, CookiesAndCache) {
  struct Case {
    std::string body;
    int status;
    std::string imported;
  };
  const std::vector<Case> cases = {
      {R"({"content":"[]"})", 200, "a|[]|auto"},
      {R"({"content":" a=b ","format":""})", 200, "a| a=b |auto"},
      {R"({"content":"x","format":"netscape"})", 200, "a|x|netscape"},
      {R"({"content":"x","format":"header"})", 200, "a|x|header"},
      {R"({"content":"   ","format":"json"})", 422, ""},
      {R"({"content":"x","format":"csv"})", 422, ""},
      {R"({"content":"x","format":"JSON"})", 422, ""},
      {R"({"content":"x","source":"y"})", 400, ""},
  };
  for (const auto& c : cases) {
    imports_.clear();
    auto res = Authed("POST", "/api/v1/profiles/a/cookies", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(Body(res), Json::parse(R"({"status":"imported","warnings":[]})"));
      EXPECT_THAT(imports_, ElementsAre(c.imported));
    } else {
      EXPECT_TRUE(imports_.empty());
    }
    if (c.status == 422) {
      EXPECT_EQ(Body(res)["error"]["message"], "Provide nonempty content and format auto, json, netscape or header");
    }
  }
  EXPECT_EQ(Authed("POST", "/api/v1/profiles/none/cookies", R"({"content":"x"})").status, 404);

  EXPECT_EQ(Body(Authed("GET", "/api/v1/profiles/a/cookies")),
            Json::parse(R"({"format":"json","source":"pending_import","content":"[]"})"));
  EXPECT_EQ(Body(Authed("GET", "/api/v1/profiles/a/cookies?format=netscape&x=1"))["format"], "netscape");
  auto caps = Authed("GET", "/api/v1/profiles/a/cookies?format=NETSCAPE");
  EXPECT_EQ(caps.status, 422);
  EXPECT_EQ(Body(caps)["error"]["message"], "format must be json or netscape");

  auto cache = Authed("DELETE", "/api/v1/profiles/a/cache");
  EXPECT_EQ(cache.status, 200);
  EXPECT_EQ(Body(cache)["total_bytes"], 12);
  EXPECT_EQ(Authed("DELETE", "/api/v1/profiles/none/cache").status, 404);
}

// Without the optional slots the routes answer 503 with their own texts.
class RuntimeWithoutSlotsTest : public testing::ResourceTest {};

TEST_F(RuntimeWithoutSlotsTest, AbsentSlotsAnswerUnavailable) {
  backend_->profiles["a"] = MakeProfile("a");
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/profiles/a/status", std::nullopt, "Browser runtime information is unavailable"},
      {"POST", "/api/v1/profiles/a/launch", "{}", "Launch checks are not available"},
      {"POST", "/api/v1/profiles/a/launch-check", "{}", "This API service is not ready"},
      {"POST", "/api/v1/profiles/a/cookies", R"({"content":"x"})", "This API service is not ready"},
      {"GET", "/api/v1/profiles/a/cookies", std::nullopt, "This API service is not ready"},
      {"DELETE", "/api/v1/profiles/a/cache", std::nullopt, "This API service is not ready"},
  };
  for (const auto& c : cases) {
    auto res = Authed(c.method, c.path, c.body);
    EXPECT_EQ(res.status, 503) << c.path;
    EXPECT_EQ(Body(res)["error"]["code"], "service_unavailable") << c.path;
    EXPECT_EQ(Body(res)["error"]["message"], c.message) << c.path;
  }
}

}  // namespace
}  // namespace wrenmoor::api
