// The runtime answers of the REST API in front of the fake kernel: what a
// remote caller is handed leads through the gateway, what a local caller is
// handed is the kernel's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/devtools_gateway.h"
#include "api/test_backend.h"
#include "api/testing/gateway_fixture.h"
#include "jsonutil/json.h"

namespace wrenmoor::api {
namespace {

using jsonutil::Json;
using testing::FakeBackend;
using testing::GatewayTest;
using testing::HttpResult;
using testing::Interface;
using testing::kProfile;
using testing::kToken;
using testing::SplitLoopbackURL;
using testing::WebSocketClient;

// Drops the parse error, so that a caller can test the result or fall back with value_or.
std::optional<Json> Parsed(const HttpResult& res) {
  auto parsed = jsonutil::Parse(res.body);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The gateway's server with the resource handlers over a fake back end
// that stores kProfile and runs it.
class GatewayRESTTest : public GatewayTest {
 protected:
  void Configure(ServerConfig& c) override {
    FakeBackend::Fill(backend_, c);
    // The base runs last, so where both assign the same setting its value is the one that stays.
    GatewayTest::Configure(c);
    db::Profile p{.id = kProfile, .name = "remote", .kernel_family = "larkspire"};
    p.fingerprint.json = R"({"kernel":{"family":"larkspire","major":146}})";
    backend_->profiles[kProfile] = p;
    // The profile already counts as running, so the launch requests below find a browser and need
    // not start one.
    backend_->running.insert(kProfile);
  }

  // Read anew on each call, because rebinding to port 0 can change the port.
  std::string Origin() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  // The runtime view of GET /profiles/{id}/status with these headers.
  RuntimeInfo Status(std::vector<std::string> headers = {}) {
    auto res = Authed("GET", "/api/v1/profiles/" + std::string(kProfile) + "/status", std::nullopt, std::move(headers));
    EXPECT_EQ(res.status, 200) << res.body;
    auto doc = Parsed(res);
    EXPECT_TRUE(doc.has_value()) << res.body;
    // An empty view after a failed parse lets the caller's comparisons fail instead of
    // dereferencing an empty optional.
    return doc ? ViewOf(*doc) : RuntimeInfo{};
  }

  static RuntimeInfo ViewOf(const Json& view) {
    // A missing member becomes "" or 0 and shows up as a mismatch in the caller. A value that is
    // not an object makes `value` throw, so the caller must pick the right part of the answer
    // first.
    return {.profile_id = view.value("profile_id", ""),
            .status = view.value("status", ""),
            .pid = view.value("pid", 0),
            .debug_port = view.value("debug_port", 0),
            .cdp_url = view.value("cdp_url", ""),
            .ws_endpoint = view.value("ws_endpoint", "")};
  }

  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
};

TEST_F(GatewayRESTTest, EveryRuntimeAnswerOfARemoteCallerLeadsThroughTheGateway) {
  const std::string id = kProfile;
  // Each route wraps the view differently: bare, in "items", or in an item's "data". `view` digs
  // it out, so one set of expectations serves them all.
  const struct {
    std::string name;
    std::string method;
    std::string path;
    std::optional<std::string> body;
    std::function<Json(const Json&)> view;
  } cases[] = {
      {"status", "GET", "/api/v1/profiles/" + id + "/status", std::nullopt, [](const Json& d) { return d; }},
      {"launch", "POST", "/api/v1/profiles/" + id + "/launch", R"({"skip_check":true})",
       [](const Json& d) { return d; }},
      {"running", "GET", "/api/v1/profiles/running", std::nullopt, [](const Json& d) { return d["items"][0]; }},
      {"batch", "POST", "/api/v1/profiles/batch", R"({"action":"launch","ids":[")" + id + R"("],"skip_check":true})",
       [](const Json& d) { return d["items"][0]["data"]; }},
  };
  const std::string gateway = Origin() + Namespace(Credential());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Authed(c.method, c.path, c.body);
    ASSERT_EQ(res.status, 200) << res.body;
    auto doc = Parsed(res);
    ASSERT_TRUE(doc.has_value()) << res.body;
    const RuntimeInfo view = ViewOf(c.view(*doc));
    EXPECT_EQ(view.profile_id, kProfile);
    EXPECT_EQ(view.status, "running");
    EXPECT_EQ(view.pid, View().pid);
    EXPECT_EQ(view.cdp_url, "http://" + gateway);
    EXPECT_EQ(view.ws_endpoint, "ws://" + gateway + BrowserTarget());
    // The reported port is the gateway's, in step with the addresses, since a remote caller cannot
    // use the kernel's loopback port.
    EXPECT_EQ(view.debug_port, server_->port());
    // The raw body is searched, so the kernel's address would also be caught in a field that
    // ViewOf does not read.
    EXPECT_THAT(res.body, ::testing::Not(::testing::HasSubstr("127.0.0.1:" + std::to_string(fake_->port()))));
  }
  // Launching a running profile is answered from the existing browser, without a launch call to
  // the back end.
  EXPECT_THAT(backend_->Calls(), ::testing::Not(::testing::Contains(::testing::StartsWith("LaunchProfile"))));

  // The handed addresses reach the kernel: its version document names the
  // same WebSocket address, and a command sent there comes back.
  const RuntimeInfo answered = Status();
  auto version = Get(answered.cdp_url.substr(answered.cdp_url.find("/api/")) + "/json/version");
  ASSERT_EQ(version.status, 200) << version.body;
  // The gateway writes this address while rewriting the document, and the REST answer builds it
  // from the view. The two must agree.
  EXPECT_EQ(Parsed(version).value_or(Json())["webSocketDebuggerUrl"], answered.ws_endpoint);
  int port = 0;
  std::string target;
  ASSERT_TRUE(SplitLoopbackURL(answered.ws_endpoint, port, target));
  WebSocketClient ws;
  ASSERT_EQ(ws.Open(port, target), 101);
  ASSERT_TRUE(ws.Write(R"({"id":1,"method":"Browser.getVersion"})", false));
  auto echoed = ws.Read();
  ASSERT_TRUE(echoed.has_value());
  // The fake sends back what it receives, so equality shows the message passed the bridge in both
  // directions.
  EXPECT_EQ(echoed->first, R"({"id":1,"method":"Browser.getVersion"})");
}

TEST_F(GatewayRESTTest, TheHandedOriginFollowsTheHostTheCallerUsed) {
  // One interface has only the loopback address; the other offers the single LAN address the
  // loopback cases can turn into.
  interfaces_ = {Interface(1, true, true, {"127.0.0.1/8"}), Interface(2, true, false, {"192.168.1.20/24"})};
  const std::string port = std::to_string(server_->port());
  // A loopback Host would lead a remote caller to its own machine, so it is replaced by the LAN
  // address. A name is kept exactly as sent, with or without a port. Bare "localhost" has no port
  // to keep and takes the server's.
  const struct {
    std::string host;
    std::string origin;
  } cases[] = {
      {"localhost:" + port, "192.168.1.20:" + port},
      {"127.0.0.1:" + port, "192.168.1.20:" + port},
      {"[::1]:" + port, "192.168.1.20:" + port},
      {"localhost", "192.168.1.20:" + port},
      {"192.168.1.20:" + port, "192.168.1.20:" + port},
      {"gw.example.net:8443", "gw.example.net:8443"},
      {"gw.example.net", "gw.example.net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const RuntimeInfo view = Status({"Host: " + c.host});
    EXPECT_EQ(view.cdp_url, "http://" + c.origin + Namespace(Credential()));
    EXPECT_EQ(view.ws_endpoint, "ws://" + c.origin + Namespace(Credential()) + BrowserTarget());
    // The port follows the handed origin: 8443 when the Host names it, 80 for a bare name over
    // plain http, otherwise the server's own.
    EXPECT_EQ(view.debug_port, c.host.starts_with("gw.example.net:") ? 8443
                               : c.host == "gw.example.net"          ? 80
                                                                     : server_->port());
  }
}

TEST_F(GatewayRESTTest, TheCredentialHandedOutFollowsTheToken) {
  const RuntimeInfo before = Status();
  server_->SetToken(testing::kOtherToken);
  // Built by hand so that it carries the new token in place of the one the first request used.
  auto res = testing::Send({.method = "GET",
                            .url = URL("/api/v1/profiles/" + std::string(kProfile) + "/status"),
                            .headers = {std::string("Authorization: Bearer ") + testing::kOtherToken}});
  ASSERT_EQ(res.status, 200) << res.body;
  const RuntimeInfo after = ViewOf(Parsed(res).value_or(Json()));
  // The profile and the kernel address are the same in both expectations; the token alone makes
  // the credentials differ.
  EXPECT_EQ(before.cdp_url, "http://" + Origin() + Namespace(DevToolsCredential(kToken, kProfile, View().ws_endpoint)));
  EXPECT_EQ(after.cdp_url,
            "http://" + Origin() + Namespace(DevToolsCredential(testing::kOtherToken, kProfile, View().ws_endpoint)));
  ExpectError(Get(before.cdp_url.substr(before.cdp_url.find("/api/")) + "/json/version"), 401, "unauthorized");
  EXPECT_EQ(Get(after.cdp_url.substr(after.cdp_url.find("/api/")) + "/json/version").status, 200);
}

// Answers the gateway would not serve carry the view as the kernel gave it.
TEST_F(GatewayRESTTest, ViewsTheGatewayDoesNotServeKeepTheKernelsAddresses) {
  // Kept aside because SetView overwrites the installed view in every round; each case starts from
  // this copy.
  const RuntimeInfo kernel = View();
  const struct {
    std::string name;
    bool remote;
    std::function<void(RuntimeInfo&)> change;
  } cases[] = {
      {"local mode", false, [](RuntimeInfo&) {}},
      {"another host", true,
       [](RuntimeInfo& v) {
         v.cdp_url = "http://127.0.0.2:" + std::to_string(v.debug_port);
         v.ws_endpoint = "ws://127.0.0.2:" + v.ws_endpoint.substr(v.ws_endpoint.find(':', 5) + 1);
       }},
      {"ports that disagree", true, [](RuntimeInfo& v) { v.debug_port += 1; }},
      {"a page target", true,
       [](RuntimeInfo& v) { v.ws_endpoint.replace(v.ws_endpoint.find("/browser/"), 9, "/page/"); }},
      {"starting", true, [](RuntimeInfo& v) { v.status = "starting"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call returns an error, so false means success. Port 0 takes a free port, and rebinding
    // in every round also brings the server back to all interfaces after the local case.
    ASSERT_FALSE(server_->RebindAddress(c.remote ? "0.0.0.0" : "127.0.0.1", 0));
    ASSERT_EQ(server_->RemoteMode(), c.remote);
    RuntimeInfo changed = kernel;
    c.change(changed);
    SetView(changed);
    const RuntimeInfo view = Status();
    // All four values must pass through as installed, including the deliberately wrong port.
    EXPECT_EQ(view.status, changed.status);
    EXPECT_EQ(view.cdp_url, changed.cdp_url);
    EXPECT_EQ(view.ws_endpoint, changed.ws_endpoint);
    EXPECT_EQ(view.debug_port, changed.debug_port);
  }
}

}  // namespace
}  // namespace wrenmoor::api
