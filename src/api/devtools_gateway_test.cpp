/*
 * Covers the gateway from its helper functions up to live WebSocket bridges, with a fake DevTools
 * server in the kernel's place. The first tests call the credential, path, address and rewriting
 * functions directly with tables of accepted and refused input. The others use a server that
 * starts on all interfaces, with a runtime view taken from the fake. They change the situation by
 * replacing the fake, the view, the token or the listening address. A credential is tied to the
 * view's address, so after a new fake the view must be set before the next credential is computed.
 */
#include "api/devtools_gateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "api/devtools_bridge.h"
#include "api/testing/gateway_fixture.h"
#include "base/sha256.h"
#include "jsonutil/json.h"

namespace wrenmoor::api {
namespace {

using testing::Eventually;
using testing::FakeAnswer;
using testing::FakeDevTools;
using testing::GatewayTest;
using ::testing::HasSubstr;
using testing::Interface;
using testing::kOtherToken;
using testing::kProfile;
using testing::kToken;
using testing::Stopped;
using testing::WebSocketClient;

bool LowerHex(const std::string& s) {
  // An empty string passes, so the caller checks the length separately.
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---- credential, addresses and rewriting ------------------------------------------

TEST(DevToolsCredential, IsLowerHexAndBindsEveryInput) {
  // The inputs are short on purpose: "ab" with "c" and "a" with "bc" both join to "abc", so a
  // plain concatenation would give the two pairs the same credential.
  const std::string base = DevToolsCredential(kToken, "ab", "c");
  EXPECT_EQ(base.size(), 64u);
  EXPECT_TRUE(LowerHex(base));
  // Equal inputs must give equal output, since a presented credential is checked by computing it
  // again.
  EXPECT_EQ(base, DevToolsCredential(kToken, "ab", "c"));
  // The zero byte keeps the id and the address apart.
  EXPECT_NE(base, DevToolsCredential(kToken, "a", "bc"));
  EXPECT_NE(base, DevToolsCredential(kOtherToken, "ab", "c"));
  EXPECT_NE(base, DevToolsCredential(kToken, "ab", "d"));
}

TEST(DevToolsTargetPath, Rules) {
  // The limit of 256 applies to the id alone, not to the whole path. This one sits exactly on it,
  // and the case after it adds one character.
  const std::string longest = "/devtools/page/" + std::string(256, 'a');
  // No decoding takes place: "a%41" is refused for its percent sign, though it would decode to
  // "aA". The two bytes c3 a9 are a UTF-8 letter outside ASCII. "worker" passes when asked for,
  // because the caller decides which kinds it admits.
  const struct {
    std::string path;
    std::string kind;
    bool valid;
  } cases[] = {
      {"/devtools/browser/4d9c2a8e-7b21-4f0e-9a43-16c0d2b8e5f7", "browser", true},
      {"/devtools/page/ABC_def-019", "page", true},
      {longest, "page", true},
      {longest + "a", "page", false},
      {"/devtools/page/", "page", false},
      {"/devtools/page/a.b", "page", false},
      {"/devtools/page/a/b", "page", false},
      {"/devtools/page/a%41", "page", false},
      {"/devtools/page/\xc3\xa9", "page", false},
      {"/devtools/page/abc", "browser", false},
      {"/devtools/worker/abc", "worker", true},
      {"/json/abc", "page", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidDevToolsTargetPath(c.path, c.kind), c.valid) << c.path;
}

// The baseline is consistent in every respect: both addresses and the debug port name the same
// port on 127.0.0.1. The tests below start from it.
RuntimeInfo Running(int port = 9333) {
  const std::string at = "127.0.0.1:" + std::to_string(port);
  return {.profile_id = kProfile,
          .status = "running",
          .pid = 4242,
          .debug_port = port,
          .cdp_url = "http://" + at,
          .ws_endpoint = "ws://" + at + "/devtools/browser/0b1c2d3e"};
}

TEST(DevToolsAddresses, OnlyAConsistentLoopbackBrowserIsVerified) {
  EXPECT_TRUE(VerifyDevToolsURLs(Running()).has_value());
  EXPECT_FALSE(VerifyDevToolsURLs(std::nullopt).has_value());
  // Each entry spoils one aspect of the baseline, so a refusal can be put down to that aspect. Of
  // the three places that name a port, "other port" and "debug port" each change one and leave the
  // other two agreeing.
  const struct {
    const char* name;
    void (*change)(RuntimeInfo&);
  } refused[] = {
      {"stopped", [](RuntimeInfo& v) { v.status = "stopped"; }},
      {"no pid", [](RuntimeInfo& v) { v.pid = 0; }},
      {"no id", [](RuntimeInfo& v) { v.profile_id.clear(); }},
      {"https", [](RuntimeInfo& v) { v.cdp_url = "https://127.0.0.1:9333"; }},
      {"wss", [](RuntimeInfo& v) { v.ws_endpoint = "wss://127.0.0.1:9333/devtools/browser/0b1c2d3e"; }},
      {"localhost", [](RuntimeInfo& v) { v.cdp_url = "http://localhost:9333"; }},
      {"other port", [](RuntimeInfo& v) { v.ws_endpoint = "ws://127.0.0.1:9334/devtools/browser/0b1c2d3e"; }},
      {"user", [](RuntimeInfo& v) { v.cdp_url = "http://u@127.0.0.1:9333"; }},
      {"query", [](RuntimeInfo& v) { v.ws_endpoint += "?x=1"; }},
      {"fragment", [](RuntimeInfo& v) { v.cdp_url += "/#x"; }},
      {"base path", [](RuntimeInfo& v) { v.cdp_url += "/json"; }},
      {"page target", [](RuntimeInfo& v) { v.ws_endpoint = "ws://127.0.0.1:9333/devtools/page/0b1c2d3e"; }},
      {"debug port", [](RuntimeInfo& v) { v.debug_port = 9334; }},
      {"no port",
       [](RuntimeInfo& v) {
         // Both addresses lose their port, so they still agree with each other and differ only
         // from the debug port.
         v.cdp_url = "http://127.0.0.1";
         v.ws_endpoint = "ws://127.0.0.1/devtools/browser/0b1c2d3e";
       }},
  };
  for (const auto& c : refused) {
    // A fresh baseline for each case keeps the changes from adding up.
    RuntimeInfo v = Running();
    c.change(v);
    EXPECT_FALSE(VerifyDevToolsURLs(v).has_value()) << c.name;
  }
  RuntimeInfo slash = Running();
  // A lone trailing slash counts as no path, unlike the "/json" refused above.
  slash.cdp_url += "/";
  EXPECT_TRUE(VerifyDevToolsURLs(slash).has_value());
}

TEST(DevToolsPublicOrigin, ReachableHostsStayAndLoopbackOnesTakeALANAddress) {
  // With no interface to offer, a loopback Host falls through to 127.0.0.1.
  const services::InterfaceLister none = [] { return std::vector<services::NetworkInterface>{}; };
  const services::InterfaceLister lan = [] {
    return std::vector<services::NetworkInterface>{
        Interface(3, true, false, {"fe80::1", "192.168.1.20/24"}), Interface(1, true, true, {"127.0.0.1/8"}),
        Interface(2, false, false, {"10.1.1.1/8"}), Interface(4, true, false, {"169.254.3.3/16", "172.16.0.9/12"})};
  };
  const struct {
    std::string host;
    std::string local;
    bool tls;
    const services::InterfaceLister* interfaces;
    std::string origin;
  } cases[] = {
      {"192.168.1.20:9922", "127.0.0.1:9922", false, &none, "http://192.168.1.20:9922"},
      {"gateway.example.net:8443", "127.0.0.1:9922", true, &none, "https://gateway.example.net:8443"},
      {"gateway.example.net", "127.0.0.1:9922", false, &none, "http://gateway.example.net"},
      {"localhost:2222", "127.0.0.1:9922", false, &lan, "http://192.168.1.20:2222"},
      {"LOCALHOST:2222", "127.0.0.1:9922", false, &lan, "http://192.168.1.20:2222"},
      {"127.0.0.1:2222", "127.0.0.1:9922", false, &none, "http://127.0.0.1:2222"},
      {"[::1]:2222", "127.0.0.1:9922", false, &lan, "http://192.168.1.20:2222"},
      {"0.0.0.0:2222", "10.0.0.5:9922", false, &lan, "http://10.0.0.5:2222"},
      {"", "127.0.0.1:9922", false, &lan, "http://192.168.1.20:9922"},
      {"bad_host:1", "127.0.0.1:9922", false, &none, "http://127.0.0.1:9922"},
      {"localhost", "127.0.0.1:9922", true, &none, "https://127.0.0.1:9922"},
  };
  for (const auto& c : cases) {
    Request req;
    // The empty entry stands for a request with no Host header, not for one with an empty value.
    if (!c.host.empty()) req.headers.Add("Host", c.host);
    req.local_address = c.local;
    req.tls = c.tls;
    EXPECT_EQ(DevToolsPublicOrigin(req, *c.interfaces), c.origin) << c.host;
  }
}

TEST(DevToolsDiscoveryRewrite, PointsTargetsAtTheGateway) {
  // Every address in a document is compared with this one's scheme, host and port before it is
  // rewritten.
  const auto upstream = proxy::ParseURL("ws://127.0.0.1:9333/devtools/browser/b1");
  ASSERT_TRUE(upstream.has_value());
  const std::string base = "http://192.168.1.20:9922/api/v1/profiles/p/cdp/c";

  auto version = jsonutil::Parse(
      R"({"Browser":"Chrome/156","webSocketDebuggerUrl":"ws://127.0.0.1:9333/devtools/browser/b1","devtoolsFrontendUrl":"x"})");
  ASSERT_TRUE(version.has_value());
  // The http base turns into ws in the rewritten address; the https base further down turns into
  // wss. The rest of the base is put in front of the target's path unchanged.
  ASSERT_TRUE(RewriteDevToolsDiscovery(*version, *upstream, base));
  EXPECT_EQ(
      jsonutil::Compact(*version),
      R"({"Browser":"Chrome/156","webSocketDebuggerUrl":"ws://192.168.1.20:9922/api/v1/profiles/p/cdp/c/devtools/browser/b1"})");

  auto list = jsonutil::Parse(
      R"([{"id":"P1","type":"page","devtoolsFrontendUrl":"/f","devtoolsFrontendUrlCompat":"/g","webSocketDebuggerUrl":"ws://127.0.0.1:9333/devtools/page/P1"},{"id":"W","type":"service_worker"}])");
  ASSERT_TRUE(list.has_value());
  // The service worker has no WebSocket address and passes through untouched, so a missing address
  // is no reason to refuse. Both front-end members disappear.
  ASSERT_TRUE(RewriteDevToolsDiscovery(*list, *upstream, "https://gw.example:8443/api/v1/profiles/p/cdp/c"));
  EXPECT_EQ(
      jsonutil::Compact(*list),
      R"([{"id":"P1","type":"page","webSocketDebuggerUrl":"wss://gw.example:8443/api/v1/profiles/p/cdp/c/devtools/page/P1"},{"id":"W","type":"service_worker"}])");

  // The first four differ from the upstream in port, host, scheme and an added query. A worker
  // path is well formed, but only browser and page targets are admitted here. The mixed array is
  // refused for its second element although the first is fine.
  for (const char* refused : {
           R"({"webSocketDebuggerUrl":"ws://127.0.0.1:9444/devtools/page/P1"})",
           R"({"webSocketDebuggerUrl":"ws://127.0.0.2:9333/devtools/page/P1"})",
           R"({"webSocketDebuggerUrl":"wss://127.0.0.1:9333/devtools/page/P1"})",
           R"({"webSocketDebuggerUrl":"ws://127.0.0.1:9333/devtools/page/P1?x"})",
           R"({"webSocketDebuggerUrl":"ws://127.0.0.1:9333/devtools/worker/P1"})",
           R"({"webSocketDebuggerUrl":7})",
           R"([{"id":"a"},"b"])",
           R"("text")",
           R"(null)",
       }) {
    auto value = jsonutil::Parse(refused);
    // Even "null" parses, so the refusal checked next comes from the rewriting and not from the
    // parser.
    ASSERT_TRUE(value.has_value());
    EXPECT_FALSE(RewriteDevToolsDiscovery(*value, *upstream, base)) << refused;
  }
  // A browser without targets answers an empty list, which is valid and needs no change.
  auto empty = jsonutil::Parse("[]");
  EXPECT_TRUE(RewriteDevToolsDiscovery(*empty, *upstream, base));
}

// ---- the namespace on a server -------------------------------------------------------

TEST_F(GatewayTest, LocalModeHidesTheNamespaceBeforeTheCredentialIsRead) {
  ASSERT_FALSE(server_->RebindAddress("127.0.0.1", 0));
  // Reset after the rebind, so that the final count covers the requests of this test alone.
  runtime_calls_ = 0;
  for (const std::string& rest : {std::string("/json/version"), std::string(""), BrowserTarget()}) {
    // The credential has the right length and alphabet, so the 404 cannot be due to its form.
    auto res = Get(Namespace(std::string(64, 'f')) + rest);
    ExpectError(res, 404, "not_found");
    EXPECT_THAT(res.body, HasSubstr("Endpoint not found"));
  }
  WebSocketClient ws;
  // The correct credential is turned away in the same manner, so the answer does not tell whether
  // a credential fits.
  EXPECT_EQ(ws.Open(server_->port(), Namespace(Credential()) + BrowserTarget()), 404);
  // The mode is checked before the runtime view is looked up, hence no call at all.
  EXPECT_EQ(runtime_calls_.load(), 0);
  // The loopback addresses go out unchanged.
  EXPECT_EQ(Answered().ws_endpoint, fake_->ws_url());
}

TEST_F(GatewayTest, RefusedCredentials) {
  std::string upper = Credential();
  // The cast to unsigned char is there because toupper is undefined for negative values.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // A wrong length is refused straight away. At 64 characters the expected credential has to be
  // computed, which needs the browser's address and therefore the back end. The upper-case entry
  // shows that the comparison is case sensitive and that case is not part of the early check.
  const struct {
    std::string name;
    std::string credential;
    bool asks_backend;
  } cases[] = {
      {"63 characters", Credential().substr(1), false},
      {"65 characters", Credential() + "0", false},
      {"upper case", upper, true},
      {"another token", Credential(kOtherToken), true},
      {"another address", DevToolsCredential(kToken, kProfile, "ws://127.0.0.1:1/devtools/browser/x"), true},
  };
  for (const auto& c : cases) {
    for (const std::string& rest : {std::string("/json/version"), BrowserTarget()}) {
      // Each request is counted on its own, as the two paths take different handlers.
      runtime_calls_ = 0;
      auto res = Get(Namespace(c.credential) + rest);
      ExpectError(res, 401, "unauthorized");
      EXPECT_THAT(res.body, HasSubstr("CDP connection credential is invalid or expired")) << c.name;
      EXPECT_EQ(runtime_calls_.load() > 0, c.asks_backend) << c.name;
    }
  }
  // A stopped profile, a view that does not name the profile, another id.
  const std::string good = Credential();
  // The credential was computed while the profile ran; stopping is enough to end it.
  SetView(Stopped(kProfile));
  ExpectError(Get(Namespace(good) + "/json/version"), 401, "unauthorized");
  // The view has a working address but names another profile. The credential below is computed for
  // exactly that address, so the foreign name is what gets it refused.
  RuntimeInfo foreign = fake_->View("someone-else");
  SetView(foreign);
  ExpectError(Get(Namespace(DevToolsCredential(kToken, kProfile, foreign.ws_endpoint)) + "/json"), 401, "unauthorized");
  ExpectError(Get("/api/v1/profiles/other/cdp/" + good + "/json"), 401, "unauthorized");
  // Not GET: the router's answer.
  SetView(fake_->View(kProfile));
  // The credential is valid again at this point, which leaves the method as the reason for the
  // refusal.
  EXPECT_EQ(testing::Send({.method = "POST", .url = URL(Namespace(good) + "/json")}).status, 405);
}

TEST_F(GatewayTest, DiscoveryDocumentsPointAtTheGateway) {
  const std::string gateway = "127.0.0.1:" + std::to_string(server_->port()) + Namespace(Credential());
  const std::string browser_ws = "ws://" + gateway + BrowserTarget();
  const std::string page_ws = "ws://" + gateway + "/devtools/page/" + fake_options_.page_ids[0];
  // The namespace root stands for the version document and bare "/json" for the target list. A
  // trailing slash and a query are dropped, so "/json/list?x=1" reaches the kernel as
  // "/json/list".
  const struct {
    std::string rest;
    std::string upstream;
  } cases[] = {
      {"", "/json/version"},
      {"/", "/json/version"},
      {"/json/version", "/json/version"},
      {"/json/version/", "/json/version"},
      {"/json", "/json/list"},
      {"/json/", "/json/list"},
      {"/json/list", "/json/list"},
      {"/json/list?x=1", "/json/list"},
      {"/json/protocol", "/json/protocol"},
  };
  for (const auto& c : cases) {
    // Taken before the request to show that each one causes exactly one fetch from the kernel.
    const std::size_t before = fake_->requests().size();
    auto res = Get(Namespace(Credential()) + c.rest);
    ASSERT_EQ(res.status, 200) << c.rest << " " << res.body;
    ASSERT_EQ(fake_->requests().size(), before + 1) << c.rest;
    EXPECT_EQ(fake_->requests().back(), c.upstream) << c.rest;
    auto doc = jsonutil::Parse(res.body);
    ASSERT_TRUE(doc.has_value()) << res.body;
    EXPECT_THAT(res.body, ::testing::Not(HasSubstr("devtoolsFrontendUrl")));
    if (c.upstream == "/json/version") {
      EXPECT_EQ((*doc)["webSocketDebuggerUrl"], browser_ws);
      EXPECT_EQ((*doc)["Browser"], "Chrome/156.0.0.0");
    } else if (c.upstream == "/json/list") {
      ASSERT_TRUE(doc->is_array());
      EXPECT_EQ((*doc)[0]["webSocketDebuggerUrl"], page_ws);
      EXPECT_EQ((*doc)[0]["id"], fake_options_.page_ids[0]);
    } else {
      // The protocol description holds no addresses, so its content must come through unchanged.
      // Comparing parsed values leaves spacing aside.
      EXPECT_EQ(*doc, *jsonutil::Parse(
                          R"({"domains":[{"domain":"Browser","commands":[]}],"version":{"major":"1","minor":"3"}})"));
    }
  }
  // The runtime view of a REST answer leads to the same documents.
  const RuntimeInfo answered = Answered();
  // Both ways of learning the address, discovery and REST, must agree, or a client could be sent
  // to two places.
  EXPECT_EQ(answered.cdp_url, "http://" + gateway);
  EXPECT_EQ(answered.ws_endpoint, browser_ws);
  EXPECT_EQ(answered.debug_port, server_->port());
  EXPECT_EQ(answered.pid, View().pid);
  EXPECT_EQ(answered.status, "running");
}

TEST_F(GatewayTest, ATunnelledClientGetsTheLANAddressAndANamedOneItsName) {
  // The test client connects over loopback, so the LAN address in the answers can only come from
  // this list.
  interfaces_ = {Interface(2, true, false, {"192.168.1.20/24"})};
  const std::string cred = Credential();
  const std::string port = std::to_string(server_->port());
  const struct {
    std::string host;
    std::string origin;
  } cases[] = {
      {"localhost:" + port, "192.168.1.20:" + port},
      {"127.0.0.1:" + port, "192.168.1.20:" + port},
      {"gw.example.net:8443", "gw.example.net:8443"},
  };
  for (const auto& c : cases) {
    auto res = Get(Namespace(cred) + "/json/version", {"Host: " + c.host});
    ASSERT_EQ(res.status, 200) << res.body;
    // The quotes are part of the pattern, so the entire address is matched and nothing may follow
    // the target.
    EXPECT_THAT(res.body,
                HasSubstr(R"("webSocketDebuggerUrl":"ws://)" + c.origin + Namespace(cred) + BrowserTarget() + R"(")"));
    const RuntimeInfo answered = Answered(c.host);
    EXPECT_EQ(answered.cdp_url, "http://" + c.origin + Namespace(cred));
  }
}

TEST_F(GatewayTest, UpstreamFailuresAnswer503) {
  const std::string other_port = "ws://127.0.0.1:1/devtools/page/P1";
  // The redirect carries a JSON body, so it is refused for its status and not followed. The
  // oversized body is 2 + 33,554,431 = 33,554,433 bytes, one more than 32 MiB; trailing spaces
  // keep it valid JSON, which leaves the size as the reason. "42" is valid JSON but neither an
  // object nor an array.
  const struct {
    std::string name;
    std::string path;
    FakeAnswer answer;
  } cases[] = {
      {"status", "/json/version", {.status = 500, .body = "{}"}},
      {"redirect", "/json/version", {.status = 302, .body = "{}", .location = "/json/version2"}},
      {"not JSON", "/json/list", {.status = 200, .body = "[{"}},
      {"over 32 MiB", "/json/protocol", {.status = 200, .body = "{}" + std::string((32u << 20) - 1, ' ')}},
      {"other port", "/json/list", {.status = 200, .body = R"([{"webSocketDebuggerUrl":")" + other_port + R"("}])"}},
      {"scalar", "/json/version", {.status = 200, .body = "42"}},
  };
  for (const auto& c : cases) {
    // The answers are given to the fake when it starts, so each case starts a new one.
    fake_options_.answers = {{c.path, c.answer}};
    auto fake = FakeDevTools::Start(fake_options_);
    ASSERT_TRUE(fake.has_value());
    fake_ = std::move(*fake);
    // The new fake has another address. The view must follow before Credential() is called below,
    // or the request would end in 401.
    SetView(fake_->View(kProfile));
    // The list is asked for by its short form, which leads to the same upstream path.
    const std::string rest = c.path == "/json/list" ? "/json" : c.path;
    auto res = Get(Namespace(Credential()) + rest);
    ExpectError(res, 503, "browser_not_ready");
    EXPECT_THAT(res.body, HasSubstr("Browser automation endpoint is unavailable")) << c.name;
  }
  // The kernel gone.
  fake_->Stop();
  // The view still describes a running browser, so the credential holds and the failure shows as
  // 503, not 401.
  ExpectError(Get(Namespace(Credential()) + "/json/version"), 503, "browser_not_ready");
}

// ---- the bridge -----------------------------------------------------------------------

TEST_F(GatewayTest, WebSocketTargets) {
  // Two kinds of refusal: 404 comes from the gateway for a malformed target, an unsupported kind,
  // or a browser id other than the running one's. "UNKNOWN" is a well-formed page id, so the
  // kernel is asked, and its refusal becomes 503.
  const struct {
    std::string target;
    int status;
  } cases[] = {
      {"/devtools/worker/" + fake_options_.page_ids[0], 404},
      {"/devtools/page/a.b", 404},
      {"/devtools/browser/someotherbrowser", 404},
      {"/devtools/page/UNKNOWN", 503},
      {"/devtools/page/" + fake_options_.page_ids[0], 101},
      {BrowserTarget(), 101},
  };
  for (const auto& c : cases) {
    WebSocketClient ws;
    EXPECT_EQ(ws.Open(server_->port(), Namespace(Credential()) + c.target), c.status) << c.target;
  }
  // A plain GET for the same target gives access to the error body, where the upgrade above
  // yielded only a status.
  auto res = Get(Namespace(Credential()) + "/devtools/page/UNKNOWN");
  ExpectError(res, 503, "browser_not_ready");
  EXPECT_TRUE(Eventually([&] { return server_->OpenBridges() == 0; }));
}

TEST_F(GatewayTest, MessagesKeepTheirTypeAndOrder) {
  auto ws = Bridge();
  // The binary text needs its explicit length of 4, since it begins with a zero byte and would
  // otherwise be empty. The list also has empty messages of both types, one of 300,000 bytes,
  // which needs the 64-bit length form of a WebSocket frame, and text outside ASCII.
  const std::vector<std::pair<std::string, bool>> messages = {
      {R"({"id":1,"method":"Browser.getVersion"})", false},
      {std::string("\x00\x01\xfe\xff", 4), true},
      {"", false},
      {"", true},
      {std::string(300000, 'z'), false},
      {"\xe4\xbd\xa0\xe5\xa5\xbd", false},
  };
  // All messages are sent before the first is read, so several are under way at once and a change
  // of order would show.
  for (const auto& [text, binary] : messages) ASSERT_TRUE(ws->Write(text, binary));
  for (const auto& expected : messages) {
    auto got = ws->Read();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, expected);
  }
  EXPECT_EQ(server_->OpenBridges(), 1u);
  ws->Close();
  // The client's close must reach the kernel's side as well, so both counts are awaited.
  EXPECT_TRUE(Eventually([&] { return server_->OpenBridges() == 0 && fake_->open_websockets() == 0; }));
}

// `relayed` is the expected outcome. The sizes used, 100 and 129 MiB, lie on either side of the
// 128 MiB limit, and each is tried in both directions.
struct LargeMessage {
  const char* name;
  std::uint64_t bytes;
  bool from_client;
  bool relayed;
};

class GatewayLargeMessageTest : public GatewayTest, public ::testing::WithParamInterface<LargeMessage> {};

// The SHA-256 of `bytes` copies of `fill`.
std::string FilledDigest(std::uint64_t bytes, char fill) {
  // Hashing 1 MiB pieces avoids building the whole message in memory. For 100 MiB the loop runs
  // 100 times and the remainder is 0 bytes.
  const std::string chunk(1u << 20, fill);
  base::Sha256Stream digest;
  for (; bytes >= chunk.size(); bytes -= chunk.size()) digest.Update(chunk);
  digest.Update(chunk.data(), bytes);
  return digest.Hex();
}

TEST_P(GatewayLargeMessageTest, MessagesUpTo128MiBPassAndLargerOnesEndTheBridge) {
  const LargeMessage& c = GetParam();
  auto ws = Bridge();
  if (c.from_client) {
    // The result is checked only for a message that should pass. With an oversized one the bridge
    // may end during the write or after it, so only the missing answer is certain.
    const bool written = ws->WriteFilled(c.bytes, 'm', true);
    auto answer = ws->Read();
    if (c.relayed) {
      ASSERT_TRUE(written);
      ASSERT_TRUE(answer.has_value());
      // The fake replies with type, size and digest instead of the message, which proves every
      // byte arrived without sending 100 MiB back.
      EXPECT_EQ(answer->first, "binary " + std::to_string(c.bytes) + " " + FilledDigest(c.bytes, 'm'));
    } else {
      EXPECT_FALSE(answer.has_value());
    }
  } else {
    // This command makes the fake produce a message of that size, which tests the kernel-to-client
    // direction.
    ASSERT_TRUE(ws->Write("send " + std::to_string(c.bytes), false));
    auto answer = ws->ReadCounted();
    if (c.relayed) {
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->first, c.bytes);
      EXPECT_TRUE(answer->second);
    } else {
      EXPECT_FALSE(answer.has_value());
    }
  }
  if (c.relayed) {
    // A large message must not use the bridge up: a small one still makes the round trip.
    EXPECT_TRUE(ws->Write("after", false) && ws->Read().has_value());
  }
  ws->Close();
  EXPECT_TRUE(Eventually([&] { return server_->OpenBridges() == 0 && fake_->open_websockets() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Sizes, GatewayLargeMessageTest,
                         ::testing::Values(LargeMessage{"FromClient100MiB", 100u << 20, true, true},
                                           LargeMessage{"FromClient129MiB", 129u << 20, true, false},
                                           LargeMessage{"FromKernel100MiB", 100u << 20, false, true},
                                           LargeMessage{"FromKernel129MiB", 129u << 20, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GatewayTest, ATokenChangeCutsTheBridgesAndTheOldCredential) {
  // One bridge leads to the browser and one to a page, so the cut is shown for both kinds of
  // target.
  auto first = Bridge();
  auto second = Bridge("/devtools/page/" + fake_options_.page_ids[0]);
  // A completed round trip proves the bridge was relaying before the token changed.
  ASSERT_TRUE(first->Write("ping", false));
  ASSERT_TRUE(first->Read().has_value());
  const std::string old = Credential();
  server_->SetToken(kOtherToken);
  // Checked without waiting: the bridges are gone from the count by the time SetToken returns.
  EXPECT_EQ(server_->OpenBridges(), 0u);
  EXPECT_FALSE(first->Read().has_value());
  EXPECT_FALSE(second->Read().has_value());
  // The kernel's side learns of the end through its sockets, so this count is polled.
  EXPECT_TRUE(Eventually([&] { return fake_->open_websockets() == 0; }));
  ExpectError(Get(Namespace(old) + "/json/version"), 401, "unauthorized");
  WebSocketClient stale;
  EXPECT_EQ(stale.Open(server_->port(), Namespace(old) + BrowserTarget()), 401);
  // The group stays open for the new credential.
  const std::string fresh = Credential(kOtherToken);
  EXPECT_NE(fresh, old);
  // The address handed out must already carry the new credential, with no restart or rebind in
  // between.
  EXPECT_EQ(Answered().cdp_url, "http://127.0.0.1:" + std::to_string(server_->port()) + Namespace(fresh));
  WebSocketClient again;
  ASSERT_EQ(again.Open(server_->port(), Namespace(fresh) + BrowserTarget()), 101);
  ASSERT_TRUE(again.Write("pong", false));
  EXPECT_EQ(again.Read()->first, "pong");
}

TEST_F(GatewayTest, StopsMovesAndTheKernelsEndCloseBridges) {
  // Three ways for a bridge to end without the client's doing: the server leaves remote mode, the
  // server stops, or the kernel goes away.
  enum class End { kToLoopback, kStop, kKernel };
  for (End end : {End::kToLoopback, End::kStop, End::kKernel}) {
    // The previous round may have left the server on loopback or stopped. Rebinding to all
    // interfaces brings it back from either state.
    if (!server_->Runtime().running || !server_->RemoteMode()) {
      ASSERT_FALSE(server_->RebindAddress("0.0.0.0", 0));
    }
    auto ws = Bridge();
    ASSERT_TRUE(ws->Write("hello", false));
    ASSERT_TRUE(ws->Read().has_value());
    switch (end) {
      case End::kToLoopback:
        ASSERT_FALSE(server_->RebindAddress("127.0.0.1", 0));
        break;
      case End::kStop:
        ASSERT_FALSE(server_->Stop(std::chrono::seconds(3)));
        break;
      case End::kKernel:
        // This case comes last because the fake is not started again and no later round needs it.
        fake_->Stop();
        break;
    }
    // Whatever the cause, the client sees its connection end rather than a read that hangs.
    EXPECT_FALSE(ws->Read().has_value()) << static_cast<int>(end);
    EXPECT_TRUE(Eventually([&] { return server_->OpenBridges() == 0; })) << static_cast<int>(end);
    // After the move the server still runs, so the request is answered, but the namespace is
    // hidden.
    if (end == End::kToLoopback) ExpectError(Get(Namespace(Credential()) + "/json/version"), 404, "not_found");
  }
}

TEST_F(GatewayTest, AClientLeavingDuringTheDialLeavesNoBridge) {
  // The fake accepts the connection and leaves the upgrade unanswered, which holds the gateway in
  // the middle of its dial.
  fake_options_.stall_upgrades = true;
  auto fake = FakeDevTools::Start(fake_options_);
  ASSERT_TRUE(fake.has_value());
  fake_ = std::move(*fake);
  SetView(fake_->View(kProfile));

  // A plain socket is used because the client must leave before any answer to its upgrade arrives,
  // whereas WebSocketClient::Open returns the answer's status.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The request is complete, with a valid credential and target, so the gateway goes on to dial
  // the kernel instead of refusing it.
  const std::string upgrade = "GET " + Namespace(Credential()) + BrowserTarget() +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the server into a failed assertion instead of a
  // SIGPIPE that would end the test program.
  ASSERT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL), static_cast<ssize_t>(upgrade.size()));
  // Registered, and the kernel holds the dial's connection unanswered.
  ASSERT_TRUE(Eventually([&] { return server_->OpenBridges() == 1 && fake_->open_connections() == 1; }));
  ::close(fd);
  // Well before the dial's own 5 s time-out.
  EXPECT_TRUE(Eventually([&] { return server_->OpenBridges() == 0 && fake_->open_connections() == 0; },
                         std::chrono::seconds(3)));
}

}  // namespace
}  // namespace wrenmoor::api
