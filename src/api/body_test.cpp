#include "api/body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/test_backend.h"
#include "api/testing/raw_exchange.h"
#include "jsonutil/json.h"

namespace wrenmoor::api {
namespace {

using jsonutil::Json;

constexpr char kFingerprint[] = R"({"kernel":{"family":"larkspire","major":146}})";

Json Body(const testing::HttpResult& res) {
  auto parsed = jsonutil::Parse(res.body);
  return parsed ? *parsed : Json();
}

// A member value nested `levels` lists deep.
std::string Nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// An object nested `levels` objects deep.
std::string DeepObject(int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += "{\"a\":";
  out += "1";
  out += std::string(levels, '}');
  return out;
}

class HostileBodyTest : public testing::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    db::Profile p;
    p.id = "a1";
    p.name = "Shop";
    p.kernel_family = "larkspire";
    p.fingerprint.json = kFingerprint;
    p.status = "stopped";
    backend_->profiles["a1"] = p;
  }

  std::string Exchange(const std::string& bytes) { return testing::RawExchange(server_->port(), bytes); }

  static std::string Request(const std::string& method, const std::string& path, const std::string& body) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + testing::kToken +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  static std::string Post(const std::string& path, const std::string& body) { return Request("POST", path, body); }
  static std::string Patch(const std::string& path, const std::string& body) { return Request("PATCH", path, body); }
};

TEST_F(HostileBodyTest, ARepeatedMemberKeepsItsLastValue) {
  struct Case {
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/v1/profiles", std::string(R"({"name":"first","kernel_family":"larkspire","fingerprint":)") + kFingerprint +
                               R"(,"name":"second"})"},
      {"/api/v1/proxies", R"({"name":"first","protocol":"http","host":"h","port":80,"name":"second"})"},
      {"/api/v1/groups", R"({"name":"first","name":"second"})"},
      {"/api/v1/profiles/a1/duplicate", R"({"name":"first","name":"second"})"},
  };
  for (const auto& c : cases) {
    auto res = Authed("POST", c.path, c.body);
    EXPECT_EQ(res.status, 201) << c.path << ": " << res.body;
    EXPECT_EQ(Body(res)["name"], "second") << c.path;
  }
}

TEST_F(HostileBodyTest, DeepNestingIsRefusedOnEveryRoute) {
  struct Case {
    std::string method;
    std::string path;
    std::string member;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/profiles", "fingerprint"},
      {"POST", "/api/v1/proxies", "name"},
      {"POST", "/api/v1/groups", "name"},
      {"POST", "/api/v1/fingerprints/generate", "target"},
      {"POST", "/api/v1/profiles/batch", "ids"},
      {"PATCH", "/api/v1/profiles/a1", "fingerprint"},
      {"POST", "/api/v1/profiles/a1/duplicate", "name"},
  };
  for (const auto& c : cases) {
    // One level over the bound, and far over it.
    for (int levels : {jsonutil::ParseLimits{}.max_depth, 100000}) {
      auto res = Authed(c.method, c.path, "{\"" + c.member + "\":" + Nested(levels) + "}");
      EXPECT_EQ(res.status, 400) << c.path << " " << levels;
      EXPECT_EQ(Body(res)["error"]["code"], "invalid_json") << c.path << " " << levels;
    }
    // At the bound the body is read and the handler answers.
    auto res = Authed(c.method, c.path, "{\"" + c.member + "\":" + Nested(jsonutil::ParseLimits{}.max_depth - 1) + "}");
    EXPECT_NE(res.status, 0) << c.path;
  }
}

TEST_F(HostileBodyTest, TheServerAnswersHealthAfterEveryHostileRequest) {
  const std::string big(70000, 'a');
  struct Case {
    std::string name;
    std::string bytes;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"long field value", "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + big + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"long field name", "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big + ": 1\r\n\r\n", "HTTP/1.1 431 "},
      {"long token", "GET /api/v1/profiles HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + big + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"long chunked trailer",
       "POST /api/v1/groups HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(testing::kToken) +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: " + big +
           "\r\n\r\n",
       "HTTP/1.1 400 "},
      {"deep body", Post("/api/v1/profiles", "{\"fingerprint\":" + Nested(200000) + "}"), "HTTP/1.1 400 "},
      {"deep object body", Post("/api/v1/groups", DeepObject(100000)), "HTTP/1.1 400 "},
      {"deep patch body", Patch("/api/v1/profiles/a1", "{\"fingerprint\":" + DeepObject(100000) + "}"),
       "HTTP/1.1 400 "},
      {"not HTTP", "\x16\x03\x01\x02\x01\x01\xfc\x03\x03\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    const std::string answer = Exchange(c.bytes);
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << c.name;
    const std::string health = Exchange("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(health.starts_with("HTTP/1.1 200 ")) << c.name << ": " << health.substr(0, 100);
  }
}

}  // namespace
}  // namespace wrenmoor::api
