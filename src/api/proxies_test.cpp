#include "api/proxies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/redaction.h"
#include "api/test_backend.h"
#include "jsonutil/json.h"

namespace wrenmoor::api {
namespace {

using jsonutil::Json;

Json Body(const testing::HttpResult& res) {
  auto parsed = jsonutil::Parse(res.body);
  return parsed ? *parsed : Json();
}

Json Options(const db::Proxy& p) {
  auto parsed = jsonutil::Parse(p.ConfigJSON);
  return parsed ? *parsed : Json("unreadable: " + p.ConfigJSON);
}

db::Proxy Record(std::string protocol, std::string username, std::string config) {
  return db::Proxy{.ID = "x",
                   .Protocol = std::move(protocol),
                   .Host = "h",
                   .Port = 443,
                   .Username = std::move(username),
                   .Password = "secret",
                   .ConfigJSON = std::move(config)};
}

TEST(ProxyRedaction, SecretsLeaveNothingBehind) {
  struct Case {
    const char* name;
    db::Proxy in;
    std::string username;
    std::string options;  // the expected JSON, or the exact text when it is not JSON
  };
  const std::vector<Case> cases = {
      {"shadowsocks", Record("shadowsocks", "", R"({"shadowsocks":{"method":"aes-256-gcm","password":"k"}})"), "",
       R"({"shadowsocks":{"method":"aes-256-gcm","password":""}})"},
      {"obfs gains an empty password", Record("shadowsocks", "", R"({"obfs":{"mode":"tls"}})"), "",
       R"({"obfs":{"mode":"tls","password":""}})"},
      {"vmess", Record("vmess", "uuid", "{}"), "", "{}"},
      {"VLESS in capitals", Record("VLESS", "uuid", ""), "", ""},
      {"socks keeps its user", Record("socks5", "alice", ""), "alice", ""},
      {"tls client key", Record("http", "u", R"({"tls":{"server_name":"s","client_key":"PEM"}})"), "u",
       R"({"tls":{"server_name":"s"}})"},
      {"sections that are not objects", Record("trojan", "", R"({"tls":"x","shadowsocks":[1],"obfs":null})"), "", "{}"},
      {"private keys", Record("ssh", "root", R"({"private_key":"k","private_key_passphrase":"p","userkey":"u","x":1})"),
       "root", R"({"x":1})"},
      {"options that are not JSON", Record("http", "", "not json"), "", "{}"},
      {"options that are null", Record("http", "", "null"), "", "{}"},
      {"options that are a list", Record("http", "", "[1]"), "", "{}"},
      {"blank options stay", Record("http", "", "  "), "", "  "},
      {"upstreams keep only valid nodes",
       Record("socks5", "",
              R"({"upstreams":[{"name":"bad","protocol":"ftp","host":"f","port":21},)"
              R"({"name":"ok","protocol":"vmess","host":"v","port":443,"username":"uuid","password":"pw",)"
              R"("config_json":"{\"tls\":{\"client_key\":\"k\"}}"}]})"),
       "",
       R"({"upstreams":[{"name":"ok","protocol":"vmess","host":"v","port":443,"username":"","password":"",)"
       R"("config_json":"{\"tls\":{}}"}]})"},
      {"upstreams with an unknown key",
       Record("socks5", "",
              R"({"upstreams":[{"protocol":"http","host":"h",)"
              R"("port":1,"secret":"s"}]})"),
       "", R"({"upstreams":[]})"},
      {"upstreams that are not a list", Record("socks5", "", R"({"upstreams":{"protocol":"http"}})"), "",
       R"({"upstreams":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const db::Proxy out = RedactProxy(c.in);
    EXPECT_EQ(out.Password, "");
    EXPECT_EQ(out.Username, c.username);
    EXPECT_EQ(out.Host, "h");
    EXPECT_EQ(out.Port, 443);
    auto expected = jsonutil::Parse(c.options);
    if (expected) {
      EXPECT_EQ(Options(out), *expected);
    } else {
      EXPECT_EQ(out.ConfigJSON, c.options);
    }
  }
}

