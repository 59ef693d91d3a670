#include "api/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "api/body.h"
#include "api/errors.h"
#include "api/http_server.h"
#include "api/openapi.h"
#include "api/origin.h"
#include "api/routes.h"
#include "api/test_client.h"
#include "base/strings.h"
#include "base/testing/command.h"
#include "db/errors.h"
#include "jsonutil/json.h"

namespace wrenmoor::api {
namespace {

using ::testing::HasSubstr;
using testing::HttpResult;
using testing::kToken;
using testing::Send;

std::string Concrete(std::string_view path) {
  std::string out(path);
  for (auto [from, to] :
       std::vector<std::pair<std::string, std::string>>{{"{id}", "0b8f2d2e-8f39-4c2b-9a53-3d3c8e1f2a10"},
                                                        {"{family}", "larkspire"},
                                                        {"{job_id}", "5f0c4d5e-1a2b-4c3d-8e9f-001122334455"},
                                                        {"{version}", "140"},
                                                        {"{credential}", "cred"},
                                                        {"{kind}", "page"},
                                                        {"{target}", "t1"}}) {
    for (auto pos = out.find(from); pos != std::string::npos; pos = out.find(from)) out.replace(pos, from.size(), to);
  }
  return std::string(kAPIPrefix) + out;
}

struct NullProfiles : ProfileManager {
  base::Result<db::Profile> CreateProfile(const db::Profile&) override { return base::Fail(base::Error::New("x")); }
  base::Error DeleteProfile(const std::string&) override { return {}; }
  base::Result<db::Profile> DuplicateProfile(const std::string&, const std::string&) override {
    return base::Fail(base::Error::New("x"));
  }
  base::Result<std::optional<db::Profile>> GetProfile(const std::string&) override { return std::nullopt; }
  base::Result<std::vector<db::Profile>> ListProfiles() override { return std::vector<db::Profile>{}; }
  base::Error UpdateProfile(const db::Profile&) override { return {}; }
};
struct NullProxies : ProxyManager {
  base::Result<db::Proxy> CreateProxy(const db::Proxy&) override { return base::Fail(base::Error::New("x")); }
  base::Error DeleteProxy(const std::string&) override { return {}; }
  base::Result<std::optional<db::Proxy>> GetProxy(const std::string&) override { return std::nullopt; }
  base::Result<std::vector<db::Proxy>> ListProxies() override { return std::vector<db::Proxy>{}; }
  base::Error UpdateProxy(const db::Proxy&) override { return {}; }
};
struct NullGroups : GroupManager {
  base::Error AssignProfilesToGroup(const std::string&, const std::vector<std::string>&) override { return {}; }
  base::Result<db::Group> CreateGroup(const db::Group&) override { return base::Fail(base::Error::New("x")); }
  base::Error DeleteGroup(const std::string&) override { return {}; }
  base::Result<std::optional<db::Group>> GetGroup(const std::string&) override { return std::nullopt; }
  base::Result<std::vector<db::Group>> ListGroups() override { return std::vector<db::Group>{}; }
  base::Error UpdateGroup(const db::Group&) override { return {}; }
};
struct NullLauncher : ProfileLauncher {
  bool IsProfileRunning(const std::string&) override { return false; }
  base::Error LaunchProfile(const std::string&) override { return {}; }
  base::Error StopProfile(const std::string&) override { return {}; }
};

struct FakeKernel : chromium::Kernel {
  base::Result<chromium::Capabilities> Capabilities(const chromium::Target&) const override {
    return chromium::Capabilities{};
  }
  std::string DisplayName() const override { return "Larkspire"; }
  chromium::KernelID ID() const override { return "larkspire"; }
  bool Supports(const chromium::Version&) const override { return true; }
};

void FillBackend(ServerConfig& c) {
  c.backend.Profiles = std::make_shared<NullProfiles>();
  c.backend.Proxies = std::make_shared<NullProxies>();
  c.backend.Groups = std::make_shared<NullGroups>();
  c.runner = std::make_shared<NullLauncher>();
  c.backend.LookupKernel = [](const std::string& family) -> base::Result<chromium::Binding> {
    if (family != "larkspire") return base::Fail(base::Wrap(chromium::ErrUnknownKernel, family));
    chromium::Binding b;
    b.kernel = std::make_shared<FakeKernel>();
    return b;
  };
}

// ---- authentication, CORS and routing ------------------------------------------

class SecurityTest : public testing::ServerTest {
 protected:
  void Configure(ServerConfig& c) override { FillBackend(c); }
};

TEST_F(SecurityTest, LocalModeListensOnLoopbackOnly) {
  std::ifstream tcp("/proc/net/tcp");
  std::stringstream text;
  text << tcp.rdbuf();
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", server_->port());
  EXPECT_THAT(text.str(), HasSubstr(std::string("0100007F:") + port_hex + " 00000000:0000 0A"));
  EXPECT_FALSE(server_->RemoteMode());
}

TEST_F(SecurityTest, EveryBearerRouteRefusesWithoutTheToken) {
  const std::vector<std::vector<std::string>> bad = {{},
                                                     {"Authorization: bearer " + std::string(kToken)},
                                                     {"Authorization: Bearer  " + std::string(kToken)},
                                                     {"Authorization: Bearer " + std::string(kToken) + "x"},
                                                     {"Authorization: Basic " + std::string(kToken)}};
  for (const auto& r : V1Routes()) {
    if (r.path == "/health" || r.path.find("/cdp/") != std::string_view::npos) continue;
    for (const auto& headers : bad) {
      auto res = Send({.method = std::string(r.method), .url = URL(Concrete(r.path)), .headers = headers});
      EXPECT_EQ(res.status, 401) << r.method << " " << r.path;
      EXPECT_EQ(res.Header("www-authenticate"), "Bearer");
      EXPECT_THAT(res.body, HasSubstr(R"("code":"unauthorized")"));
    }
  }
  server_->SetToken("");
  for (const auto& r : V1Routes()) {
    if (r.path == "/health" || r.path.find("/cdp/") != std::string_view::npos) continue;
    auto res =
        Send({.method = std::string(r.method), .url = URL(Concrete(r.path)), .headers = {"Authorization: Bearer "}});
    EXPECT_EQ(res.status, 401) << r.path;
  }
}

TEST_F(SecurityTest, HealthOnlyByGetWithoutToken) {
  auto ok = Get("/api/v1/health");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(jsonutil::Parse(ok.body).value(), jsonutil::Parse(R"({"status":"ok","api_version":"v1"})").value());
  EXPECT_EQ(ok.Header("cache-control"), "no-store");
  EXPECT_EQ(ok.Header("x-content-type-options"), "nosniff");
  EXPECT_FALSE(ok.HasHeader("access-control-allow-origin"));
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"HEAD", "/api/v1/health"}, {"POST", "/api/v1/health"}, {"GET", "/api/v1/health/"}}) {
    EXPECT_EQ(Send({.method = method, .url = URL(path)}).status, 401) << method << path;
  }
}

