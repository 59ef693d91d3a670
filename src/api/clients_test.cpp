// The resources as the usual command-line and scripting clients reach
// them: curl and Python's requests (Debian's python3-requests).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "api/test_backend.h"
#include "base/testing/command.h"
#include "jsonutil/json.h"

namespace wrenmoor::api {
namespace {

using ::testing::HasSubstr;

// The command's output with its standard error.
base::testing::CommandOutput Shell(const std::string& command) { return base::testing::RunCommand(command + " 2>&1"); }

constexpr char kPythonClient[] = R"PY(
import json, sys, requests
base, token = sys.argv[1], sys.argv[2]
s = requests.Session()
s.headers["Authorization"] = "Bearer " + token
r = s.post(base + "/profiles/batch", json={"action": "launch", "ids": ["a", "zz"], "skip_check": True})
body = r.json()
print("batch", r.status_code, body["succeeded"], body["failed"], body["items"][1]["error"]["code"])
r = s.get(base + "/profiles", params={"status": "running"})
print("running", r.status_code, [p["id"] for p in r.json()["items"]])
r = s.patch(base + "/profiles/a", json={"notes": "n"})
print("patch", r.status_code, r.json()["error"]["code"])
r = s.get(base + "/profiles/zz", headers={"Accept-Language": "zh-CN"})
print("lang", r.status_code, r.headers["Content-Language"], r.json()["error"]["message"])
r = s.post(base + "/profiles/a/stop")
print("stop", r.status_code, r.json()["status"])
r = s.delete(base + "/profiles/a")
print("delete", r.status_code, repr(r.text))
)PY";

class ClientsTest : public testing::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    db::Profile p;
    p.id = "a";
    p.name = "Shop";
    p.kernel_family = "larkspire";
    p.fingerprint.json = R"({"kernel":{"family":"larkspire","major":146}})";
    p.cookies = "sid=secret";
    backend_->profiles["a"] = p;
  }
  void ConfigureMore(ServerConfig& c) override {
    auto b = backend_;
    c.backend.Runtime = [b](const std::string& id) -> base::Result<RuntimeInfo> {
      return RuntimeInfo{.profile_id = id, .status = b->IsProfileRunning(id) ? "running" : "stopped"};
    };
  }
  std::string Base() const { return URL("/api/v1"); }
};

TEST_F(ClientsTest, Curl) {
  const std::string auth = std::string(" -H 'Authorization: Bearer ") + testing::kToken + "'";
  const std::string curl = "curl -sS --noproxy '*' -w ' %{http_code}'" + auth;

  auto created = Shell(curl +
                       " -H 'Content-Type: application/json' -d '{\"name\":\"New\",\"kernel_family\":"
                       "\"larkspire\",\"fingerprint\":{\"kernel\":{\"family\":\"larkspire\",\"major\":146}}}' " +
                       Base() + "/profiles -D -");
  EXPECT_EQ(created.status, 0) << created.text;
  EXPECT_THAT(created.text, HasSubstr("Location: /api/v1/profiles/p"));
  EXPECT_THAT(created.text, HasSubstr(" 201"));

  auto read = Shell(curl + " " + Base() + "/profiles/a");
  EXPECT_THAT(read.text, HasSubstr(R"("cookies":"")"));
  EXPECT_THAT(read.text, HasSubstr(" 200"));

  auto patched =
      Shell(curl + " -X PATCH -H 'Content-Type: application/json' -d '{\"tags\":[\"t\"]}' " + Base() + "/profiles/a");
  EXPECT_THAT(patched.text, HasSubstr(R"("tags":["t"])"));

  auto wrong_type = Shell(curl + " -X PATCH -H 'Content-Type: text/plain' -d '{}' " + Base() + "/profiles/a");
  EXPECT_THAT(wrong_type.text, HasSubstr("unsupported_media_type"));
  EXPECT_THAT(wrong_type.text, HasSubstr(" 415"));

  auto listed = Shell(curl + " '" + Base() + "/profiles?q=new&page_size=1'");
  EXPECT_THAT(listed.text, HasSubstr(R"("total":1)"));

  auto no_token = Shell("curl -sS --noproxy '*' -w ' %{http_code}' " + Base() + "/profiles");
  EXPECT_THAT(no_token.text, HasSubstr(" 401"));
}

TEST_F(ClientsTest, PythonRequests) {
  auto out = Shell("/usr/bin/python3 -c '" + std::string(kPythonClient) + "' " + Base() + " " + testing::kToken);
  EXPECT_EQ(out.status, 0) << out.text;
  EXPECT_EQ(out.text,
            "batch 200 1 1 not_found\n"
            "running 200 ['a']\n"
            "patch 409 profile_running\n"
            "lang 404 zh-cn 资源不存在\n"
            "stop 200 stopped\n"
            "delete 204 ''\n");
}

}  // namespace
}  // namespace wrenmoor::api