// An upstream chain `levels` deep below the record's own options.
std::string Chain(int levels) {
  std::string options = "{}";
  for (int i = 0; i < levels; ++i) {
    Json node = {{"protocol", "http"}, {"host", "h" + std::to_string(i)}, {"port", 80}, {"config_json", options}};
    options = jsonutil::Compact(Json{{"upstreams", Json::array({node})}});
  }
  return options;
}

int Depth(const std::string& options) {
  auto parsed = jsonutil::Parse(options);
  if (!parsed || !parsed->contains("upstreams") || (*parsed)["upstreams"].empty()) return 0;
  return 1 + Depth((*parsed)["upstreams"][0]["config_json"].get<std::string>());
}

TEST(ProxyRedaction, AtMostSevenLevelsOfUpstreams) {
  EXPECT_EQ(Depth(RedactProxy(Record("http", "", Chain(3))).ConfigJSON), 3);
  EXPECT_EQ(Depth(RedactProxy(Record("http", "", Chain(7))).ConfigJSON), 7);
  EXPECT_EQ(Depth(RedactProxy(Record("http", "", Chain(12))).ConfigJSON), 7);
}

TEST(ProxyRedaction, VendorValuesLoseTheirPasswords) {
  chromium::JSONValue secret{.kind = "string", .string = "s3"};
  chromium::JSONValue value{
      .kind = "object",
      .object = {{"Password", secret},
                 {"passwd", {.kind = "number", .number = 4}},
                 {"user", {.kind = "string", .string = "bob"}},
                 {"list", {.kind = "array", .array = {{.kind = "object", .object = {{"PROXY_PASSWORD", secret}}}}}}}};
  const chromium::JSONValue out = RedactVendorValue(value);
  const chromium::JSONValue blank{.kind = "string"};
  EXPECT_EQ(out.object[0].value, blank);
  EXPECT_EQ(out.object[1].value, blank);
  EXPECT_EQ(out.object[2].value.string, "bob");
  EXPECT_EQ(out.object[3].value.array[0].object[0].value, blank);
}

class ProxiesTest : public testing::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    auto ss = Record("shadowtls", "", R"({"shadowsocks":{"method":"aes-256-gcm","password":"k"}})");
    ss.ID = "ss";
    ss.Name = "Tokyo";
    ss.Host = "jp.example";
    ss.UpstreamProxyID = "up";
    ss.CreatedAt = base::Time::Unix(1700000100);
    auto vm = Record("vmess", "uuid", "{}");
    vm.ID = "vm";
    vm.Name = "Berlin";
    vm.Host = "de.example";
    vm.CreatedAt = base::Time::Unix(1700000200);
    auto s4 = Record("socks4", "", "");
    s4.ID = "s4";
    s4.Name = "Old";
    s4.CreatedAt = base::Time::Unix(1700000200);
    backend_->proxies = {{"ss", ss}, {"vm", vm}, {"s4", s4}};
  }
  void ConfigureMore(ServerConfig& c) override {
    c.backend.TestProxy = [](const std::string&) -> base::Result<JSONText> {
      return JSONText(R"({"country":"JP","ip":"203.0.113.9","latency_ms":42})");
    };
  }

  db::Proxy Stored(const std::string& id) {
    std::lock_guard lock(backend_->mu);
    return backend_->proxies.at(id);
  }
};