// A page whose own name was made to resolve to this machine reaches the port
// but still sends that name: locally only loopback names are answered, in
// remote mode any well-formed name or address.
TEST_F(SecurityTest, OnlyTheServersOwnNamesAreAnswered) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string host;  // empty: no Host header
    bool local;
    bool remote;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, true, true},
      {"127.0.0.1", true, true},
      {"localhost:" + port, true, true},
      {"LocalHost", true, true},
      {"127.8.9.10:" + port, true, true},
      {"[::1]:" + port, true, true},
      {"rebound.example:" + port, false, true},
      {"rebound.example", false, true},
      {"127.0.0.1.rebound.example", false, true},
      {"localhost.rebound.example", false, true},
      {"192.168.1.20:" + port, false, true},
      {"[::2]", false, true},
      {"localhost:0", false, false},
      {"localhost:", false, false},
      {"bad_name", false, false},
      {"user@localhost", false, false},
      {"", false, false},
  };
  for (const bool remote : {false, true}) {
    if (remote) {
      ASSERT_FALSE(server_->RebindAddress("0.0.0.0", server_->port()));
    }
    for (const auto& c : cases) {
      SCOPED_TRACE((remote ? "remote " : "local ") + c.host);
      const std::vector<std::string> host = {c.host.empty() ? "Host:" : "Host: " + c.host};
      auto res = Send({.url = URL("/api/v1/health"), .headers = host});
      if (remote ? c.remote : c.local) {
        EXPECT_EQ(res.status, 200) << res.body;
        continue;
      }
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body,
                R"({"error":{"code":"origin_forbidden","message":"The Host header does not name this server"}})"
                "\n");
      auto authed = Send({.url = URL("/api/v1/openapi.json"),
                          .headers = {host[0], "Authorization: Bearer " + std::string(kToken), "Accept-Language: zh"}});
      EXPECT_EQ(authed.status, 403);
      EXPECT_THAT(authed.body, HasSubstr("Host 请求头指向的不是本服务"));
    }
  }
}

TEST_F(SecurityTest, UnmatchedPathNeedsTheTokenBeforeNotFound) {
  EXPECT_EQ(Get("/api/v1/nothing").status, 401);
  auto found = Authed("GET", "/api/v1/nothing");
  EXPECT_EQ(found.status, 404);
  EXPECT_THAT(found.body, HasSubstr(R"({"error":{"code":"not_found","message":"Endpoint not found"}})"));
  auto method = Authed("PUT", "/api/v1/health");
  EXPECT_EQ(method.status, 405);
  EXPECT_FALSE(method.HasHeader("allow"));
}

TEST_F(SecurityTest, PreflightAndOriginRefusal) {
  auto pre = Send({.method = "OPTIONS", .url = URL("/api/v1/profiles"), .headers = {"Origin: http://localhost:5173"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.Header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(pre.Header("access-control-allow-methods"), "GET, POST, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(pre.Header("access-control-allow-headers"), "Content-Type, Authorization");
  EXPECT_EQ(pre.Header("access-control-expose-headers"), "X-Request-ID");
  for (const auto& method : {"OPTIONS", "GET"}) {
    auto refused = Send({.method = method, .url = URL("/api/v1/health"), .headers = {"Origin: http://example.com"}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"error":{"code":"origin_forbidden","message":"Browser origin is not allowed"}})"
                            "\n");
    EXPECT_FALSE(refused.HasHeader("content-language"));
  }
  auto logged = Logged();
  ASSERT_EQ(logged.size(), 2u);  // the successful preflight is not logged
  EXPECT_EQ(logged[0].ErrorCode, "origin_forbidden");
  EXPECT_EQ(logged[0].Method, "OPTIONS");
}

TEST_F(SecurityTest, UnknownKernelFamilyIsRefusedBeforeTheHandler) {
  auto unknown = Authed("GET", "/api/v1/kernel-families/chrome/kernels");
  EXPECT_EQ(unknown.status, 422);
  EXPECT_THAT(unknown.body, HasSubstr("unknown_kernel_family"));
}

class MissingServicesTest : public testing::ServerTest {
 protected:
  void Configure(ServerConfig& c) override {
    FillBackend(c);
    c.backend.Groups.reset();
  }
};

TEST_F(MissingServicesTest, GroupedRoutesAnswerUnavailableOthersStillAnswer) {
  for (const auto& r : V1Routes()) {
    if (!r.backend) continue;
    auto res = Authed(std::string(r.method), Concrete(r.path));
    EXPECT_EQ(res.status, 503) << r.path;
    EXPECT_THAT(res.body, HasSubstr("API services are not ready"));
  }
  EXPECT_EQ(Authed("GET", "/api/v1/openapi.json").status, 200);
  EXPECT_EQ(Get("/api/v1/health").status, 200);
}

// ---- the origin policy -------------------------------------------------------------

TEST(OriginPolicy, LocalAndRemoteModes) {
  struct Case {
    const char* origin;
    bool local;
    bool remote;
  };
  const Case cases[] = {
      {"http://localhost:5173", true, true},
      {"https://127.0.0.1", true, true},
      {"http://[::1]:8080", true, true},
      {"HTTP://localhost", true, true},
      {"http://LOCALHOST", false, true},
      {"https://app.example.com:8443", false, true},
      {"http://192.168.1.20", false, true},
      {"http://bücher.example", false, true},
      {"http://xn--bcher-kva.example", false, true},
      {"http://example.com.", false, true},
      {"http://localhost/", false, false},
      {"http://localhost:0", false, false},
      {"http://localhost:", false, false},
      {"http://localhost:65536", false, false},
      {"http://user@localhost", false, false},
      {"null", false, false},
      {"file://localhost", false, false},
      {" http://localhost", false, false},
      {"http://localhost?x", false, false},
      {"http://localhost#x", false, false},
      {"http://my_host.example", false, false},
      {"http://[fe80::1%25eth0]", false, false},
      {"http://[127.0.0.1]", false, false},
      {"http://-bad.example", false, false},
      {"http://a..b", false, false},
      {"ftp://localhost", false, false},
      {"http:localhost", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAllowedOrigin(c.origin, false), c.local) << c.origin;
    EXPECT_EQ(IsAllowedOrigin(c.origin, true), c.remote) << c.origin;
  }
}

// ---- bodies, paging and the envelope ---------------------------------------------

struct Item {
  std::string name;
  int size = 0;
};
constexpr auto JsonFields(jsonutil::Tag<Item>) {
  return std::tuple{jsonutil::Field("name", &Item::name), jsonutil::Field("size", &Item::size)};
}

class BodyTest : public testing::ServerTest {
 protected:
  void Configure(ServerConfig& c) override {
    FillBackend(c);
    c.handlers[RouteKey("POST", "/groups")] = [](Request& req, Response& res) {
      Item item;
      if (!Decode(res, req, item)) return;
      WriteJSON(res, 201, "{\"length\":" + std::to_string(item.name.size()) + "}");
    };
    c.handlers[RouteKey("PATCH", "/groups/{id}")] = [this](Request& req, Response& res) {
      auto members = Object(res, req, "name size group_id");
      if (!members) return;
      Item item;
      if (auto err = ValidateNulls(*members, "group_id")) return ServiceError(res, req, backend_, err);
      if (auto err = DecodeValues(*members, item)) return ServiceError(res, req, backend_, err);
      WriteJSON(res, 200, jsonutil::Encode(item));
    };
    c.handlers[RouteKey("GET", "/groups")] = [](Request& req, Response& res) {
      auto p = ReadPagination(req, "");
      if (!p) return Fail(res, req, *FindAPIError(p.error()));
      std::vector<Item> items(120);
      WritePageOf(res, items, *p);
    };
    c.handlers[RouteKey("POST", "/proxies/{id}/test")] = [](Request& req, Response& res) {
      if (EmptyAction(res, req)) WriteJSON(res, 200, "{}");
    };
    c.handlers[RouteKey("GET", "/proxies/{id}")] = [this](Request& req, Response& res) {
      ServiceError(res, req, backend_, base::Wrap(db::ErrNotFound, "get proxy"));
    };
    c.handlers[RouteKey("GET", "/groups/{id}")] = [this](Request& req, Response& res) {
      ServiceError(res, req, backend_, base::Error::New("secret detail /var/lib"));
    };
  }
  Backend backend_;
};

TEST_F(BodyTest, MediaTypeAndShape) {
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string code;
  };
  const std::string auth = std::string("Authorization: Bearer ") + kToken;
  const Case cases[] = {
      {{"Content-Type: application/json; charset=utf-8"}, R"({"name":"a"})", 201, ""},
      {{"Content-Type: Application/JSON"}, "{\"name\":\"a\"}  \n", 201, ""},
      {{"Content-Type: text/plain"}, R"({"name":"a"})", 415, "unsupported_media_type"},
      {{}, R"({"name":"a"})", 415, "unsupported_media_type"},
      {{"Content-Type: application/json"}, "null", 400, "invalid_json"},
      {{"Content-Type: application/json"}, "[]", 400, "invalid_json"},
      {{"Content-Type: application/json"}, R"("a")", 400, "invalid_json"},
      {{"Content-Type: application/json"}, R"({}{})", 400, "invalid_json"},
      {{"Content-Type: application/json"}, R"({"name":"a"} x)", 400, "invalid_json"},
      {{"Content-Type: application/json"}, R"({"Name":"a"})", 400, "invalid_json"},
      {{"Content-Type: application/json"}, R"({"size":"big"})", 400, "invalid_json"},
      // Bytes that are not UTF-8 are refused, not read as U+FFFD.
      {{"Content-Type: application/json"}, "{\"name\":\"a\xff\"}", 400, "invalid_json"},
      {{"Content-Type: application/json"}, "{\"name\":\"\xe7\xbb\"}", 400, "invalid_json"},
      {{"Content-Type: application/json"}, "{\"name\":\"\xed\xa0\x80\"}", 400, "invalid_json"},
      {{"Content-Type: application/json"}, "{\"name\":\"\xe7\xbb\x84\"}", 201, ""},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers.push_back(auth);
    auto res = Send({.method = "POST", .url = URL("/api/v1/groups"), .headers = headers, .body = c.body});
    EXPECT_EQ(res.status, c.status) << c.body;
    if (!c.code.empty()) {
      EXPECT_THAT(res.body, HasSubstr("\"code\":\"" + c.code + "\"")) << c.body;
    }
  }
}

TEST_F(BodyTest, SizeLimitAndChunkedBodies) {
  std::string exact = R"({"name":")" + std::string(kMaxBodyBytes - 13, 'a') + R"("})";
  ASSERT_EQ(exact.size(), kMaxBodyBytes - 2);
  exact += "  ";
  EXPECT_EQ(Authed("POST", "/api/v1/groups", exact).status, 201);
  auto over = Authed("POST", "/api/v1/groups", exact + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_THAT(over.body, HasSubstr("JSON body must not exceed 10 MiB"));

  auto chunked = Send({.method = "POST",
                       .url = URL("/api/v1/groups"),
                       .headers = {std::string("Authorization: Bearer ") + kToken, "Content-Type: application/json"},
                       .body = exact + " ",
                       .chunked = true});
  EXPECT_EQ(chunked.status, 413);
  auto small = Send({.method = "POST",
                     .url = URL("/api/v1/groups"),
                     .headers = {std::string("Authorization: Bearer ") + kToken, "Content-Type: application/json"},
                     .body = R"({"name":"c"})",
                     .chunked = true});
  EXPECT_EQ(small.status, 201);
  auto logged = Logged();
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0].RequestBytes, static_cast<std::int64_t>(kMaxBodyBytes));
  EXPECT_EQ(logged[1].ErrorCode, "body_too_large");
  EXPECT_EQ(logged[3].RequestBytes, -1);
}

TEST_F(BodyTest, RefusalsComeBeforeTheBodyIsRead) {
  for (const auto& headers : std::vector<std::vector<std::string>>{{"Content-Type: application/json"},
                                                                   {std::string("Authorization: Bearer ") + kToken}}) {
    curl_off_t sent = 0;
    const auto start = std::chrono::steady_clock::now();
    auto res = Send({.method = "POST",
                     .url = URL("/api/v1/groups"),
                     .headers = headers,
                     .streamed = curl_off_t(1) << 30,
                     .streamed_sent = &sent});
    EXPECT_TRUE(res.status == 401 || res.status == 415) << res.status;
    EXPECT_LT(sent, curl_off_t(1) << 30);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST_F(BodyTest, PartialUpdatesAndEmptyActions) {
  struct Case {
    std::string body;
    long status;
    std::string message;
  };
  const Case cases[] = {
      {"{}", 400, "A nonempty JSON object is required"},
      {R"({"id":"x"})", 400, "Request contains an unknown or read-only field"},
      {R"({"name":null})", 422, "Only association IDs may be null"},
      {R"({"group_id":null,"size":"x"})", 422, "Request field types are invalid"},
      {R"({"group_id":null,"size":3})", 422, "Request field types are invalid"},
      {R"({"size":3})", 200, ""},
  };
  for (const auto& c : cases) {
    auto res = Authed("PATCH", "/api/v1/groups/g1", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    if (!c.message.empty()) {
      EXPECT_THAT(res.body, HasSubstr(c.message));
    }
  }
  EXPECT_EQ(Authed("POST", "/api/v1/proxies/p1/test", "{}").status, 200);
  EXPECT_EQ(Authed("POST", "/api/v1/proxies/p1/test").status, 200);
  EXPECT_EQ(Authed("POST", "/api/v1/proxies/p1/test", R"({"a":1})").status, 422);
}

TEST_F(BodyTest, Paging) {
  struct Case {
    std::string query;
    long status;
    std::size_t items;
  };
  const Case cases[] = {
      {"", 200, 50},
      {"?page=3&page_size=50", 200, 20},
      {"?page=4", 200, 0},
      {"?page=%2B2", 200, 50},
      {"?page=002", 200, 50},
      {"?page=0", 422, 0},
      {"?page=x", 422, 0},
      {"?page_size=201", 422, 0},
      {"?page=1&page=2", 422, 0},
      {"?status=running", 422, 0},
      {"?q=abc", 200, 50},
  };
  for (const auto& c : cases) {
    auto res = Authed("GET", "/api/v1/groups" + c.query);
    EXPECT_EQ(res.status, c.status) << c.query;
    if (c.status != 200) continue;
    auto doc = jsonutil::Parse(res.body);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ((*doc)["items"].size(), c.items) << c.query;
    EXPECT_TRUE((*doc)["items"].is_array());
    EXPECT_EQ((*doc)["total"], 120);
  }
}

TEST_F(BodyTest, EnvelopeInBothLanguages) {
  auto en = Authed("GET", "/api/v1/proxies/p1");
  EXPECT_EQ(en.status, 404);
  EXPECT_EQ(en.body, R"({"error":{"code":"not_found","message":"Resource not found"}})"
                     "\n");
  EXPECT_EQ(en.Header("content-language"), "en");
  auto zh = Authed("GET", "/api/v1/proxies/p1", std::nullopt, {"Accept-Language: zh-CN,zh;q=0.9,en;q=0.8"});
  EXPECT_EQ(zh.status, 404);
  EXPECT_EQ(zh.Header("content-language"), "zh-cn");
  EXPECT_THAT(zh.body, HasSubstr(R"("code":"not_found")"));
  EXPECT_THAT(zh.body, HasSubstr("资源不存在"));
  EXPECT_THAT(zh.headers["vary"], ::testing::Contains("Accept-Language"));
  auto hidden = Authed("GET", "/api/v1/groups/g1");
  EXPECT_EQ(hidden.status, 500);
  EXPECT_THAT(hidden.body, HasSubstr("Operation failed"));
  EXPECT_THAT(hidden.body, ::testing::Not(HasSubstr("secret")));
  auto unauthorized = Get("/api/v1/profiles", {"Accept-Language: zh"});
  EXPECT_EQ(unauthorized.Header("content-language"), "zh-cn");
  EXPECT_THAT(unauthorized.body, ::testing::Not(HasSubstr("A valid Bearer token is required")));
}

// ---- middleware order and concurrency --------------------------------------------

class OrderTest : public testing::ServerTest {
 protected:
  void Configure(ServerConfig& c) override {
    FillBackend(c);
    c.handlers[RouteKey("GET", "/groups")] = [](Request&, Response&) { throw std::runtime_error("boom"); };
    c.handlers[RouteKey("GET", "/proxies")] = [this](Request&, Response& res) {
      entered_.set_value();
      release_.get_future().wait();
      WriteJSON(res, 200, "{}");
    };
    c.handlers[RouteKey("PATCH", "/groups/{id}")] = [this](Request& req, Response& res) {
      const int now = ++in_patch_;
      max_in_patch_ = std::max(max_in_patch_.load(), now);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      --in_patch_;
      WriteJSON(res, 200, "{\"id\":\"" + req.Param("id") + "\"}");
    };
  }
  std::promise<void> entered_;
  std::promise<void> release_;
  std::atomic<int> in_patch_{0};
  std::atomic<int> max_in_patch_{0};
};

TEST_F(OrderTest, RecoveryAnswersInsideLoggingAndSecurityHeaders) {
  auto res = Authed("GET", "/api/v1/groups");
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, HasSubstr("An internal error occurred"));
  EXPECT_EQ(res.Header("cache-control"), "no-store");
  EXPECT_FALSE(res.Header("x-request-id").empty());
  auto logged = Logged();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Status, 500);
  EXPECT_EQ(logged[0].ErrorCode, "internal_error");
  EXPECT_EQ(logged[0].RequestID, res.Header("x-request-id"));
}

TEST_F(OrderTest, ABlockingHandlerDelaysNoOtherConnection) {
  auto blocked = std::async(std::launch::async, [&] { return Authed("GET", "/api/v1/proxies"); });
  entered_.get_future().wait();
  EXPECT_EQ(Get("/api/v1/health").status, 200);
  release_.set_value();
  EXPECT_EQ(blocked.get().status, 200);
}

TEST_F(OrderTest, MutationsRunOneAtATime) {
  std::vector<std::future<HttpResult>> patches;
  for (int i = 0; i < 4; ++i) {
    patches.push_back(std::async(std::launch::async,
                                 [&, i] { return Authed("PATCH", "/api/v1/groups/g" + std::to_string(i), "{}"); }));
  }
  for (auto& p : patches) EXPECT_EQ(p.get().status, 200);
  EXPECT_EQ(max_in_patch_.load(), 1);
}

// ---- the request log ---------------------------------------------------------------

class LogTest : public testing::ServerTest {
 protected:
  void Configure(ServerConfig& c) override {
    FillBackend(c);
    c.handlers[RouteKey("GET", "/profiles/{id}")] = [](Request& req, Response& res) {
      Fail(res, req, 409, "proxy_in_use", "Proxy is in use");
    };
  }
};

TEST_F(LogTest, EntriesAreRedacted) {
  auto first = Authed("GET", "/api/v1/profiles/0B8F2D2E-8F39-4C2B-9A53-3D3C8E1F2A10?page=2&page_size=50&q=x");
  auto second = Authed("GET", "/api/v1/profiles/not-a-uuid?page=02&token=abc");
  Authed("GET", "/api/v1/kernel-families/larkspire/kernels/0140/usage");
  Get("/api/v1/nothing?" + std::string(9000, 'a'));
  Authed("GET", "/api/v1/nothing?page=1&page=2");
  auto logged = Logged();
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_EQ(logged[0].Path, "/api/v1/profiles/0B8F2D2E-8F39-4C2B-9A53-3D3C8E1F2A10");
  EXPECT_EQ(logged[0].Query, "page=2&page_size=50&q=[REDACTED]");
  EXPECT_EQ(logged[0].Status, 409);
  EXPECT_EQ(logged[0].ErrorCode, "internal_error");
  EXPECT_EQ(logged[0].ClientIP, "127.0.0.1");
  EXPECT_EQ(logged[1].Path, "/api/v1/profiles/[REDACTED]");
  EXPECT_EQ(logged[1].Route, "/api/v1/profiles/{id}");
  EXPECT_EQ(logged[1].Query, "page=[REDACTED]&omitted=[REDACTED]");
  EXPECT_EQ(logged[2].Path, "/api/v1/kernel-families/larkspire/kernels/[REDACTED]/usage");
  EXPECT_EQ(logged[3].Path, "[unmatched]");
  EXPECT_EQ(logged[3].Route, "");
  EXPECT_EQ(logged[3].Status, 401);
  EXPECT_EQ(logged[3].Query, "omitted=[REDACTED]");
  EXPECT_EQ(logged[4].Query, "page=[REDACTED]");
  EXPECT_EQ(logged[4].ErrorCode, "not_found");

  const auto a = first.Header("x-request-id");
  const auto b = second.Header("x-request-id");
  auto counter = [](const std::string& id) { return std::stoull(id.substr(id.find('-') + 1), nullptr, 16); };
  EXPECT_EQ(counter(b), counter(a) + 1);
  for (const auto& e : logged) EXPECT_THAT(e.Query + e.Path, ::testing::Not(HasSubstr(kToken)));
}

TEST(SafeLog, PathsAndQueries) {
  Backend none;
  EXPECT_EQ(SafeLogPath(none, "/api/v1/profiles/{id}/cdp/{credential}", {{"id", "x"}, {"credential", "secret"}}),
            "/api/v1/profiles/[REDACTED]/cdp/{credential}");
  EXPECT_EQ(SafeLogPath(none, "/api/v1/kernel-families/{family}/kernels", {{"family", "larkspire"}}),
            "/api/v1/kernel-families/[REDACTED]/kernels");
  EXPECT_EQ(SafeLogPath(none, "", {}), "[unmatched]");
  EXPECT_EQ(SafeLogQuery(""), "");
  EXPECT_EQ(SafeLogQuery("status=running&format=netscape"), "status=running&format=netscape");
  EXPECT_EQ(SafeLogQuery("group_id=a&proxy_id=b&status=bad"),
            "status=[REDACTED]&group_id=[REDACTED]&proxy_id=[REDACTED]");
  EXPECT_EQ(SafeLogQuery("page=%zz"), "omitted=[REDACTED]");
  EXPECT_EQ(SafeLogQuery("a;b=1"), "omitted=[REDACTED]");
  EXPECT_EQ(SafeLogQuery(std::string(8192, 'a')), "omitted=[REDACTED]");
  EXPECT_EQ(SafeLogQuery(std::string(8193, 'a')), "omitted=[REDACTED]");
}

// ---- the document ------------------------------------------------------------------

TEST_F(SecurityTest, DocumentIsServedUnchangedAndMatchesTheRoutes) {
  auto res = Authed("GET", "/api/v1/openapi.json");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("content-type"), "application/json");
  std::ifstream file(std::string(WRENMOOR_TEST_SOURCE_DIR) + "/openapi.json", std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  EXPECT_EQ(res.body, bytes.str());
  EXPECT_EQ(res.body, OpenAPIDocument());

  auto doc = jsonutil::Parse(OpenAPIDocument());
  ASSERT_TRUE(doc.has_value());
  std::set<std::string> documented, routed, open_documented, open_served;
  for (auto p = (*doc)["paths"].begin(); p != (*doc)["paths"].end(); ++p) {
    for (auto op = p->begin(); op != p->end(); ++op) {
      const std::string key = base::ToUpper(op.key()) + " " + p.key();
      documented.insert(key);
      EXPECT_FALSE((*op)["x-summary-en"].get<std::string>().empty()) << key;
      if (op->contains("security") && (*op)["security"].empty()) open_documented.insert(key);
    }
  }
  for (const auto& r : V1Routes()) {
    const std::string key = std::string(r.method) + " " + std::string(kAPIPrefix) + std::string(r.path);
    routed.insert(key);
    auto answer = Send({.method = std::string(r.method), .url = URL(Concrete(r.path))});
    if (answer.status != 401) open_served.insert(key);
  }
  EXPECT_EQ(documented, routed);
  EXPECT_EQ(open_documented, open_served);
  EXPECT_EQ(open_documented.size(), 7u);
  EXPECT_EQ((*doc)["components"]["schemas"].size(), 101u);
  EXPECT_EQ((*doc)["components"]["parameters"].size(), 10u);
}

TEST(OpenAPIDocument, PassesTheValidator) {
  const std::string root = WRENMOOR_SOURCE_ROOT;
  const std::string cmd = "node '" + root + "/tools/openapi/validate.js' '" + root + "/src/api/openapi.json' 2>&1";
  const auto out = base::testing::RunCommand(cmd);
  EXPECT_TRUE(out.ok()) << out.text;
  EXPECT_THAT(out.text, HasSubstr("valid: Wrenmoor Local REST API 1.0.0"));
}

TEST(OpenAPIEndpoints, SummariesForTheLogSearch) {
  auto endpoints = OpenAPIEndpoints();
  EXPECT_EQ(endpoints.size(), 44u);
  bool found = false;
  for (const auto& e : endpoints) {
    if (e.Method == "POST" && e.Route == "/api/v1/profiles") {
      found = true;
      EXPECT_EQ(e.Description, "创建环境 create profile");
    }
  }
  EXPECT_TRUE(found);
}

// ---- rebind, stop and token change ---------------------------------------------------

struct FakeBridge : ClosableConnection {
  std::atomic<int> closed{0};
  void Close() override { ++closed; }
};

class LifecycleTest : public testing::ServerTest {
 protected:
  void Configure(ServerConfig& c) override {
    c.handlers[RouteKey("GET", "/profiles/{id}/cdp/{credential}")] = [this](Request& req, Response& res) {
      auto bridge = std::make_shared<FakeBridge>();
      ASSERT_TRUE(req.connection_group);
      if (!req.connection_group->Add(bridge)) return Fail(res, req, 401, "unauthorized", "closed");
      bridges_.push_back(bridge);
      WriteJSON(res, 200, "{}");
    };
  }
  std::shared_ptr<FakeBridge> Bridge() {
    EXPECT_EQ(Get("/api/v1/profiles/p/cdp/c/").status, 200);
    return bridges_.empty() ? nullptr : bridges_.back();
  }
  std::vector<std::shared_ptr<FakeBridge>> bridges_;
};

TEST_F(LifecycleTest, TokenChangeRefusesTheOldTokenAndClosesBridges) {
  auto bridge = Bridge();
  ASSERT_TRUE(bridge);
  const auto generation = server_->TokenGeneration();
  server_->SetToken(std::string(64, 'f'));
  EXPECT_EQ(server_->TokenGeneration(), generation + 1);
  EXPECT_EQ(bridge->closed.load(), 1);
  EXPECT_EQ(Authed("GET", "/api/v1/openapi.json").status, 401);
  EXPECT_EQ(
      Send({.url = URL("/api/v1/openapi.json"), .headers = {"Authorization: Bearer " + std::string(64, 'f')}}).status,
      200);
  EXPECT_TRUE(Bridge());  // the group stays open
}

TEST_F(LifecycleTest, RebindSameAddressOnlyPersists) {
  const int port = server_->port();
  int persisted = 0;
  auto bridge = Bridge();
  EXPECT_FALSE(server_->RebindAddress("127.0.0.1", port, [&] {
    ++persisted;
    return base::Error{};
  }));
  EXPECT_EQ(persisted, 1);
  EXPECT_EQ(bridge->closed.load(), 0);
  EXPECT_EQ(Get("/api/v1/health").status, 200);
  auto refused = server_->RebindAddress("localhost", port);
  EXPECT_EQ(refused.message(), "API listen host must be 127.0.0.1 or 0.0.0.0");
}

TEST_F(LifecycleTest, RebindToAllInterfacesOnTheSamePort) {
  const int port = server_->port();
  auto bridge = Bridge();
  ASSERT_FALSE(server_->RebindAddress("0.0.0.0", port));
  EXPECT_TRUE(server_->RemoteMode());
  EXPECT_EQ(server_->port(), port);
  EXPECT_EQ(bridge->closed.load(), 1);
  EXPECT_EQ(Get("/api/v1/health").status, 200);
  ASSERT_FALSE(server_->RebindAddress("127.0.0.1", port));
  EXPECT_FALSE(server_->RemoteMode());
}

TEST_F(LifecycleTest, BusyPortLeavesTheOldServerAnswering) {
  auto other = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(other.has_value());
  const int old_port = server_->port();
  auto err = server_->RebindAddress("127.0.0.1", (*other)->port());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("bind 127.0.0.1:" + std::to_string((*other)->port()) + ": ", 0), 0u) << err.message();
  EXPECT_EQ(server_->port(), old_port);
  EXPECT_EQ(Get("/api/v1/health").status, 200);
  EXPECT_TRUE(server_->Runtime().running);

  auto failed_persist = server_->RebindAddress("127.0.0.1", 0, [] { return base::Error::New("disk full"); });
  EXPECT_EQ(failed_persist.message(), "disk full");
  EXPECT_EQ(server_->port(), old_port);
  EXPECT_EQ(Get("/api/v1/health").status, 200);
}

TEST_F(LifecycleTest, SamePortPersistFailureRestoresTheOldAddress) {
  const int port = server_->port();
  auto err = server_->RebindAddress("0.0.0.0", port, [] { return base::Error::New("disk full"); });
  EXPECT_EQ(err.message(), "disk full");
  EXPECT_FALSE(server_->RemoteMode());
  EXPECT_EQ(server_->port(), port);
  EXPECT_EQ(Get("/api/v1/health").status, 200);
}

TEST_F(LifecycleTest, PortZeroBindsAFreePort) {
  EXPECT_GT(server_->port(), 0);
  const int first = server_->port();
  ASSERT_FALSE(server_->RebindAddress("127.0.0.1", 0));
  EXPECT_NE(server_->port(), first);
  EXPECT_EQ(Get("/api/v1/health").status, 200);
  EXPECT_NE(Send({.url = "http://127.0.0.1:" + std::to_string(first) + "/api/v1/health", .timeout_ms = 2000}).code,
            CURLE_OK);
}

TEST_F(LifecycleTest, StopClosesAndRetiresEveryGroup) {
  auto bridge = Bridge();
  EXPECT_FALSE(server_->Stop(std::chrono::seconds(3)));
  EXPECT_EQ(bridge->closed.load(), 1);
  EXPECT_FALSE(server_->Runtime().running);
  EXPECT_FALSE(server_->Runtime().serve_error);
  ASSERT_FALSE(server_->RebindAddress("127.0.0.1", 0));
  EXPECT_TRUE(Bridge());
}

TEST(ServerWithoutToken, RefusesToBind) {
  ServerConfig config;
  config.port = 0;
  Server server(std::move(config));
  EXPECT_EQ(server.RebindAddress("127.0.0.1", 0).message(), "API bearer token must not be empty");
  EXPECT_FALSE(server.Runtime().running);
}

}  // namespace
}  // namespace wrenmoor::api