TEST_F(ProxiesTest, AnswersAreRedactedAndListedNewestFirst) {
  auto ss = Body(Authed("GET", "/api/v1/proxies/ss"));
  EXPECT_EQ(ss["password"], "");
  EXPECT_EQ(Json::parse(ss["config_json"].get<std::string>())["shadowsocks"]["password"], "");
  EXPECT_EQ(Body(Authed("GET", "/api/v1/proxies/vm"))["username"], "");
  EXPECT_EQ(Authed("GET", "/api/v1/proxies/none").status, 404);

  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  for (const auto& c : std::vector<Case>{{"", {"s4", "vm", "ss"}},
                                         {"?q=TOKYO", {"ss"}},
                                         {"?q=o%20jp", {"ss"}},  // name, a blank, host
                                         {"?page=2&page_size=2", {"ss"}}}) {
    const Json list = Body(Authed("GET", "/api/v1/proxies" + c.query));
    std::vector<std::string> ids;
    for (const auto& item : list["items"]) {
      ids.push_back(item["id"]);
      EXPECT_EQ(item["password"], "");
    }
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  EXPECT_EQ(Authed("GET", "/api/v1/proxies?status=running").status, 422);
}

TEST_F(ProxiesTest, ChangeKeepsWhatTheRequestLeavesOut) {
  auto res = Authed("PATCH", "/api/v1/proxies/ss", R"({"name":"  Osaka  "})");
  ASSERT_EQ(res.status, 200) << res.body;
  const db::Proxy stored = Stored("ss");
  EXPECT_EQ(stored.Name, "Osaka");
  EXPECT_EQ(stored.Password, "secret");
  EXPECT_EQ(stored.UpstreamProxyID, "up");
  EXPECT_EQ(Options(stored)["shadowsocks"]["password"], "k");
  EXPECT_EQ(Body(res)["password"], "");

  const db::Proxy before = Stored("ss");
  for (const auto& [body, status, message] : std::vector<std::tuple<std::string, int, std::string>>{
           {R"({"password":null})", 422, "Only association IDs may be null"},
           {R"({"source":"subscription"})", 400, "Request contains an unknown or read-only field"},
           {R"({"port":"80"})", 422, "Request field types are invalid"},
           {R"({"port":0})", 422, "Provide a supported proxy protocol, a nonempty host and port 1..65535"}}) {
    auto refused = Authed("PATCH", "/api/v1/proxies/ss", body);
    EXPECT_EQ(refused.status, status) << body;
    EXPECT_EQ(Body(refused)["error"]["message"], message) << body;
  }
  EXPECT_EQ(Stored("ss"), before);
}

TEST_F(ProxiesTest, CreateNormalisesAndValidates) {
  auto created = Authed("POST", "/api/v1/proxies",
                        R"({"name":" New ","protocol":"HTTP","host":" 10.0.0.9 ","port":3128,"password":"pw"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const Json body = Body(created);
  EXPECT_EQ(created.Header("location"), "/api/v1/proxies/" + body["id"].get<std::string>());
  EXPECT_EQ(body["protocol"], "http");
  EXPECT_EQ(body["host"], "10.0.0.9");
  EXPECT_EQ(body["name"], "New");
  EXPECT_EQ(body["password"], "");
  EXPECT_EQ(Stored(body["id"]).Password, "pw");
  for (const char* bad :
       {R"({"protocol":"http","host":"user:pw@h","port":80})", R"({"protocol":"http","host":"http://h","port":80})",
        R"({"protocol":"http","host":"h","port":0})", R"({"protocol":"ftp","host":"h","port":21})",
        R"({"protocol":"http","host":"  ","port":80})"}) {
    auto res = Authed("POST", "/api/v1/proxies", bad);
    EXPECT_EQ(res.status, 422) << bad;
    EXPECT_EQ(Body(res)["error"]["message"], "Provide a supported proxy protocol, a nonempty host and port 1..65535");
  }
  EXPECT_EQ(Authed("POST", "/api/v1/proxies", "{}").status, 400);
}

TEST_F(ProxiesTest, TestAndDelete) {
  auto tested = Authed("POST", "/api/v1/proxies/ss/test");
  EXPECT_EQ(tested.status, 200);
  EXPECT_EQ(Body(tested)["latency_ms"], 42);
  EXPECT_EQ(Authed("POST", "/api/v1/proxies/ss/test", "{}").status, 200);
  auto member = Authed("POST", "/api/v1/proxies/ss/test", R"({"url":"x"})");
  EXPECT_EQ(member.status, 422);
  EXPECT_EQ(Body(member)["error"]["message"], "This action accepts an empty body or {}");
  auto socks4 = Authed("POST", "/api/v1/proxies/s4/test");
  EXPECT_EQ(socks4.status, 422);
  EXPECT_EQ(Body(socks4)["error"]["message"], "HTTP connectivity tests do not support socks4");
  EXPECT_EQ(Authed("POST", "/api/v1/proxies/none/test").status, 404);

  auto gone = Authed("DELETE", "/api/v1/proxies/vm");
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(Authed("DELETE", "/api/v1/proxies/vm").status, 404);
}

}  // namespace
}  // namespace wrenmoor::api
